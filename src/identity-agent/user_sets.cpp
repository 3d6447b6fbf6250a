#include "identity-agent/user_sets.h"

#include "platform/set_names.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::agent {

namespace {

// An element change is instant; a hung nft must not eat the reply's time.
constexpr std::chrono::milliseconds kNftDeadline{2000};

}  // namespace

std::string sanitize(std::string_view group) { return userGroupSetName(group); }

bool nftAddUser(const std::string& set, const std::string& ip) {
  return !tools::run("nft", {"add", "element", "inet", "zyt_user", set, "{", ip, "}"},
                     {.timeout = kNftDeadline})
              .error;
}

void removeFromUserSets(const std::string& ip) {
  const RunResult table =
      tools::run("nft", {"list", "table", "inet", "zyt_user"}, {.timeout = kNftDeadline});
  if (table.error) return;
  for (const auto& line : text::split(table.out, "\n")) {
    const auto f = text::fields(line);
    if (f.size() < 2 || f[0] != "set" || !f[1].starts_with(kUserGroupSetPrefix)) continue;
    tools::run("nft", {"delete", "element", "inet", "zyt_user", f[1], "{", ip, "}"},
               {.timeout = kNftDeadline})
        .ignored("the address is in the sets of its own groups only");
  }
}

}  // namespace zyt::agent
