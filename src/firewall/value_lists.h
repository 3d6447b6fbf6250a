#pragma once
// Allow-lists of values that reach the ruleset unquoted and are not owned by
// one of the line builders: the rules API refuses them when they are typed,
// and the compiler refuses a stored rule that carries one.
#include <string_view>

namespace zyt::firewall {

// A connection-tracking state nft matches with `ct state`: new, established,
// related, invalid or untracked (exact, lower case).
bool validCtStateEntry(std::string_view entry);

}  // namespace zyt::firewall
