#include "system/setup_apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "appliance/dhcp.h"
#include "model/config_store.h"
#include "system/system_fixture.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/traffic.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/wait.h"

namespace zyt::system {
namespace {

using Strings = std::vector<std::string>;
using Calls = std::vector<Strings>;

using test::kConfig;
constexpr const char* kCategoriesScript = "/opt/zyt-os/scripts/zyt-filter-categories.sh";

class SetupApplyTest : public test::SystemRootTest {
 protected:
  SetupApplyTest() {
    for (const char* prog : {"systemctl", "hostnamectl", "timedatectl", "chown"}) stands.add(prog, "");
    root.write("/usr/share/zoneinfo/Europe/Berlin", "TZif");
    root.write("/usr/share/zoneinfo/Asia/Kolkata", "TZif");
    root.write("/etc/kea/.keep", "");
    root.write("/etc/unbound/unbound.conf.d/.keep", "");
    root.write(kConfig, R"({"firewall":{"version":2,"threat_intel":{"enabled":false}},"other":{"k":1}})");
    root.write(kCategoriesScript, "#!/bin/sh\necho run >> " + test::shellQuote(root.path("/ran")) + "\n",
               0755);
  }

  static SetupCompleteRequest request() {
    SetupCompleteRequest r;
    r.hostname = "gw1";
    r.timezone = "Europe/Berlin";
    r.wan_interface = "eth0";
    r.lan_interface = "eth1";
    r.lan_ip = "192.168.50.1";
    r.lan_prefix = 24;
    r.dhcp_enabled = true;
    r.dhcp_start = "192.168.50.100";
    r.dhcp_end = "192.168.50.200";
    EXPECT_FALSE(validateSetupRequest(r));
    return r;
  }

  mode_t modeOf(const char* path) {
    struct stat st{};
    EXPECT_EQ(::stat(root.path(path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // The real checker on a main configuration that includes the base include.
  RunResult unboundCheck() {
    root.write("/etc/unbound/test-main.conf",
               "server:\n    chroot: \"\"\n    username: \"\"\n    directory: \"" +
                   root.path("/etc/unbound") + "\"\ninclude: \"" + root.path(kUnboundBaseInclude) +
                   "\"\n");
    return test::runTool({"unbound-checkconf", root.path("/etc/unbound/test-main.conf")});
  }
};

TEST_F(SetupApplyTest, StaticWANWithDHCPThreatsAndCategories) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  // Kea checks that the interface it serves exists.
  ASSERT_FALSE(test::runTool({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "veth1"}).error);
  root.write(kWanNetworkFile, "[Match]\nName=old\n");
  root.write("/etc/systemd/network/30-zyt-vlan.network", "old");
  root.write("/etc/systemd/network/50-site.network", "keep");

  SetupCompleteRequest r = request();
  r.wan_method = "static";
  r.wan_static_ip = "203.0.113.5/24";
  r.wan_static_gateway = "203.0.113.1";
  r.wan_static_dns = {"1.1.1.1", "2606:4700::1111"};
  r.threat_intel_enabled = true;
  r.url_categories = {"social", "gambling"};
  EXPECT_EQ(applySetup(r), Strings{});

  EXPECT_EQ(root.read("/etc/hostname"), "gw1\n");
  EXPECT_EQ(stands.calls("hostnamectl"), (Calls{{"set-hostname", "gw1"}}));
  EXPECT_EQ(stands.calls("timedatectl"), (Calls{{"set-timezone", "Europe/Berlin"}}));
  EXPECT_EQ(stands.calls("systemctl"), (Calls{{"restart", "--no-block", "systemd-networkd"},
                                              {"enable", "kea-dhcp4-server"},
                                              {"start", "--no-block", "kea-dhcp4-server"},
                                              {"restart", "--no-block", "unbound"},
                                              {"restart", "--no-block", "nginx"}}));

  EXPECT_EQ(root.read(kWanNetworkFile),
            "[Match]\nName=eth0\n\n[Network]\nAddress=203.0.113.5/24\nGateway=203.0.113.1\n"
            "DNS=1.1.1.1\nDNS=2606:4700::1111\n");
  EXPECT_EQ(root.read(kLanNetworkFile), "[Match]\nName=eth1\n\n[Network]\nAddress=192.168.50.1/24\n");
  EXPECT_FALSE(root.exists("/etc/systemd/network/30-zyt-vlan.network"));
  EXPECT_EQ(root.read("/etc/systemd/network/50-site.network"), "keep");

  const std::string kea = root.read(appliance::kKeaConfigPath);
  EXPECT_FALSE(kea.ends_with("\n"));
  const RunResult check = test::runTool({"kea-dhcp4", "-t", root.path(appliance::kKeaConfigPath)});
  EXPECT_FALSE(check.error) << test::describe(check);
  const auto doc = test::parseJson(kea);
  EXPECT_EQ(doc["Dhcp4"]["lease-database"]["name"], appliance::kKeaLeaseFile);
  EXPECT_EQ(doc["Dhcp4"]["valid-lifetime"], 86400);
  // The DHCP page reads what setup wrote.
  const appliance::DHCPSubnet s = appliance::readDHCPSubnet();
  EXPECT_EQ(s.subnet, "192.168.50.0/24");
  EXPECT_EQ(s.pool_from, "192.168.50.100");
  EXPECT_EQ(s.pool_to, "192.168.50.200");
  EXPECT_EQ(s.gateway, "192.168.50.1");

  EXPECT_EQ(root.read(kUnboundBaseInclude),
            "server:\n    interface: 127.0.0.1\n    interface: ::1\n    interface: 192.168.50.1\n"
            "    interface-automatic: yes\n    access-control: 127.0.0.0/8 allow\n"
            "    access-control: ::1 allow\n    access-control: 192.168.50.0/24 allow\n"
            "    hide-identity: yes\n    hide-version: yes\n");
  const RunResult uc = unboundCheck();
  EXPECT_FALSE(uc.error) << test::describe(uc);

  const auto record = test::parseJson(root.read(kSetupRecordFile));
  EXPECT_EQ(record["admin_username"], "root");
  EXPECT_FALSE(record.contains("admin_password"));
  EXPECT_EQ(record["wan_static_dns"], test::parseJson(R"(["1.1.1.1","2606:4700::1111"])"));
  EXPECT_EQ(record.size(), 16u);
  EXPECT_EQ(modeOf(kSetupRecordFile), 0640u);
  for (const char* p : {"/etc/hostname", kWanNetworkFile, kLanNetworkFile, kUnboundBaseInclude})
    EXPECT_EQ(modeOf(p), 0644u) << p;
  // Kea's file as the DHCP page writes it: Kea's group, not world-readable.
  EXPECT_EQ(modeOf(appliance::kKeaConfigPath), 0640u);
  EXPECT_EQ(stands.calls("chown"), (Calls{{"root:_kea", root.path(appliance::kKeaConfigPath) + ".tmp"}}));

  EXPECT_TRUE(firewall::readFirewallConfigV2().threat_intel.enabled);
  EXPECT_EQ(test::parseJson(root.read(kConfig))["other"], test::parseJson(R"({"k":1})"));
  EXPECT_EQ(root.read("/etc/zyt/filter/categories.json"),
            "{\n  \"enabled\": [\n    \"social\",\n    \"gambling\"\n  ]\n}");
  EXPECT_TRUE(test::waitUntil([&] { return root.exists("/ran"); }));
}

TEST_F(SetupApplyTest, DHCPOffNoWANNoSwitchesNoIncludeDirectory) {
  std::filesystem::remove_all(root.path("/etc/unbound"));
  const std::string keaBefore = R"({"Dhcp4":{"subnet4":[{"id":7,"subnet":"10.0.0.0/8"}]}})";
  root.write(appliance::kKeaConfigPath, keaBefore);
  root.write(kWanNetworkFile, "[Match]\nName=old\n");
  const std::string configBefore = root.read(kConfig);

  SetupCompleteRequest r = request();
  r.dhcp_enabled = false;
  r.wan_interface = "";
  EXPECT_EQ(applySetup(r), Strings{});
  EXPECT_EQ(root.read(kUnboundBaseInclude), unboundBaseText(r));
  EXPECT_EQ(modeOf(kUnboundIncludeDir), 0755u);
  EXPECT_FALSE(root.exists(kWanNetworkFile));
  EXPECT_EQ(root.read(appliance::kKeaConfigPath), keaBefore);
  EXPECT_EQ(stands.calls("systemctl")[1], (Strings{"disable", "--now", "kea-dhcp4-server"}));
  EXPECT_EQ(root.read(kConfig), configBefore);
  EXPECT_FALSE(root.exists("/etc/zyt/filter/categories.json"));
  // Without categories no run is started, so there is nothing to wait for:
  // a short window for one that should not have been.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(root.exists("/ran"));

  // The DHCP client form of the WAN file.
  r.wan_interface = "eth0";
  EXPECT_EQ(wanNetworkText(r),
            "[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\nIPv6AcceptRA=true\n\n[DHCP]\n"
            "UseDNS=false\nUseDomains=false\nUseHostname=false\n");
}

TEST_F(SetupApplyTest, FailedStepsAreLoggedAndTheRestRuns) {
  std::filesystem::remove_all(root.path("/etc/kea"));
  std::filesystem::remove_all(root.path("/etc/unbound"));
  root.write("/etc/unbound", "not a directory");
  std::filesystem::create_directories(root.path("/etc/hostname"));
  root.write("/etc/systemd", "not a directory");

  EXPECT_EQ(applySetup(request()), (Strings{"hostname", "network", "kea", "unbound"}));
  // The steps after the failures still ran.
  EXPECT_EQ(stands.calls("timedatectl").size(), 1u);
  EXPECT_EQ(stands.calls("systemctl").back(), (Strings{"restart", "--no-block", "nginx"}));
  EXPECT_TRUE(root.exists(kSetupRecordFile));

  const auto lines = text::split(text::trimRight(root.read(kSetupApplyLog), "\n"), "\n");
  ASSERT_EQ(lines.size(), 4u);
  const char* steps[] = {"hostname", "network", "kea", "unbound"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto parts = text::splitN(lines[i], " ", 3);
    ASSERT_EQ(parts.size(), 3u) << lines[i];
    EXPECT_TRUE(text::parseRFC3339(parts[0])) << lines[i];
    EXPECT_EQ(parts[1], steps[i]);
    EXPECT_TRUE(parts[2].starts_with("FAIL: ") && parts[2].size() > 6) << lines[i];
  }
  EXPECT_NE(lines[2].find(root.path(appliance::kKeaConfigPath)), std::string::npos) << lines[2];
}

// Kea could not read a file without its group: the wizard's copy never goes
// live then, as the DHCP page's does not.
TEST_F(SetupApplyTest, AKeaFileWithoutKeasGroupIsNotPutLive) {
  const std::string before = R"({"Dhcp4":{"subnet4":[{"id":7,"subnet":"10.0.0.0/8"}]}})";
  root.write(appliance::kKeaConfigPath, before, 0640);
  stands.add("chown", "", 1, "chown: invalid group\n");
  EXPECT_EQ(applySetup(request()), Strings{"kea"});
  EXPECT_EQ(root.read(appliance::kKeaConfigPath), before);
  std::vector<std::string> left;
  ASSERT_FALSE(readDir(root.path("/etc/kea"), left));
  EXPECT_EQ(left, (Strings{".keep", "kea-dhcp4.conf"}));
  EXPECT_NE(root.read(kSetupApplyLog).find("kea FAIL: chown root:_kea " + root.path(appliance::kKeaConfigPath)),
            std::string::npos)
      << root.read(kSetupApplyLog);
}

class SetupApiTest : public SetupApplyTest {
 protected:
  SetupApiTest() {
    root.write("/opt/zyt-os/VERSION", "1.4.2\n");
    // The apply waits at its first command until the test lets it go.
    stands.addScript("hostnamectl", "while [ ! -e " + test::shellQuote(root.path("/go")) +
                                        " ]; do sleep 0.02; done\n");
  }
  static std::string body(const std::function<void(json::Value&)>& edit = nullptr) {
    json::Value v = test::parseJson(R"({"admin_username":"","admin_password":"s3cret",
        "hostname":"gw1","timezone":"","wan_interface":"eth0","wan_method":"dhcp",
        "lan_interface":"eth1","lan_ip":"192.168.50.1","lan_prefix":24,"dhcp_enabled":true,
        "dhcp_start":"192.168.50.100","dhcp_end":"192.168.50.200","threat_intel_enabled":false,
        "url_categories":[]})");
    if (edit) edit(v);
    return v.dump();
  }
};

TEST_F(SetupApiTest, WizardRunsOnceThenCloses) {
  auto res = api.call("GET", "/api/setup/state", "", false);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"completed\":false,\"zyt_version\":\"1.4.2\"}\n");
  res = api.call("GET", "/api/setup/detect", "", false);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(test::parseJson(res.body)["timezone"], "Asia/Kolkata");

  const std::vector<test::RefusalCase> refusals = {
      {"wrong method", "GET", "/api/setup/complete", "", 405, "method not allowed", false},
      {"not JSON", "POST", "/api/setup/complete", "{", 400, "invalid body", false},
      {"wrong type", "POST", "/api/setup/complete", body([](auto& v) { v["lan_prefix"] = "24"; }), 400,
       "invalid body", false},
      {"prefix", "POST", "/api/setup/complete", body([](auto& v) { v["lan_prefix"] = 31; }), 400,
       "LAN prefix must be 8-30", false},
      {"pppoe", "POST", "/api/setup/complete", body([](auto& v) { v["wan_method"] = "pppoe"; }), 400,
       "PPPoE is not supported", false},
      {"range", "POST", "/api/setup/complete",
       body([](auto& v) { v["dhcp_end"] = "192.168.60.1"; }), 400,
       "DHCP range outside the LAN network", false},
  };
  // A stranger may send this much and no more.
  EXPECT_EQ(test::apiBodyLimit("POST", "/api/setup/complete"), size_t{64} << 10);
  test::expectRefusals(api, refusals, [&] {
    EXPECT_FALSE(root.exists("/etc/hostname"));
    EXPECT_FALSE(root.exists(kSetupDoneMarker));
    EXPECT_TRUE(stands.calls("systemctl").empty());
  });

  res = api.call("POST", "/api/setup/complete", body(), false);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body,
            "{\"applying\":true,\"poll_url\":\"/api/setup/state\",\"note\":\"Applying configuration. "
            "Network may briefly disconnect. Wait ~30s then sign in.\"}\n");
  // While the first apply runs, a second one is refused.
  res = api.call("POST", "/api/setup/complete", body(), false);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, test::errorReply("setup is being applied"));
  EXPECT_EQ(test::parseJson(api.call("GET", "/api/setup/state", "", false).body)["completed"], false);

  // A resolver step that cannot write says so.
  std::filesystem::remove_all(root.path("/etc/unbound"));
  root.write("/etc/unbound", "not a directory");
  root.write("/go", "");
  ASSERT_TRUE(test::waitUntil([&] { return root.exists(kSetupDoneMarker); }));
  const std::string marker = root.read(kSetupDoneMarker);
  EXPECT_TRUE(text::parseRFC3339(marker)) << marker;
  EXPECT_EQ(stands.calls("hostnamectl").size(), 1u);
  EXPECT_EQ(root.read(kSetupRecordFile).find("s3cret"), std::string::npos);

  const auto state = test::parseJson(api.call("GET", "/api/setup/state", "", false).body);
  EXPECT_EQ(state["completed"], true);
  EXPECT_TRUE(text::parseRFC3339(state["completed_at"].get<std::string>()));
  EXPECT_EQ(state["zyt_version"], "1.4.2");
  EXPECT_EQ(state["apply_failures"], test::parseJson(R"(["unbound"])"));

  res = api.call("GET", "/api/setup/detect", "", false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, test::errorReply("not authenticated"));
  EXPECT_EQ(api.call("GET", "/api/setup/detect").status, 200);

  res = api.call("POST", "/api/setup/complete", body(), false);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, test::errorReply("setup already complete"));
  EXPECT_EQ(root.read(kSetupDoneMarker), marker);
  EXPECT_EQ(stands.calls("hostnamectl").size(), 1u);
}

TEST_F(SetupApiTest, CleanApplyReportsNoFailures) {
  root.write("/go", "");
  (void)writeApplyFailures({"kea"});  // from an earlier run
  ASSERT_EQ(api.call("POST", "/api/setup/complete", body(), false).status, 202);
  ASSERT_TRUE(test::waitUntil([&] { return root.exists(kSetupDoneMarker); }));
  const auto state = test::parseJson(api.call("GET", "/api/setup/state", "", false).body);
  EXPECT_EQ(state["completed"], true);
  EXPECT_FALSE(state.contains("apply_failures"));
}

}  // namespace
}  // namespace zyt::system
