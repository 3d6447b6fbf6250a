#include "appliance/interfaces.h"

#include <chrono>
#include <map>
#include <thread>

#include "appliance/status/security_counters.h"
#include "platform/config_file.h"
#include "platform/files.h"
#include "platform/ifname.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

std::string netFile(const std::string& name, std::string_view leaf, bool& ok) {
  std::string data;
  ok = !readFile(sysPath("/sys/class/net/" + name + "/" + std::string(leaf)), data);
  return std::string(text::trimSpace(data));
}

uint64_t ifBytes(const std::string& name) {
  uint64_t sum = 0;
  for (const char* leaf : {"statistics/rx_bytes", "statistics/tx_bytes"}) {
    bool ok = false;
    const std::string t = netFile(name, leaf, ok);
    uint64_t v = 0;
    if (ok && !text::parseUint(t, 10, 64, v)) sum += v;
  }
  return sum;
}

std::string stringKey(const json::Value& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string sysMac(const std::string& name) {
  bool ok = false;
  return netFile(name, "address", ok);
}

// Reads the listing; nothing when `ip` fails or prints something else.
bool listIPBrief(std::vector<IPBrief>& rows) {
  const RunResult r = tools::run("ip", {"-j", "-br", "addr", "show"}, {.timeout = kReaderDeadline});
  if (r.error) return false;
  return !parseIPBrief(r.out, rows);
}

}  // namespace

Error parseIPBrief(std::string_view out, std::vector<IPBrief>& rows) {
  json::Value doc;
  if (Error e = json::parseFirst(out, doc)) return e;
  if (!doc.is_array()) return Error("not a list");
  for (const json::Value& item : doc) {
    if (!item.is_object()) return Error("not a list of objects");
    IPBrief b;
    b.ifname = stringKey(item, "ifname");
    b.operstate = stringKey(item, "operstate");
    b.address = stringKey(item, "address");
    const auto ai = item.find("addr_info");
    if (ai != item.end() && ai->is_array() && !ai->empty() && (*ai)[0].is_object()) {
      const json::Value& a = (*ai)[0];
      std::string prefix = "0";
      const auto pl = a.find("prefixlen");
      if (pl != a.end() && pl->is_number_integer()) prefix = std::to_string(pl->get<int64_t>());
      b.firstAddr = stringKey(a, "local") + "/" + prefix;
    }
    rows.push_back(std::move(b));
  }
  return {};
}

Error checkIfaceConfig(const std::string& name, const IfaceConfig& c) {
  if (!validIfaceName(name)) return Error("invalid interface name: " + text::quote(name));
  bool roleOk = false;
  for (const char* r : kValidRoles) roleOk = roleOk || c.role == r;
  if (!roleOk) return Error("invalid role for " + name + ": " + c.role);
  if (c.label.size() > 32) return Error("label too long for " + name);
  return {};
}

std::string ifSpeed(const std::string& name) {
  bool ok = false;
  const std::string t = netFile(name, "speed", ok);
  if (!ok || t.empty() || t == "-1") return "-";
  int64_t v = 0;
  if (text::atoi(t, v) || v < 1000) return t + " Mbps";
  return fmt::format("{} Gbps", v / 1000);
}

std::string ifDuplex(const std::string& name) {
  bool ok = false;
  const std::string t = netFile(name, "duplex", ok);
  if (t == "full") return "Full Duplex";
  if (t == "half") return "Half Duplex";
  return "-";
}

std::string formatDataRate(uint64_t before, uint64_t after) {
  const double rate = after < before ? 0 : static_cast<double>(after - before) * 5 * 8;
  if (rate >= 1e9) return fmt::format("{:.2f} Gbps", rate / 1e9);
  if (rate >= 1e6) return fmt::format("{:.0f} Mbps", rate / 1e6);
  if (rate >= 1000) return fmt::format("{:.0f} Kbps", rate / 1000);
  return fmt::format("{:.0f} bps", rate);
}

std::vector<std::string> ifDataRates(const std::vector<std::string>& names) {
  std::vector<uint64_t> first;
  first.reserve(names.size());
  for (const std::string& n : names) first.push_back(ifBytes(n));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::string> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.push_back(formatDataRate(first[i], ifBytes(names[i])));
  return out;
}

std::string ifDataRate(const std::string& name) { return ifDataRates({name})[0]; }

namespace {

// What both interface views start from: the links but loopback, each with
// its measured rate, and the configured roles.
struct IfaceListing {
  std::vector<IPBrief> rows;
  std::vector<std::string> rates;
  std::map<std::string, IfaceConfig> roles;
};

bool listInterfaces(IfaceListing& l) {
  if (!listIPBrief(l.rows)) return false;
  std::erase_if(l.rows, [](const IPBrief& b) { return b.ifname == "lo"; });
  std::vector<std::string> names;
  for (const IPBrief& b : l.rows) names.push_back(b.ifname);
  l.rates = ifDataRates(names);
  l.roles = readInterfaceRoles();
  return true;
}

}  // namespace

json::Slice<IfaceRow> readInterfaces() {
  IfaceListing l;
  if (!listInterfaces(l)) return {};
  const auto& [rows, rates, roles] = l;
  json::Slice<IfaceRow> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const IPBrief& b = rows[i];
    IfaceRow r;
    const auto it = roles.find(b.ifname);
    r.name = it != roles.end() && !it->second.label.empty() ? it->second.label : b.ifname;
    r.status = text::toLower(b.operstate);
    r.protocol = ifDuplex(b.ifname);
    r.speed = ifSpeed(b.ifname);
    r.data = rates[i];
    // The brief listing carries no link-layer address: the kernel's file does.
    r.mac = b.address.empty() ? sysMac(b.ifname) : b.address;
    r.addr = b.firstAddr;
    out.push_back(std::move(r));
  }
  return out;
}

json::Slice<IfaceFull> buildInterfacesFull() {
  IfaceListing l;
  if (!listInterfaces(l)) return {};
  const auto& [rows, rates, roles] = l;
  json::Slice<IfaceFull> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const IPBrief& b = rows[i];
    IfaceFull f;
    f.name = b.ifname;
    const auto it = roles.find(b.ifname);
    if (it != roles.end() && !it->second.role.empty()) {
      f.role = it->second.role;
      f.label = it->second.label;
    } else {
      f.role = "unassigned";
      f.label = b.ifname;
    }
    if (it != roles.end()) f.description = it->second.description;
    bool ok = false;
    f.carrier = netFile(b.ifname, "carrier", ok) == "1";
    const std::string state = text::toLower(b.operstate);
    f.status = (f.carrier || state == "up")              ? "up"
               : (state.empty() || state == "unknown") ? "down"
                                                         : state;
    f.mac = std::string(text::trimSpace(b.address));
    if (f.mac.empty()) f.mac = sysMac(b.ifname);
    f.addr = b.firstAddr;
    f.speed = ifSpeed(b.ifname);
    f.duplex = ifDuplex(b.ifname);
    f.data = rates[i];
    out.push_back(std::move(f));
  }
  return out;
}

std::string overallSystemStatus(const std::vector<IfaceRow>& rows) {
  if (rows.empty()) return "warning";
  for (const IfaceRow& r : rows) {
    if (r.status == "up") return "healthy";
  }
  return "critical";
}

std::string systemStatusNote(const std::string& status) {
  if (status == "warning") return "No interface information";
  if (status == "critical") return "No network interface is up";
  return "All systems operational";
}

}  // namespace zyt::appliance

ZYT_JSON_INSTANTIATE(zyt::appliance::IfaceFull);
ZYT_JSON_INSTANTIATE(zyt::appliance::IfaceRow);
