#pragma once
// The signed-in client's address in the user-group sets of `inet zyt_user`,
// which zyt-api declares; the agent only adds and deletes elements.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace zyt::agent {

using Deadline = std::chrono::steady_clock::time_point;

// The set of a group, named as the firewall names it.
std::string sanitize(std::string_view group);

// One addition of `ip` to `set`, given the time left until `deadline`.
RunResult nftAddUser(const std::string& set, const std::string& ip, Deadline deadline);

// A set that did not take the change asked of it, and why.
struct SetFailure {
  std::string set;
  std::string error;
};

// The user-group sets `inet zyt_user` declares (none without the table);
// nullopt with `why` set when nft cannot list them.
std::optional<std::set<std::string>> userGroupSets(Deadline deadline, std::string* why);

// Sign-in: `ip` added to the set of each group. A group whose set does not
// exist (no rule names it) is skipped; every set that exists and did not
// take the address is returned, and then the additions that took effect
// are taken back, so a refused sign-in leaves the client in no set. An
// address of a family the sets do not hold joins none.
std::vector<SetFailure> addToGroupSets(const std::vector<std::string>& groups,
                                       const std::string& ip, Deadline deadline);

// Sign-out: `ip` deleted from every user-group set the table holds. Returned:
// each set that still holds it after its delete failed, or the listing's
// failure (set empty) when the sets are not known.
std::vector<SetFailure> removeFromUserSets(const std::string& ip, Deadline deadline);

}  // namespace zyt::agent
