#include "appliance/api/dhcp_api.h"

#include <set>

#include "appliance/dhcp.h"
#include "appliance/services.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

struct DHCPState {
  std::string status;
  DHCPSubnet subnet;
  json::Slice<DHCPReservation> reservations;
  json::Slice<DHCPLease> leases;
  static constexpr std::string_view jsonName = "dhcpState";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("status", &DHCPState::status),
                      json::field("subnet", &DHCPState::subnet),
                      json::field("reservations", &DHCPState::reservations),
                      json::field("leases", &DHCPState::leases)};
  }
};

struct ReservationsBody {
  json::Slice<DHCPReservation> reservations;
  static constexpr std::string_view jsonName = "reservationsBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("reservations", &ReservationsBody::reservations)};
  }
};

struct SavedCount {
  int64_t saved = 0;
  static constexpr std::string_view jsonName = "savedCount";
  static constexpr auto jsonFields() { return json::Fields{json::field("saved", &SavedCount::saved)}; }
};

struct SavedText {
  std::string saved;
  static constexpr std::string_view jsonName = "savedText";
  static constexpr auto jsonFields() { return json::Fields{json::field("saved", &SavedText::saved)}; }
};

struct PoolBody {
  std::string pool_from, pool_to, gateway, dns;
  int64_t lease_ttl = 0;
  static constexpr std::string_view jsonName = "poolBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("pool_from", &PoolBody::pool_from),
                      json::field("pool_to", &PoolBody::pool_to),
                      json::field("gateway", &PoolBody::gateway), json::field("dns", &PoolBody::dns),
                      json::field("lease_ttl", &PoolBody::lease_ttl)};
  }
};

// The first subnet's network; nullopt when its text is not an IPv4 prefix.
std::optional<net::IPNet> subnetNet(const nlohmann::json& subnet) {
  const auto it = subnet.find("subnet");
  if (it == subnet.end() || !it->is_string()) return std::nullopt;
  net::CIDR c;
  if (net::parseCIDR(it->get<std::string>(), c) || !c.addr.is4()) return std::nullopt;
  return c.net;
}

bool inNet(const std::optional<net::IPNet>& net, const std::string& ip) {
  const auto a = net::parseIP(ip);
  return net && a && net->contains(*a);
}

uint32_t v4Value(const std::string& canonical) {
  uint32_t v = 0;
  for (const std::string& p : text::split(canonical, ".")) v = v * 256 + static_cast<uint32_t>(std::stoul(p));
  return v;
}

// Runs the edit; a refusal found against the file's subnet is a 400.
std::optional<api::Failure> editKea(const std::function<std::string(nlohmann::json&)>& edit) {
  std::string refusal;
  const Error err = mutateKeaConfig([&](nlohmann::json& cfg) -> Error {
    refusal = edit(cfg);
    return refusal.empty() ? Error() : Error(refusal);
  });
  if (!refusal.empty()) return api::invalid(refusal);
  if (err) return api::internal(err.message());
  return std::nullopt;
}

std::optional<api::Failure> runApplyScript() {
  const RunResult r = runDHCPApply();
  if (r.error) return api::Failure{500, r.error.message(), "log", r.out};
  return std::nullopt;
}

}  // namespace

api::Result handleDHCPState(const api::Request&) {
  DHCPState s;
  s.status = svcActive("kea-dhcp4-server");
  s.subnet = readDHCPSubnet();
  s.reservations = readDHCPReservations();
  s.leases = readDHCPLeases();
  return api::Reply::json(200, s);
}

api::Result handleDHCPReservationsGET(const api::Request&) {
  ReservationsBody r;
  r.reservations = readDHCPReservations();
  return api::Reply::json(200, r);
}

api::Result handleDHCPReservationsPUT(const api::Request& req) {
  const ReservationsBody body = req.decode<ReservationsBody>();
  std::vector<DHCPReservation> clean;
  std::set<std::string> macs, ips;
  for (const DHCPReservation& r : body.reservations) {
    DHCPReservation c;
    c.mac = text::toLower(text::trimSpace(r.mac));
    if (!looksLikeMAC(c.mac)) return api::invalid("invalid MAC: " + r.mac);
    const std::string ip(text::trimSpace(r.ip));
    if (!looksLikeIPv4(ip)) return api::invalid("invalid IP: " + r.ip);
    c.ip = canonicalIPv4(ip);
    if (!macs.insert(c.mac).second) return api::invalid("duplicate MAC: " + c.mac);
    if (!ips.insert(c.ip).second) return api::invalid("duplicate IP: " + ip);
    c.hostname = std::string(text::trimSpace(r.hostname));
    if (Error e = checkReservationHostname(c.hostname)) return api::invalid(e.message());
    clean.push_back(std::move(c));
  }
  if (auto f = editKea([&](nlohmann::json& cfg) -> std::string {
        nlohmann::json* subnet = nullptr;
        if (Error e = firstKeaSubnet(cfg, subnet)) return e.message();
        const auto net = subnetNet(*subnet);
        nlohmann::json list = nlohmann::json::array();
        for (const DHCPReservation& c : clean) {
          if (!inNet(net, c.ip)) return "IP not in subnet: " + c.ip;
          nlohmann::json e = {{"hw-address", c.mac}, {"ip-address", c.ip}};
          if (!c.hostname.empty()) e["hostname"] = c.hostname;
          list.push_back(std::move(e));
        }
        (*subnet)["reservations"] = std::move(list);
        return {};
      })) {
    return *f;
  }
  if (auto f = runApplyScript()) return *f;
  SavedCount r;
  r.saved = static_cast<int64_t>(clean.size());
  return api::Reply::json(200, r);
}

api::Result handleDHCPPool(const api::Request& req) {
  const PoolBody body = req.decode<PoolBody>();
  const api::Failure badIP{400, "invalid IP in pool config"};
  for (const std::string* s : {&body.pool_from, &body.pool_to, &body.gateway}) {
    if (!looksLikeIPv4(*s)) return badIP;
  }
  const std::string from = canonicalIPv4(body.pool_from), to = canonicalIPv4(body.pool_to),
                    gw = canonicalIPv4(body.gateway);
  // The list the state shows ("gateway, dns") may come back as it is.
  std::vector<std::string> dns{gw};
  for (const std::string& entry : text::split(body.dns, ",")) {
    const std::string e(text::trimSpace(entry));
    if (!looksLikeIPv4(e)) return badIP;
    const std::string c = canonicalIPv4(e);
    if (std::find(dns.begin(), dns.end(), c) == dns.end()) dns.push_back(c);
  }
  if (body.lease_ttl < 60 || body.lease_ttl > 2592000) {
    return api::invalid("lease TTL must be 60..2592000 seconds");
  }
  const int64_t ttl = body.lease_ttl;
  if (auto f = editKea([&](nlohmann::json& cfg) -> std::string {
        nlohmann::json* subnet = nullptr;
        if (Error e = firstKeaSubnet(cfg, subnet)) return e.message();
        const auto net = subnetNet(*subnet);
        if (!inNet(net, from) || !inNet(net, to)) return "pool outside subnet";
        if (v4Value(from) > v4Value(to)) return "pool start after end";
        auto& d = cfg["Dhcp4"];
        d["valid-lifetime"] = ttl;
        d["renew-timer"] = ttl / 2;
        d["rebind-timer"] = ttl * 7 / 8;
        (*subnet)["pools"] = nlohmann::json::array({{{"pool", from + " - " + to}}});
        (*subnet)["option-data"] = nlohmann::json::array(
            {{{"name", "routers"}, {"data", gw}},
             {{"name", "domain-name-servers"}, {"data", text::join(dns, ", ")}},
             {{"name", "domain-name"}, {"data", kLocalDomainName}}});
        return {};
      })) {
    return *f;
  }
  if (auto f = runApplyScript()) return *f;
  return api::Reply::json(200, SavedText{"ok"});
}

}  // namespace zyt::appliance
