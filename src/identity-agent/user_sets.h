#pragma once
// The signed-in client's address in the user-group sets of `inet zyt_user`,
// which zyt-api declares; the agent only adds and deletes elements.
#include <string>
#include <string_view>

namespace zyt::agent {

// The set of a group, named as the firewall names it.
std::string sanitize(std::string_view group);

// One addition of `ip` to `set`; failures are the caller's to ignore.
bool nftAddUser(const std::string& set, const std::string& ip);

// Sign-out: `ip` deleted from every user-group set the table holds, each
// failure ignored.
void removeFromUserSets(const std::string& ip);

}  // namespace zyt::agent
