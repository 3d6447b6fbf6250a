#include "vpn/vpn_restore_check.h"

#include <gtest/gtest.h>

#include "appliance/restore_sections.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "vpn/ovpn_checks.h"
#include "vpn/wireguard.h"
#include "fake_host.h"
#include "platform/netaddr.h"

namespace zyt::vpn {
namespace {

constexpr const char* kKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXoxMjM0NTY=";

class VPNRestoreCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{}; });
  }
  // The default section with one change made to its JSON form.
  static json::Value with(const std::function<void(json::Value&)>& edit) {
    VPNConfig c = defaultVPNConfig();
    c.wireguard.private_key = kKey;
    json::Value v = test::parseJson(json::marshal(c));
    v["wireguard"]["peers"] = test::parseJson(
        std::string(R"([{"name":"laptop","public_key":")") + kKey + R"(","allowed_ips":"10.10.0.2/32"}])");
    edit(v);
    return v;
  }

  FakeHost fake;
};

TEST_F(VPNRestoreCheck, StoredFormPassesAndEveryValueIsChecked) {
  EXPECT_FALSE(checkRestoredVPNSection(with([](json::Value&) {})));
  {
    // The appliance's own backup while its tunnel is up.
    fake.set(&Host::ovpnLocalNetworks, [] {
      net::CIDR c;
      EXPECT_FALSE(net::parseCIDR("10.10.0.1/24", c));
      return std::vector<net::IPNet>{c.net};
    });
    const Error e = checkRestoredVPNSection(with([](json::Value& v) { v["wireguard"]["address"] = "10.10.0.1/24"; }));
    EXPECT_FALSE(e) << e.message();
    fake.set(&Host::ovpnLocalNetworks, [] { return std::vector<net::IPNet>{}; });
  }
  const struct {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string prefix;
  } cases[] = {
      {"unknown key", [](json::Value& v) { v["tunnels"] = 1; }, "unknown key \"tunnels\""},
      {"wrong type", [](json::Value& v) { v["wireguard"]["listen_port"] = "x"; },
       "json: cannot unmarshal string into Go struct field WGConfig.wireguard.listen_port of type "
       "int64"},
      {"wg interface", [](json::Value& v) { v["wireguard"]["interface"] = "wg0\"; x"; }, "wireguard: interface"},
      {"wg route", [](json::Value& v) { v["wireguard"]["routes"] = {"10.0.0.0/8\nEndpoint"}; },
       "wireguard: split-tunnel route"},
      {"wg dns", [](json::Value& v) { v["wireguard"]["dns"] = {"1.1.1.1, evil"}; }, "wireguard: dns entry"},
      {"wg endpoint", [](json::Value& v) { v["wireguard"]["endpoint"] = "vpn.example\n[Peer]"; },
       "wireguard: endpoint"},
      {"peer key", [](json::Value& v) { v["wireguard"]["peers"][0]["public_key"] = "nope"; },
       "wireguard: peer 0: invalid public key"},
      {"peer name", [](json::Value& v) { v["wireguard"]["peers"][0]["name"] = "a\n[Peer]"; },
       "wireguard: peer 0: peer name must not contain line breaks"},
      {"openvpn record", [](json::Value& v) { v["openvpn"]["device"] = "tun0\nscript-security 2"; },
       "openvpn: device must be 1-15 characters, start with a lower-case letter, and contain only "
       "a-z 0-9 _ -"},
      {"client e-mail",
       [](json::Value& v) { v["openvpn"]["clients"] = test::parseJson(R"([{"id":"ovpnc_1","name":"a","email":"a@b.c\nx"}])"); },
       "openvpn: client 0: email must not contain line breaks or other control characters"},
      {"empty wg route", [](json::Value& v) { v["wireguard"]["routes"] = {""}; }, "wireguard: split-tunnel route"},
      {"empty wg dns", [](json::Value& v) { v["wireguard"]["dns"] = {""}; }, "wireguard: dns entry"},
      {"one netdev", [](json::Value& v) { v["openvpn"]["device"] = v["wireguard"]["interface"]; },
       "wireguard: interface \"wg0\" is already the OpenVPN device — two tunnels cannot share "
       "one netdev name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = checkRestoredVPNSection(with(c.edit));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.prefix)) << e.message();
  }
}

TEST_F(VPNRestoreCheck, RegisteredAsTheVPNSection) {
  std::string key;
  const std::string doc = R"({"vpn":)" + with([](json::Value& v) { v["x"] = 1; }).dump() + "}";
  // Until its owner registers it, nothing of the service reads it.
  EXPECT_FALSE(appliance::checkRestoredConfig(doc, key));
  registerVPNRestoreCheck();
  EXPECT_EQ(appliance::checkRestoredConfig(doc, key).message(), "unknown key \"x\"");
  EXPECT_EQ(key, "vpn");
  EXPECT_FALSE(appliance::checkRestoredConfig(R"({"vpn":)" + with([](json::Value&) {}).dump() + "}", key));
}

}  // namespace
}  // namespace zyt::vpn
