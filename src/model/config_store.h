#pragma once
// The "firewall" section of the configuration file: read with its defaults,
// written back whole, and migrated from the version-1 layout at start-up.
#include <functional>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "platform/config_file.h"
#include "platform/error.h"

namespace zyt::firewall {

// Version 2, every default policy "accept", empty lists, empty layer records.
FirewallConfigV2 defaultFirewallConfig();

// The section with its defaults; never fails. A missing file, invalid JSON
// or a value of the wrong type anywhere in the section gives the defaults.
FirewallConfigV2 readFirewallConfigV2();
// `use` sees what readFirewallConfigV2 gives, without a copy during start-up:
// for a reader that needs a part of it.
void viewFirewallConfig(const std::function<void(const FirewallConfigV2&)>& use);

// The members `members` of the section as the file holds them now, the rest
// at the defaults and never decoded: for a background loop that acts on a
// small part of a large section. As readFirewallConfigV2, never fails.
void viewFirewallMembers(const std::vector<std::string_view>& members,
                         const std::function<void(const FirewallConfigV2&)>& use);

// For writers and the pages: the section as stored (with the same
// defaults), or an error when the file cannot be read or the stored section
// cannot be decoded. A writer never replaces a section it could not read with
// the defaults, and a page never shows them in its place.
Error readFirewallConfigForUpdate(FirewallConfigV2& out);

// Replaces the section in the file (version set to 2). Fails when the file is
// missing or not JSON; nothing is created then.
Error writeFirewallConfigV2(FirewallConfigV2 cfg);

// One read-modify-write of the section under the configuration file's lock
// (config::update): `change` decides to write, to leave the file unchanged
// or to refuse; a section that cannot be read is never replaced.
using FirewallUpdate = config::UpdateResult<FirewallConfigV2>;
FirewallUpdate updateFirewallConfig(
    const std::function<config::Outcome(FirewallConfigV2&)>& change);

// The start-up migration of a version-1 section (flat chain rules).
Error migrateConfigInPlace();

}  // namespace zyt::firewall
