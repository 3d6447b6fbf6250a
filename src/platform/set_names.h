#pragma once
// Names of the nft sets both programs fill: the firewall compiler names a
// user group's set, and the identity agent adds signed-in addresses to it.
#include <string>
#include <string_view>

namespace zyt {

// Every user group's set in `inet zyt_user` starts so; the agent's sign-out
// empties the sets it knows by this alone.
inline constexpr std::string_view kUserGroupSetPrefix = "users_";

// The part after the prefix of a user group's set: lower-cased; a-z, 0-9 and
// "_" kept, every other character (and every invalid byte) one "_"; "grp"
// when empty; at most 40 bytes.
std::string sanitizeSetName(std::string_view text);

// The whole name of a user group's set: the prefix and sanitizeSetName.
std::string userGroupSetName(std::string_view group);

}  // namespace zyt
