// The owners of the files a restore writes, judged from the tables the code
// keeps: every file the backup holds has one, each renders what it decodes,
// and none takes a form its writer never writes.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appliance/backup.h"
#include "appliance/restore_checks.h"
#include "appliance/restore_members.h"
#include "appliance/resolver_restore.h"
#include "core/login.h"
#include "model/restore_registry.h"
#include "platform/json.h"
#include "platform/netaddr.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/written_files.h"
#include "support/json_text.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

bool underBackedUpPath(std::string_view name) {
  for (std::string_view p : systemBackupPaths) {
    if (underPath(name, p)) return true;
  }
  return false;
}

// The owner's path as a file name a writer could give.
std::string instanceOf(std::string path) {
  if (path.ends_with("/*")) path.replace(path.size() - 1, 1, "lan");
  return path;
}

TEST(RestoreOwners, EveryFileTheBackupHoldsHasAnOwner) {
  // Each file a writer of the service declares under the backed-up paths is
  // owned by that writer, with its mode and group.
  int declared = 0;
  for (const WrittenFile& w : writtenFiles()) {
    const std::string name = w.path.substr(1);
    if (!underBackedUpPath(name)) continue;
    SCOPED_TRACE(name);
    RestoreOwner o;
    ASSERT_TRUE(findRestoreOwner(instanceOf(name), o));
    EXPECT_TRUE(o.take) << o.owner;
    EXPECT_EQ(o.mode, w.mode);
    EXPECT_EQ(o.group, w.group);
    ++declared;
  }
  EXPECT_GE(declared, 10);
  // So is every file the service counts as its own, and each resolver file
  // its writers register.
  std::vector<std::string> own(serviceFileNames().begin(), serviceFileNames().end());
  own.insert(own.end(), accountFileNames().begin(), accountFileNames().end());
  for (const auto& [path, sample] : resolverFileForms()) own.push_back(path.substr(1));
  for (const std::string& name : own) {
    RestoreOwner o;
    EXPECT_TRUE(findRestoreOwner(name, o) && o.take) << name;
  }
  // Each row lies where a backup reaches and either renders or says why it
  // keeps the appliance's copy.
  std::set<std::string> paths;
  for (const RestoreOwner& o : restoreOwners()) {
    SCOPED_TRACE(o.path);
    EXPECT_TRUE(paths.insert(o.path).second);
    EXPECT_TRUE(underBackedUpPath(o.path) || o.path == kBackupNoticePath);
    EXPECT_FALSE(o.owner.empty());
    EXPECT_NE(static_cast<bool>(o.take), !o.keptWhy.empty());
    EXPECT_EQ(o.mode & 07022, 0u) << std::oct << o.mode;
    // Under etc/zyt the listing takes only the appliance's own names.
    if (underPath(o.path, "etc/zyt") && o.path != kBackupNoticePath) {
      EXPECT_NE(std::find(own.begin(), own.end(), o.path), own.end()) << "the member listing refuses it";
    }
  }

  // A backup of an appliance holding a file in every place the image and
  // the writers put one: each member has an owner of its own.
  test::TempRoot root;
  for (const RestoreOwner& o : restoreOwners()) root.write("/" + instanceOf(o.path), "x");
  std::string archive;
  ASSERT_FALSE(makeBackup(archive));
  const RunResult list = runProcess({.argv = {"tar", "-tzf", "-"}, .stdinData = archive});
  ASSERT_FALSE(list.error) << list.err;
  int files = 0;
  for (const std::string& name : text::split(list.out, "\n")) {
    if (name.empty() || name.ends_with("/")) continue;
    RestoreOwner o;
    EXPECT_TRUE(findRestoreOwner(name, o)) << name << ": the backup holds it, and no owner takes it";
    ++files;
  }
  EXPECT_EQ(files, static_cast<int>(restoreOwners().size()));
}

// Texts each owner's writer could write, from random records where the
// record has parts to vary; the one owner that decodes elsewhere (the
// configuration file, by its sections' checks) is left out.
std::map<std::string, std::vector<std::string>> writerTexts(std::mt19937& rng) {
  std::map<std::string, std::vector<std::string>> out;
  const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> ifaces = {"zlan0", "eth1", "enp3s0", "wan0", "br-lan"};
  for (const auto& [path, sample] : resolverFileForms()) out[path.substr(1)].push_back(sample);
  for (int i = 0; i < 20; ++i) {
    // A tunnel the VPN pages would store: /16 to /29 in 10/8.
    const int prefix = pick(16, 29);
    const uint32_t size = uint32_t{1} << (32 - prefix);
    const uint32_t net = (uint32_t{10} << 24 | static_cast<uint32_t>(pick(0, 0xffffff))) & ~(size - 1);
    const auto dotted = [](uint32_t a) {
      return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    };
    const std::string network = dotted(net) + "/" + std::to_string(prefix);
    for (const char* file : {"etc/unbound/unbound.conf.d/zyt-vpn.conf", "etc/unbound/unbound.conf.d/zyt-openvpn.conf"}) {
      const bool openvpn = std::string_view(file).find("openvpn") != std::string_view::npos;
      std::string t = out[file].front();
      const std::string host = dotted(net + (openvpn ? 1 : static_cast<uint32_t>(pick(1, static_cast<int>(size) - 2))));
      t = t.substr(0, t.find("    interface: ")) + "    interface: " + host + "\n    access-control: " + network + " allow\n";
      out[file].push_back(t);
    }
    // The wizard's resolver access for a LAN address.
    const int lanPrefix = pick(8, 30);
    const uint32_t lan = uint32_t{192} << 24 | 168u << 16 | static_cast<uint32_t>(pick(0, 0xffff));
    const uint32_t mask = ~((uint32_t{1} << (32 - lanPrefix)) - 1);
    std::string z = out["etc/unbound/unbound.conf.d/zyt.conf"].front();
    z.replace(z.find("192.168.1.1"), 11, dotted(lan));
    z.replace(z.find("192.168.1.0/24"), 14, dotted(lan & mask) + "/" + std::to_string(lanPrefix));
    out["etc/unbound/unbound.conf.d/zyt.conf"].push_back(z);
    // Blocks of names, in the writers' order.
    std::set<std::string> names;
    for (int n = pick(0, 5); n > 0; --n) names.insert(fmt::format("h{}.example{}.net", pick(0, 99), pick(0, 9)));
    std::string fqdn = out["etc/unbound/zyt-fqdn-alias-block.conf"].front();
    fqdn = fqdn.substr(0, fqdn.find("server:\n") + 8);
    std::string threat = out["etc/unbound/zyt-threat-domains.conf"].front();
    threat = threat.substr(0, threat.find("server:\n") + 8);
    for (const std::string& n : names) {
      fqdn += "    local-zone: \"" + n + "\" always_nxdomain\n";
      threat += "    local-zone: \"" + n + "\" always_nxdomain\n";
    }
    out["etc/unbound/zyt-fqdn-alias-block.conf"].push_back(names.empty() ? "server:\n" : fqdn);
    out["etc/unbound/zyt-threat-domains.conf"].push_back(threat);
    // Interface definitions in any spacing the image might use.
    std::string defs;
    for (int n = pick(1, 3); n > 0; --n) {
      const std::string& ifc = ifaces[static_cast<size_t>(pick(0, 4))];
      defs += (pick(0, 1) ? "auto " : "allow-hotplug  ") + ifc + "\n";
      if (pick(0, 1)) {
        defs += "iface " + ifc + " inet dhcp\n";
      } else {
        defs += "iface " + ifc + " inet static\n" + (pick(0, 1) ? "\t" : "  ") + "address " +
                dotted(lan) + "/" + std::to_string(lanPrefix) + "\n    mtu " + std::to_string(pick(576, 9000)) + "\n";
      }
      if (pick(0, 1)) defs += "# " + ifc + "\n\n";
    }
    out["etc/network/interfaces.d/*"].push_back(defs);
    // The DHCP pages' subnet.
    const std::string sub = dotted(lan & 0xffffff00u);
    nlohmann::json kea = {
        {"Dhcp4",
         {{"interfaces-config", {{"interfaces", {ifaces[static_cast<size_t>(pick(0, 4))]}}}},
          {"valid-lifetime", pick(60, 86400)},
          {"subnet4",
           {{{"id", 1},
             {"subnet", sub + "/24"},
             {"pools", {{{"pool", fmt::format("{} - {}", dotted((lan & 0xffffff00u) + 100), dotted((lan & 0xffffff00u) + 200))}}}},
             {"option-data", {{{"name", "routers"}, {"data", dotted((lan & 0xffffff00u) + 1)}}}},
             {"reservations", {{{"hw-address", fmt::format("aa:bb:cc:00:00:{:02x}", pick(0, 255))},
                                {"ip-address", dotted((lan & 0xffffff00u) + 20)}}}}}}}}}};
    out["etc/kea/kea-dhcp4.conf"].push_back(pick(0, 1) ? kea.dump() : json::dumpSorted(kea, 2) + "\n");
  }
  out["etc/zyt/admin.json"].push_back(R"({"username":"admin","password_hash":")" + core::sha512Crypt("pw", "salt1234") +
                                      R"(","role":"superadmin"})");
  out["etc/zyt/interfaces.conf"].push_back("WAN_IF=zwan0\nLAN_IF=zlan0\nLAN_NETWORK=192.168.50.0/24\n");
  out["etc/zyt/interfaces.conf"].push_back("LAN_IFS=\"lan0 lan1\"\nVPN_IFS=\"wg0 ovpns0\"\nVPN_IF=wg0\nVPN_IF_0=wg0\n# note\n");
  out["etc/zyt/filter/categories.json"].push_back(R"({"enabled":[]})");
  out["etc/zyt/filter/dns_blocklist.json"].push_back("[\n  \"ads.example\"\n]");
  out["etc/zyt/filter/sni_blocklist.json"].push_back("[]");
  out["etc/zyt/filter/http_blocklist.json"].push_back("[\n  \"example.com/ads\"\n]");
  out["etc/zyt/filter/squid-blocked-exts.txt"].push_back("# Managed by zyt-api\n\\.exe(\\?.*)?$\n");
  out["etc/zyt/filter/squid-blocked-mimes.txt"].push_back("# Managed by zyt-api\napplication/x-msdownload\nvideo/\n");
  out["etc/zyt/setup.json"].push_back(R"({"hostname":"fw","lan_ip":"192.168.1.1","lan_prefix":24})");
  out["etc/zyt/config.json.pre-v2-fw.bak"].push_back(R"({"rules":[],"version":1})");
  out["etc/unbound/unbound.conf"].push_back(std::string(kResolverBaseFile));
  return out;
}

TEST(RestoreOwners, EachRendersWhatItDecodesAndNothingItsWriterNeverWrites) {
  // An appliance holding none of these files and no network but loopback:
  // no copy of its own and no link of the host decides.
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  test::TempRoot root;
  // The LAN interfaces Kea may serve, as the wizard's records name them.
  root.write("/etc/zyt/interfaces.conf", "LAN_IFS=\"zlan0 eth1 enp3s0 wan0 br-lan\"\n");
  std::mt19937 rng(7126);
  const auto texts = writerTexts(rng);
  int rendered = 0, refused = 0;
  for (const RestoreOwner& o : restoreOwners()) {
    if (!o.take || o.path == kConfigMember) continue;
    SCOPED_TRACE(o.path);
    const auto it = texts.find(o.path);
    ASSERT_NE(it, texts.end()) << "no text of this owner's writer to judge it by";
    for (const std::string& t : it->second) {
      SCOPED_TRACE(t);
      // render(decode(render(record))) == render(record).
      std::string once, twice;
      const OwnerRefusal r = o.take(t, once);
      ASSERT_FALSE(r) << "line " << r.line << ": " << r.why;
      ASSERT_FALSE(o.take(once, twice));
      EXPECT_EQ(twice, once);
      ++rendered;
      // Forms the writer never writes: a line of another program's, a file
      // read in, a command, a byte no text holds, a key of nobody's.
      std::vector<std::string> hostile = {t + "\nup /bin/sh -c reboot\n", t + "include: \"/tmp/x.conf\"\n",
                                          t + "    interface: 0.0.0.0\n", std::string("\x01", 1) + t,
                                          t + "\n#!/bin/sh\nreboot\n"};
      if (t.starts_with("{") && o.path != "etc/zyt/config.json.pre-v2-fw.bak") {
        hostile.push_back("{\"zz_unknown\": 1, " + t.substr(1));
      }
      std::string noise(512, '\0');
      for (char& c : noise) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
      hostile.push_back(noise);
      for (const std::string& h : hostile) {
        std::string out;
        EXPECT_TRUE(o.take(h, out)) << "taken: " << h;
        ++refused;
      }
    }
  }
  EXPECT_GE(rendered, 100);
  EXPECT_GE(refused, 600);
}

}  // namespace
}  // namespace zyt::appliance
