#pragma once
// The one way a security layer's own table (the DoS meters, the threat
// feeds' drop set, the IPS hook, the HTTPS redirect) reaches nft. Each is
// outside the firewall's user and NAT batch (firewall/ruleset_loader.h): it
// is deleted first, whatever follows, and loaded from a script file made new
// for it, so a failed load leaves the layer's table absent, never
// half-replaced.
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace zyt {

struct LayerTable {
  std::string_view family;       // "inet", "ip"
  std::string_view name;         // "zyt_dos"
  std::string_view scratch;      // the script's file, under the root; it stays
  std::string_view loadFailure;  // what the error of a failed load begins with

  // nft delete table. A failed deletion of a table that is absent is none;
  // one that leaves the table in place is the error.
  Error remove() const;
  // Writes `script` to a new file at `scratch` (mode 0644, whatever stood
  // there removed) and runs nft -f on it. A failed write is returned as it
  // is, a failed load as "<loadFailure>: <error>: <combined output>".
  Error load(std::string_view script) const;
  Error load(const TextProducer& script) const;
};

}  // namespace zyt
