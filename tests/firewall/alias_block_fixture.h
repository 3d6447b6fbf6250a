#pragma once
// The configuration of the loader tests: one enabled rule blocking TCP from
// the network alias "blocked", whose one entry is given. The alias becomes
// the interval set alias_blocked_v4, where a changed entry shows whether nft
// judged a replacement of the live tables or a merge into them.
#include <string>

#include "platform/json_value.h"

namespace zyt::firewall {

inline std::string aliasBlockConfig(const std::string& aliasEntry) {
  json::Value doc = {
      {"firewall",
       {{"version", 2},
        {"rules",
         {{{"id", "rule_a"},
           {"enabled", true},
           {"position", 1},
           {"action", "block"},
           {"quick", true},
           {"direction", "in"},
           {"ip_version", "ipv4"},
           {"protocol", "tcp"},
           {"source", {{"kind", "alias"}, {"name", "blocked"}}},
           {"destination", {{"kind", "any"}}}}}},
        {"aliases",
         {{{"id", "a1"}, {"name", "blocked"}, {"type", "network"}, {"entries", {aliasEntry}}}}}}}};
  return doc.dump(2);
}

}  // namespace zyt::firewall
