#include "identity-agent/user_sets.h"

#include <algorithm>

#include "platform/netaddr.h"
#include "platform/set_names.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace zyt::agent {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kUndoRoom{500};

// The sets hold IPv4 addresses alone.
bool setsHold(const std::string& ip) {
  const auto a = net::parseIP(ip);
  return a && a->is4();
}

// nft within the time left until `deadline`; none left: a failure unrun.
RunResult nftUntil(Deadline deadline, std::vector<std::string> args) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) {
    RunResult r;
    r.error = Error("no time left before the reply is due");
    return r;
  }
  return tools::run("nft", std::move(args), {.combinedOutput = true, .timeout = left});
}

std::string failureText(const RunResult& r) {
  const std::string out(text::trimSpace(r.out));
  if (out.empty()) return r.error.message();
  // nft's first line names the error; the rest points at the command.
  return r.error.message() + ": " + text::split(out, "\n").front();
}

std::vector<std::string> elementArgs(std::string_view verb, const std::string& set,
                                     const std::string& ip) {
  return {std::string(verb), "element", "inet", "zyt_user", set, "{", ip, "}"};
}

// Whether the listing of `set` shows `ip` among its elements; nullopt when
// the set cannot be listed.
std::optional<bool> setHolds(const std::string& set, const std::string& ip, Deadline deadline) {
  const RunResult r = nftUntil(deadline, {"list", "set", "inet", "zyt_user", set});
  if (r.error) return std::nullopt;
  for (const auto& line : text::split(r.out, "\n")) {
    std::string words(line);
    for (char& c : words) {
      if (c == ',' || c == '{' || c == '}') c = ' ';
    }
    for (const auto& w : text::fields(words)) {
      if (w == ip) return true;
    }
  }
  return false;
}

}  // namespace

std::string sanitize(std::string_view group) { return userGroupSetName(group); }

RunResult nftAddUser(const std::string& set, const std::string& ip, Deadline deadline) {
  return nftUntil(deadline, elementArgs("add", set, ip));
}

std::optional<std::set<std::string>> userGroupSets(Deadline deadline, std::string* why) {
  // Declarations alone: the table also holds the policy's alias sets, whose
  // elements run into the hundreds of thousands. No table lists nothing.
  const RunResult r = nftUntil(deadline, {"-t", "list", "sets", "inet"});
  if (r.error) {
    *why = "list sets: " + failureText(r);
    return std::nullopt;
  }
  std::set<std::string> sets;
  bool inTable = false;
  for (const auto& line : text::split(r.out, "\n")) {
    const auto f = text::fields(line);
    if (f.size() >= 3 && f[0] == "table") {
      inTable = f[1] == "inet" && f[2] == "zyt_user";
    } else if (inTable && f.size() >= 2 && f[0] == "set" && f[1].starts_with(kUserGroupSetPrefix)) {
      sets.insert(f[1]);
    }
  }
  return sets;
}

std::vector<SetFailure> addToGroupSets(const std::vector<std::string>& groups,
                                       const std::string& ip, Deadline deadline) {
  std::vector<SetFailure> failed;
  if (!setsHold(ip)) return failed;
  std::vector<std::string> added;
  std::optional<std::set<std::string>> existing;
  std::string listError;
  for (const auto& g : groups) {
    const std::string set = sanitize(g);
    const RunResult r = nftAddUser(set, ip, deadline);
    if (!r.error) {
      // Two groups may share a set: it is taken back once.
      if (std::find(added.begin(), added.end(), set) == added.end()) added.push_back(set);
      continue;
    }
    // A group that no rule names has no set; only the listing tells that
    // apart from a set that refused the address. Unlisted, it may exist.
    if (!existing && listError.empty()) existing = userGroupSets(deadline, &listError);
    if (existing && !existing->contains(set)) continue;
    failed.push_back({set, failureText(r)});
  }
  if (failed.empty()) return failed;
  // A timed-out addition used up the time: the undo gets a moment of its own.
  const Deadline undo = std::max(deadline, std::chrono::steady_clock::now() + kUndoRoom);
  for (const auto& set : added) {
    const RunResult r = nftUntil(undo, elementArgs("delete", set, ip));
    if (r.error) failed.push_back({set, "taking back the addition: " + failureText(r)});
  }
  return failed;
}

std::vector<SetFailure> removeFromUserSets(const std::string& ip, Deadline deadline) {
  std::vector<SetFailure> failed;
  if (!setsHold(ip)) return failed;
  std::string why;
  const auto sets = userGroupSets(deadline, &why);
  if (!sets) return {{"", why}};
  for (const auto& set : *sets) {
    const RunResult r = nftUntil(deadline, elementArgs("delete", set, ip));
    if (!r.error) continue;
    // Most sets never held this address: their delete fails harmlessly.
    const auto holds = setHolds(set, ip, deadline);
    if (holds && !*holds) continue;
    failed.push_back({set, holds ? failureText(r) : failureText(r) + "; the set could not be listed"});
  }
  return failed;
}

}  // namespace zyt::agent
