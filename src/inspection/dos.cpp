#include "inspection/dos.h"

#include <fmt/core.h>

#include <mutex>
#include <set>

#include "platform/json_value.h"
#include "platform/layer_table.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

// Each load deletes the table and rewrites the same scratch file (rank 2,
// platform/guarded.h).
std::mutex dosMu;

struct DosType {
  const char* type;
  const char* label;
  const char* expr;
};

constexpr DosType kTypes[] = {
    {"syn_flood", "SYN Flood", "tcp flags & (syn|ack) == syn"},
    {"udp_flood", "UDP Flood", "meta l4proto udp"},
    {"tcp_flood", "TCP Flood", "meta l4proto tcp"},
    {"icmp_flood", "ICMP Flood", "ip protocol icmp"},
    {"ip_flood", "IP Flood", "ip version 4"},
};

const DosType* findType(std::string_view type) {
  for (const auto& t : kTypes) {
    if (type == t.type) return &t;
  }
  return nullptr;
}

constexpr const char* kMartians[] = {"127.0.0.0/8", "0.0.0.0/8", "169.254.0.0/16", "240.0.0.0/4"};

}  // namespace

const std::vector<std::string>& dosTypeOrder() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> v;
    for (const auto& t : kTypes) v.emplace_back(t.type);
    return v;
  }();
  return order;
}

bool validDosType(std::string_view type) { return findType(type) != nullptr; }

Error validateDos(const DosConfig& cfg) {
  // nft keeps a burst in 32 bits and wraps a larger one without a word.
  constexpr int64_t kMaxBurst = 4294967295;
  std::set<std::string_view> seen;
  for (const auto& a : cfg.attacks) {
    if (!validDosType(a.type)) return Error("invalid attack type " + a.type);
    if (!seen.insert(a.type).second) return Error("duplicate attack type " + a.type);
    if (a.burst > kMaxBurst) return Error("invalid burst for " + a.type);
  }
  return {};
}

std::string dosTypeLabel(std::string_view type) {
  const DosType* t = findType(type);
  return t ? t->label : std::string(type);
}

std::string dosFilterExpr(std::string_view type) {
  const DosType* t = findType(type);
  return t ? t->expr : "";
}

std::string dosScript(bool enabled, bool antispoof, const std::vector<DosAttackConfig>& attacks) {
  std::string s =
      "table inet zyt_dos {\n"
      "  chain prerouting_dos {\n"
      "    type filter hook prerouting priority -200; policy accept;\n";
  if (antispoof) {
    for (const char* range : kMartians) {
      s += fmt::format("    iifname != \"lo\" ip saddr {} counter drop comment \"antispoof-martian\"\n",
                       range);
    }
  }
  if (enabled) {
    for (const auto& a : attacks) {
      // Only known types reach the script: the type names a meter and a comment.
      const std::string expr = dosFilterExpr(a.type);
      if (expr.empty()) continue;
      if (a.source_applied) {
        s += fmt::format(
            "    {} meter {}_src size 65536 {{ ip saddr limit rate over {}/second burst {} packets }} "
            "counter drop comment \"dos-{}-src\"\n",
            expr, a.type, a.packet_rate, a.burst, a.type);
      }
      if (a.dest_applied) {
        s += fmt::format(
            "    {} meter {}_dst size 65536 {{ ip daddr limit rate over {}/second burst {} packets }} "
            "counter drop comment \"dos-{}-dst\"\n",
            expr, a.type, a.packet_rate, a.burst, a.type);
      }
    }
  }
  s += "  }\n}\n";
  return s;
}

Error applyDosRules(bool enabled, bool antispoof, const std::vector<DosAttackConfig>& attacks) {
  constexpr LayerTable table{"inet", "zyt_dos", kDosNftScratch, "nft load"};
  std::lock_guard<std::mutex> lock(dosMu);
  if (Error err = table.remove()) return err;
  if (!((enabled && !attacks.empty()) || antispoof)) return {};
  return table.load(dosScript(enabled, antispoof, attacks));
}

std::map<std::string, int64_t> readDosCounters() {
  std::map<std::string, int64_t> out;
  const RunResult r = tools::run("nft", {"-j", "list", "table", "inet", "zyt_dos"});
  if (r.error) return out;
  json::Value listing;
  if (json::parseWhole(r.out, listing) || !listing.is_object()) return out;
  const auto items = listing.find("nftables");
  if (items == listing.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    const auto comment = rule->find("comment");
    const auto expr = rule->find("expr");
    if (comment == rule->end() || !comment->is_string() || expr == rule->end() ||
        !expr->is_array()) {
      continue;
    }
    std::string key = comment->get<std::string>();
    if (key.starts_with("dos-")) key.erase(0, 4);
    for (char& c : key) {
      if (c == '-') c = '_';
    }
    for (const auto& e : *expr) {
      if (!e.is_object()) continue;
      const auto c = e.find("counter");
      if (c == e.end() || !c->is_object()) continue;
      const auto p = c->find("packets");
      if (p != c->end() && p->is_number_integer()) out[key] += p->get<int64_t>();
    }
  }
  return out;
}

}  // namespace zyt::inspection
