// The DNS-security route, called through the API's route table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "objects/dns_security.h"
#include "platform/json_value.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using test::kConfig;
constexpr const char* kPath = "/api/firewall/dns-security";

const std::string kDnsSecurityApiFixture = R"({
  "firewall": {"dns_security": {"block_dot": true}},
  "other": {"keep": true}
})";

class DnsSecurityApiTest : public ::testing::Test {
 protected:
  void SetUp() override { root.write(kConfig, kDnsSecurityApiFixture); }
  test::Response call(const std::string& method, const std::string& body = "",
                         bool signedIn = true) const {
    return api.call(method, kPath, body, signedIn);
  }
  // The stored "dns_security" object as text.
  std::string stored() const {
    json::Value doc;
    EXPECT_FALSE(json::parseWhole(root.read(kConfig), doc));
    return json::marshal(doc["firewall"]["dns_security"]);
  }
  test::TempRoot root;
  test::SignedInCaller api;
};

TEST_F(DnsSecurityApiTest, RefusalsChangeNothing) {
  const std::vector<test::RefusalCase> cases = {
      {"GET without a session", "GET", kPath, "", 401, "not authenticated", false},
      {"PUT without a session", "PUT", kPath, R"({"block_doh":true})", 401, "not authenticated",
       false},
      {"POST", "POST", kPath, R"({"block_doh":true})", 405, "method not allowed"},
      {"DELETE", "DELETE", kPath, "", 405, "method not allowed"},
      {"not JSON", "PUT", kPath, "block everything", 400, "invalid body"},
      {"empty body", "PUT", kPath, "", 400, "invalid body"},
      {"a flag of the wrong type", "PUT", kPath, R"({"block_doh":"yes"})", 400, "invalid body"},
      {"not an object", "PUT", kPath, "[true]", 400, "invalid body"},
  };
  test::expectRefusals(api, cases, [&] { EXPECT_EQ(root.read(kConfig), kDnsSecurityApiFixture); });
}

TEST_F(DnsSecurityApiTest, PutStoresBothFlagsFromTheBodyAlone) {
  EXPECT_EQ(call("GET").body,
            R"({"block_doh":false,"block_dot":true,"doh_resolvers":38})" "\n");

  // A key the body leaves out is false, whatever was stored.
  auto res = call("PUT", R"({"block_doh":true} and more)");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"saved":true,"apply_required":true})" "\n");
  EXPECT_EQ(stored(), R"({"block_doh":true})");
  EXPECT_EQ(call("GET").body,
            R"({"block_doh":true,"block_dot":false,"doh_resolvers":38})" "\n");

  res = call("PUT", R"({"block_doh":false,"block_dot":false,"extra":1})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(stored(), "{}") << "both false: an empty object, never a missing key";
  EXPECT_NE(root.read(kConfig).find("\"keep\": true"), std::string::npos);

  // Unchanged flags are saved and answered the same way.
  res = call("PUT", "{}");
  EXPECT_EQ(res.body, R"({"saved":true,"apply_required":true})" "\n");
}

TEST_F(DnsSecurityApiTest, DefaultsAndTheResolverList) {
  root.write(kConfig, "{}");
  EXPECT_EQ(call("GET").body,
            R"({"block_doh":false,"block_dot":false,"doh_resolvers":38})" "\n");
  // A short initialiser list would leave empty entries behind the count.
  for (const auto entry : dohResolversV4) EXPECT_FALSE(entry.empty());
  for (const auto entry : dohResolversV6) EXPECT_NE(entry.find(':'), std::string_view::npos);

  // Writers never create or replace a file they cannot read.
  root.write(kConfig, "not json");
  EXPECT_EQ(call("PUT", R"({"block_dot":true})").status, 500);
  EXPECT_EQ(root.read(kConfig), "not json");
}

}  // namespace
}  // namespace zyt::objects
