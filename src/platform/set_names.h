#pragma once
// Names of the nft sets both programs fill: the firewall compiler names a
// user group's set, and the identity agent adds signed-in addresses to it.
#include <string>
#include <string_view>

namespace zyt {

// The part after "users_" of a user group's set: lower-cased; a-z, 0-9 and
// "_" kept, every other character (and every invalid byte) one "_"; "grp"
// when empty; at most 40 bytes.
std::string sanitizeSetName(std::string_view text);

}  // namespace zyt
