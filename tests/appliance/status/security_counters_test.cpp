#include "appliance/status/security_counters.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/netns.h"
#include "support/stand_ins.h"
#include "support/temp_root.h"

namespace zyt::appliance {
namespace {

TEST(SecurityCounters, ConntrackSourcesInsideTheLanNetworks) {
  const std::string out =
      "ipv4 2 tcp 6 100 ESTABLISHED src=172.30.30.5 dst=1.1.1.1 sport=1 dport=443 src=1.1.1.1\n"
      "ipv4 2 tcp 6 100 ESTABLISHED src=172.30.30.5 dst=1.1.1.2 sport=2 dport=443 src=1.1.1.2\n"
      "ipv4 2 udp 17 30 src=172.30.30.9 dst=8.8.8.8 sport=3 dport=53 src=8.8.8.8\n"
      "ipv4 2 udp 17 30 src=172.30.30.1 dst=8.8.8.8 sport=4 dport=53 src=8.8.8.8\n"  // own
      "ipv4 2 tcp 6 100 ESTABLISHED src=10.0.0.2 dst=1.1.1.1 sport=5 dport=443 src=1.1.1.1\n"
      "ipv4 2 tcp 6 100 src=172.30.30.77\n"  // no blank after the address
      "garbage src=notanaddress x\n";
  EXPECT_EQ(countConntrackSources(out, {"172.30.30.0/24"}, {"172.30.30.1"}), 2);
  EXPECT_EQ(countConntrackSources(out, {}, {}), 0);
}

TEST(SecurityCounters, NftCounterSum) {
  EXPECT_EQ(sumNftCounters(R"({"nftables":[{"metainfo":{}},
      {"rule":{"expr":[{"counter":{"packets":3,"bytes":9}},{"drop":null}]}},
      {"rule":{"expr":[{"counter":{"packets":2.9}},{"counter":{"packets":"7"}},5]}},
      {"rule":{"expr":"x"}},{"chain":{}}]})"),
            5);
  for (const char* bad : {"", "[]", R"({"nftables":{}})", "{"}) EXPECT_EQ(sumNftCounters(bad), 0) << bad;
}

TEST(SecurityCounters, Fail2banAndSsh) {
  test::StandIns progs;
  progs.addScript("fail2ban-client",
                  "case \"$2\" in\n"
                  "'') printf 'Status\\n|- Number of jail:\\t3\\n`- Jail list:\\tsshd, web,, gone\\n' ;;\n"
                  "sshd) printf '   |- Currently banned:\\t3\\n' ;;\n"
                  "web) printf '   |- Currently banned:\\t2\\n   `- Total banned: 9\\n' ;;\n"
                  "*) exit 1 ;;\nesac\n");
  progs.add("journalctl",
            "a sshd[1]: Failed password for root from 1.2.3.4 port 22\n"
            "b sshd[1]: Invalid user bob from 1.2.3.4 authentication failure\n"
            "c sshd[1]: Accepted publickey\n"
            "d pam_unix(sshd:auth): authentication failure; rhost=x\n");
  progs.prependToPath();
  EXPECT_EQ(countFail2banBans(), 5);
  EXPECT_EQ(countSshAuthFailures(), 3);
  EXPECT_EQ(progs.calls("journalctl")[0],
            (std::vector<std::string>{"-u", "ssh", "--since", "24 hours ago", "--no-pager", "-q"}));
  progs.add("fail2ban-client", "", 1);
  progs.add("journalctl", "", 1);
  EXPECT_EQ(countFail2banBans(), 0);
  EXPECT_EQ(countSshAuthFailures(), 0);
}

TEST(SecurityCounters, TheDashboardsSecurityBlock) {
  Security s = buildSecurity(3, 1, 0);
  EXPECT_EQ(s.total, 4);
  ASSERT_EQ(s.categories.size(), 4u);
  EXPECT_EQ(s.categories[0].pct, 75);
  EXPECT_EQ(s.categories[1].pct, 25);
  EXPECT_EQ(s.categories[3].name, "IPS Alerts (n/a)");
  for (const auto& c : buildSecurity(0, 0, 0).categories) EXPECT_EQ(c.pct, 0);
}

TEST(SecurityCounters, HungProgramIsKilledAndCountsAsFailure) {
  test::StandIns progs;
  progs.addScript("fail2ban-client", "exec sleep 30\n");
  progs.prependToPath();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(countFail2banBans(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // well before it ends
}

TEST(SecurityCounters, RecentEvents) {
  test::StandIns progs;
  progs.addScript("journalctl",
                  "case \"$*\" in\n"
                  "*'-u ssh'*) printf '%s\\n' "
                  "'2026-12-15T10:00:00+0000 h sshd[1]: Failed password for x from 198.51.100.7 port 1'"
                  " '2026-12-15T10:00:01+0000 h sshd[1]: Invalid user y from 198.51.100.8'"
                  " 'bogus sshd[1]: Failed password for root'"
                  " '2026-12-15T10:00:02+0000 h sshd[1]: Accepted' ;;\n"
                  "*-k*) printf '%s\\n' 'x kernel: zyt-fw input drop IN=eth0 SRC=203.0.113.1 DST=a'"
                  " 'x kernel: zyt-fw input drop IN=eth0 SRC=203.0.113.2 DST=a' ;;\n"
                  "*fail2ban*) echo 'should not be read' ;;\nesac\n");
  progs.prependToPath();
  const auto rows = realAlerts();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "ssh-1");
  EXPECT_EQ(rows[0].source, "Source: 198.51.100.7");
  EXPECT_EQ(rows[0].title, "SSH: Login Failure");
  EXPECT_TRUE(rows[0].time.ends_with(" ago")) << rows[0].time;
  EXPECT_EQ(rows[2].source, "sshd");
  EXPECT_EQ(rows[2].time, "");
  EXPECT_EQ(rows[3].id, "nft-4");
  EXPECT_EQ(rows[3].source, "Source: 203.0.113.1");
  EXPECT_EQ(rows[3].severity, "medium");
  EXPECT_EQ(progs.calls("journalctl").size(), 2u);

  progs.addScript("journalctl",
                  "case \"$*\" in\n*fail2ban*) printf '%s\\n' 'x fail2ban.actions: [sshd] Unban 203.0.113.9'"
                  " 'x fail2ban.actions: [sshd] Ban ' ;;\n*) exit 1 ;;\nesac\n");
  const auto f2b = realAlerts();
  ASSERT_EQ(f2b.size(), 2u);
  EXPECT_EQ(f2b[0].id, "f2b-1");
  EXPECT_EQ(f2b[0].title, "Fail2ban: Unbanned");
  EXPECT_EQ(f2b[0].source, "Source: 203.0.113.9");
  EXPECT_EQ(f2b[1].title, "Fail2ban: Banned");
  EXPECT_EQ(f2b[1].source, "");
  EXPECT_EQ(f2b[1].severity, "high");

  progs.add("journalctl", "", 1);
  const auto quiet = realAlerts();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].id, "no-alerts");
  EXPECT_EQ(quiet[0].time, "now");
}

// The real tools in a namespace of the test's own.
TEST(SecurityCounters, RealNftAndConntrack) {
  std::string why;
  if (!test::enterPrivateNetns(&why)) GTEST_SKIP() << why;
  RunOptions o;
  o.argv = {"nft", "-f", "-"};
  o.stdinData =
      "table inet zyt { chain input { type filter hook input priority 0; policy accept;\n"
      " iif lo counter packets 7 bytes 700 accept\n counter packets 4 bytes 1 drop\n }\n}\n";
  ASSERT_FALSE(runProcess(o).error);
  EXPECT_EQ(countNftDrops(), 11);

  test::TempRoot root;
  root.write("/etc/zyt/interfaces.conf", "LAN_IF=eth1\nLAN_NETWORK=10.20.0.0/16\n");
  int sport = 40000;
  for (const char* src : {"10.20.0.5", "10.20.0.5", "10.20.1.6", "192.0.2.1"}) {
    RunOptions c;
    c.argv = {"conntrack", "-I", "-p", "tcp", "-s", src, "-d", "198.51.100.1", "--sport",
              std::to_string(sport++), "--dport", "443", "--state", "ESTABLISHED", "-t", "100"};
    ASSERT_FALSE(runProcess(c).error) << src;
  }
  EXPECT_EQ(countConntrack(), 2);
}

}  // namespace
}  // namespace zyt::appliance
