// The DHCP lease view over 20,000 lease rows and 2,000 neighbours on a /16
// LAN, beside a plain split of the same lease file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "appliance/dhcp.h"
#include "platform/text.h"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  char dir[] = "/tmp/lease-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("ZYT_ROOT", dir, 1);
  (void)system(("mkdir -p " + std::string(dir) + "/etc/zyt").c_str());
  std::ofstream(std::string(dir) + "/etc/zyt/interfaces.conf")
      << "LAN_IF=zlan0\nLAN_NETWORK=10.20.0.0/16\n";

  const int64_t now = 1'800'000'000;
  std::string leases = "address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context\n";
  char line[160];
  for (int i = 0; i < 20000; ++i) {
    // Addresses in scrambled order so that the sort has work to do.
    const int n = (i * 7919) % 20000 + 2;
    std::snprintf(line, sizeof line, "10.20.%d.%d,aa:00:00:%02x:%02x:%02x,,3600,%lld,1,0,0,host%d,0,\n",
                  n / 256, n % 256, (n >> 16) & 255, (n >> 8) & 255, n & 255,
                  static_cast<long long>(now + 600 + i), i);
    leases += line;
  }
  std::string neigh = "[";
  for (int i = 0; i < 2000; ++i) {
    const int n = 30000 + i * 3;
    std::snprintf(line, sizeof line, "%s{\"dst\":\"10.20.%d.%d\",\"lladdr\":\"bb:00:00:00:%02x:%02x\",\"state\":[\"REACHABLE\"]}",
                  i ? "," : "", n / 256, n % 256, (i >> 8) & 255, i & 255);
    neigh += line;
  }
  neigh += "]";
  std::vector<zyt::appliance::DHCPReservation> res;
  for (int i = 0; i < 200; ++i) {
    res.push_back({"cc:00:00:00:00:" + std::to_string(10 + i % 80), "10.20.200." + std::to_string(i), ""});
  }

  const int rounds = 10;
  auto t0 = std::chrono::steady_clock::now();
  size_t lines = 0;
  for (int r = 0; r < rounds; ++r) lines += zyt::text::split(leases, "\n").size();
  const double plain = msSince(t0) / rounds;
  t0 = std::chrono::steady_clock::now();
  size_t rows = 0;
  for (int r = 0; r < rounds; ++r) rows += zyt::appliance::mergeDHCPLeases(res, leases, {neigh}, now).size();
  const double view = msSince(t0) / rounds;
  std::printf("plain split of the lease file: %.2f ms (%zu lines)\n", plain, lines / rounds);
  std::printf("merged lease view: %.2f ms (%zu entries)\n", view, rows / rounds);
  (void)system(("rm -rf " + std::string(dir)).c_str());
  return 0;
}
