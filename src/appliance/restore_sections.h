#pragma once
// The checks a restored configuration file must pass before it may replace
// the live one: one entry per top-level section of the table
// (model/restore_registry.h), each decoding the section strictly and running
// the validator of the API that stores it. This layer judges "firewall" and
// "interfaces"; the layers above add their sections at start.
#include <memory>
#include <string>
#include <string_view>

#include "model/firewall_v2.h"
#include "model/restore_registry.h"
#include "platform/json.h"

namespace zyt::appliance {

// A configuration file's text: one JSON object whose every section of the
// table passes its check, where it has one; keys of no section come back as
// they stand. On a refusal `key` names the key (empty when the text itself
// is refused).
Error checkRestoredConfig(std::string_view text, std::string& key);

// What the check of a configuration file that passed parsed and decoded, for
// the steps after the restore.
struct RestoredConfig {
  std::shared_ptr<const json::Value> doc;
  // Its "firewall" section, when it holds one.
  std::shared_ptr<const firewall::FirewallConfigV2> firewall;
};
Error checkRestoredConfig(std::string_view text, std::string& key, RestoredConfig& kept);

}  // namespace zyt::appliance
