#pragma once
// The checks a restored configuration file must pass before it may replace
// the live one: one entry per top-level section of the table
// (model/restore_registry.h), each decoding the section strictly and running
// the validator of the API that stores it. This layer judges "firewall" and
// "interfaces"; the layers above add their sections at start.
#include <string>
#include <string_view>

#include "model/restore_registry.h"

namespace zyt::appliance {

// A configuration file's text: one JSON object whose every section of the
// table passes its check, where it has one; keys of no section come back as
// they stand. On a refusal `key` names the key (empty when the text itself
// is refused).
Error checkRestoredConfig(std::string_view text, std::string& key);

}  // namespace zyt::appliance
