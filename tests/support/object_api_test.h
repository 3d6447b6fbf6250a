#pragma once
// The fixture of the tests of a firewall object collection's routes: a
// temporary root holding one configuration file, calls through the API's
// route table with or without a session, and a table of refusals, each of
// which must leave the file byte for byte as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::test {

class ObjectApiTest : public ::testing::Test {
 protected:
  static constexpr const char* kConfig = "/etc/zyt/config.json";

  explicit ObjectApiTest(std::string fixture) : fixture_(std::move(fixture)) {}
  void SetUp() override { root.write(kConfig, fixture_); }

  test::Response call(const std::string& method, const std::string& target,
                         const std::string& body = "", bool signedIn = true) const {
    return caller_.call(method, target, body, signedIn);
  }

  void expectRefusals(const std::vector<RefusalCase>& cases) const {
    test::expectRefusals(caller_, cases,
                         [&] { EXPECT_EQ(root.read(kConfig), fixture_) << "nothing written"; });
  }

  TempRoot root;

 private:
  SignedInCaller caller_;
  std::string fixture_;
};

}  // namespace zyt::test
