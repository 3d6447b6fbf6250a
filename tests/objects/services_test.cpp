// Services and service groups: the checks and the seed of the built-ins.
#include "objects/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/config_store.h"
#include "platform/json.h"
#include "support/temp_root.h"

namespace zyt::objects {
namespace {

using test::kConfig;

Service service(std::string name, std::string protocol, std::string ports) {
  Service s;
  s.name = std::move(name);
  s.protocol = std::move(protocol);
  s.ports = std::move(ports);
  return s;
}

TEST(Services, ValidateService) {
  const std::string nameMsg = "service name must match ^[a-z][a-z0-9_]{0,30}$";
  auto portsMsg = [](const std::string& entry) {
    return "invalid ports entry \"" + entry +
           "\": use ports 1-65535 or ranges low-high, separated by commas";
  };
  struct Case {
    const char* what;
    Service svc;
    std::string want;  // "" accepted
  };
  const Case cases[] = {
      {"tcp with a port", service("web", "tcp", "80"), ""},
      {"list and range", service("web", "tcp/udp", "8080,8000,5900-5910"), ""},
      {"icmp without ports", service("ping", "icmp", ""), ""},
      {"any without ports", service("all", "any", ""), ""},
      {"well-formed ports under icmpv6 are not refused", service("p6", "icmpv6", "7"), ""},
      {"longest name", service("a" + std::string(30, 'b'), "udp", "1"), ""},
      {"name too long", service("a" + std::string(31, 'b'), "udp", "1"), nameMsg},
      {"capital in the name", service("Web", "tcp", "80"), nameMsg},
      {"name before the protocol", service("", "bogus", ""), nameMsg},
      {"protocol in capitals", service("web", "TCP", "80"), "invalid protocol \"TCP\""},
      {"empty protocol", service("web", "", "80"), "invalid protocol \"\""},
      {"protocol with a quote", service("web", "tcp\"", "80"), "invalid protocol \"tcp\\\"\""},
      {"tcp without ports", service("web", "tcp", ""), "ports required for tcp/udp"},
      {"udp without ports", service("web", "udp", ""), "ports required for tcp/udp"},
      {"tcp/udp without ports", service("web", "tcp/udp", ""), "ports required for tcp/udp"},
      {"statement in the ports", service("web", "tcp", "80;drop"), portsMsg("80;drop")},
      {"set closed in the ports", service("web", "tcp", "80 } accept"), portsMsg("80 } accept")},
      {"port 0", service("web", "tcp", "0"), portsMsg("0")},
      {"port 65536", service("web", "tcp", "80,65536"), portsMsg("65536")},
      {"reversed range", service("web", "udp", "90-80"), portsMsg("90-80")},
      {"leading zero (octal to nft)", service("web", "tcp", "0443"), portsMsg("0443")},
      {"blank before a port", service("web", "tcp", "80, 443"), portsMsg(" 443")},
      {"empty entry", service("web", "tcp", "80,,443"), portsMsg("")},
      {"trailing comma", service("web", "tcp", "80,"), portsMsg("")},
      {"bad ports under any", service("all", "any", "x"), portsMsg("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = validateService(c.svc);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST(Services, GroupMembersAndRulesUsingAService) {
  firewall::FirewallConfigV2 cfg;
  cfg.services = {service("http", "tcp", "80"), service("dns", "udp", "53")};
  ServiceGroup g;
  g.members = {"dns", "http", "dns"};
  EXPECT_FALSE(validateServiceGroupMembers(cfg, g));
  g.members = {"http", "nosuch1", "nosuch2"};
  const Error err = validateServiceGroupMembers(cfg, g);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown service member \"nosuch1\"");
  g.members = {};
  EXPECT_FALSE(validateServiceGroupMembers(cfg, g)) << "an empty group names nothing unknown";

  json::Slice<firewall::FirewallRuleV2> rules(3);
  rules[0].id = "a";
  rules[0].service = "http";
  rules[1].id = "b";
  rules[1].service_group = "http";  // a group of that name is not the service
  rules[2].id = "c";
  rules[2].service = "http";
  rules[2].enabled = false;
  EXPECT_EQ(rulesUsingService(rules, "http"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(rulesUsingService(rules, "HTTP").empty());
}

TEST(Services, BuiltinTableIsValidAndUnique) {
  std::set<std::string_view> names;
  for (const BuiltinService& b : builtinServices) {
    SCOPED_TRACE(std::string(b.name));
    names.insert(b.name);
    const Error err = validateService(
        service(std::string(b.name), std::string(b.protocol), std::string(b.ports)));
    EXPECT_FALSE(err) << err.message();
  }
  EXPECT_EQ(names.size(), 57u);
}

class ServicesSeed : public ::testing::Test {
 protected:
  test::TempRoot root;
};

TEST_F(ServicesSeed, FreshConfigurationGetsAllInTableOrderOnce) {
  root.write(kConfig, R"({"other":{"keep":1}})");
  ASSERT_FALSE(seedBuiltinServices());
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.services.size(), 57u);
  for (size_t i = 0; i < builtinServices.size(); ++i) {
    EXPECT_EQ(cfg.services[i].name, builtinServices[i].name) << i;
    EXPECT_EQ(cfg.services[i].id, "svc_builtin_" + std::string(builtinServices[i].name));
    EXPECT_TRUE(cfg.services[i].builtin);
  }
  EXPECT_EQ(json::marshal(cfg.services[2]),
            R"({"id":"svc_builtin_http_alt","name":"http_alt","description":"HTTP alternate",)"
            R"("protocol":"tcp","ports":"8080,8000,8443","builtin":true})");
  EXPECT_EQ(json::marshal(cfg.services[52]),
            R"({"id":"svc_builtin_icmp_echo","name":"icmp_echo",)"
            R"x("description":"ICMP echo (ping)","protocol":"icmp","builtin":true})x")
      << "no ports key";
  EXPECT_EQ(cfg.services[56].name, "docker_api");
  EXPECT_NE(root.read(kConfig).find("\"keep\": 1"), std::string::npos);

  // A second start-up writes nothing.
  struct stat before {};
  ASSERT_EQ(::stat(root.path(kConfig).c_str(), &before), 0);
  const std::string text = root.read(kConfig);
  ASSERT_FALSE(seedBuiltinServices());
  struct stat after {};
  ASSERT_EQ(::stat(root.path(kConfig).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
  EXPECT_EQ(root.read(kConfig), text);
}

TEST_F(ServicesSeed, StoredNamesKeepBuiltinsOut) {
  // A user service named http (and a built-in ssh changed by hand) stay as
  // they are; only the missing ones are appended after them.
  root.write(kConfig, R"({"firewall":{"services":[
    {"id":"svc_1","name":"http","protocol":"tcp","ports":"8081"},
    {"id":"svc_builtin_ssh","name":"ssh","protocol":"tcp","ports":"2222","builtin":true}]}})");
  ASSERT_FALSE(seedBuiltinServices());
  const auto cfg = firewall::readFirewallConfigV2();
  ASSERT_EQ(cfg.services.size(), 57u);
  EXPECT_EQ(json::marshal(cfg.services[0]),
            R"({"id":"svc_1","name":"http","protocol":"tcp","ports":"8081"})");
  EXPECT_EQ(cfg.services[1].ports, "2222");
  EXPECT_EQ(cfg.services[2].name, "https");
  size_t kept = 0;
  for (const Service& s : cfg.services) kept += s.name == "http" || s.name == "ssh";
  EXPECT_EQ(kept, 2u) << "no second http or ssh";
}

TEST_F(ServicesSeed, UnreadableSectionIsNeverReplaced) {
  const std::string broken = R"({"firewall":{"rules":"oops"}})";
  root.write(kConfig, broken);
  const Error err = seedBuiltinServices();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("could not be read"), std::string::npos) << err.message();
  EXPECT_EQ(root.read(kConfig), broken);
}

}  // namespace
}  // namespace zyt::objects
