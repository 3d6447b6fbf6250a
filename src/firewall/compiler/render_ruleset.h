#pragma once
// The single compiler of the firewall policy: the whole nft script of the
// user table inet zyt_user (timeout objects, alias and user-group sets, the
// three base chains with the fixed accepts that keep the appliance
// manageable above every user rule), followed by the NAT table. The apply,
// the preview, the quiet re-apply and the live diff all load, show or compare
// its text unchanged.
//
// compileRuleset is pure: everything it needs from outside the configuration
// arrives in RenderInputs, and the script comes back with its report.
// renderFirewallNftV2 is the one entry point that gathers those inputs from
// the host, compiles and publishes the report.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/lan_networks.h"
#include "firewall/compiler/expressions.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/firewall_v2.h"
#include "objects/effective_roles.h"
#include "firewall/compiler/render_report.h"

namespace zyt::firewall {

// What a render reads besides the configuration, each read once.
struct RenderInputs {
  // Live interface addresses, asked on demand; null knows none.
  const IfaceResolver* resolver = nullptr;
  // Set by gatherRenderInputs, with `resolver` pointing to it: the caller's
  // resolver behind a cache, so each question reaches the host once; that
  // resolver must outlive the inputs.
  std::shared_ptr<const CachingIfaceResolver> ifaceCache;
  // The effective interface roles (built-in zones, untrusted qualifiers).
  objects::RoleMap roles;
  // The LAN interfaces and networks of the fixed management accepts.
  appliance::LanIfacesAndNets lan;
  // The VPN service's lines: MSS clamping at the head of the forward chain,
  // and the masquerade statement of the NAT table ("" for none).
  std::vector<std::string> vpnMssClampLines;
  std::string vpnMasquerade;
  // Alias name → its effective entries (FQDN answers, geo and URL-table
  // contents resolved by the caller); an alias missing here has none.
  std::map<std::string, std::vector<std::string>> aliasEntries;
};

struct RenderResult {
  std::string script;
  RefusalRecords report;  // the rules left out entirely, as renderReportSnapshot shows them
};

// The script. Never fails: what cannot be rendered is left out, logged and
// reported. Reads and changes nothing outside its arguments (the built-in
// zones are filled on a copy).
RenderResult compileRuleset(const FirewallConfigV2& cfg, const RenderInputs& inputs);
// The same, working on the configuration handed over instead of a copy.
RenderResult compileRuleset(FirewallConfigV2&& cfg, const RenderInputs& inputs);

// The entries of every address alias as the alias records write them, with
// no resolving (what a host or network alias holds).
std::map<std::string, std::vector<std::string>> aliasEntriesAsWritten(
    const std::vector<objects::Alias>& aliases);

// The inputs as the host has them now: roles and the LAN lines of the
// interface file, the VPN hooks' lines, every address alias resolved, and
// `resolver` behind a cache (it must outlive the inputs).
RenderInputs gatherRenderInputs(const IfaceResolver& resolver, const FirewallConfigV2& cfg);

// Under the render lock: gathers the inputs, compiles, publishes the report
// (renderReportSnapshot), copies it to `report` when given, and returns the
// script.
std::string renderFirewallNftV2(const IfaceResolver& resolver, FirewallConfigV2 cfg,
                                RefusalRecords* report = nullptr);

}  // namespace zyt::firewall
