#pragma once
// The fixture of the tests of a firewall object collection's routes: a
// temporary root holding one configuration file, calls through the API's
// route table with or without a session, and a table of refusals, each of
// which must leave the file byte for byte as it was.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::test {

inline std::string errorBody(const std::string& message) {
  return json::marshal(json::Value{{"error", message}}) + "\n";
}

struct RefusalCase {
  const char* name;
  std::string method, target, body;
  int status;
  std::string message;
  bool signedIn = true;
};

class ObjectApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfig = "/etc/zyt/config.json";

  explicit ObjectApiTest(std::string fixture) : fixture_(std::move(fixture)) {}
  void SetUp() override {
    cookie = sessionCookie();
    root.write(kConfig, fixture_);
  }

  httplib::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    Headers headers;
    if (signedIn) headers.emplace_back("Cookie", cookie);
    return callApi(method, target, body, headers);
  }

  void expectRefusals(const std::vector<RefusalCase>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto res = call(c.method, c.target, c.body, c.signedIn);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, errorBody(c.message));
      EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(root.read(kConfig), fixture_) << "nothing written";
    }
  }

  TempRoot root;
  std::string cookie;

 private:
  std::string fixture_;
};

}  // namespace zyt::test
