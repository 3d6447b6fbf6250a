#include "support/step_failures.h"

#include <algorithm>

namespace zyt::test {

namespace {

// Calls `visit` on every object in `v`, `v` included.
template <class Visit>
void eachObject(const json::Value& v, const Visit& visit) {
  if (v.is_object()) {
    visit(v);
    for (const auto& [key, member] : v.items()) eachObject(member, visit);
  } else if (v.is_array()) {
    for (const auto& item : v) eachObject(item, visit);
  }
}

}  // namespace

std::string ToolCall::text() const {
  std::string t = program;
  for (const std::string& a : args) t += " " + a;
  return t;
}

std::vector<ToolCall> recordedCalls(const StandIns& stands, const std::vector<std::string>& programs) {
  std::vector<ToolCall> out;
  for (const std::string& p : programs) {
    for (auto& args : stands.calls(p)) {
      ToolCall c{p, std::move(args)};
      const bool seen = std::any_of(out.begin(), out.end(), [&](const ToolCall& o) {
        return o.program == c.program && o.args == c.args;
      });
      if (!seen) out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<ToolCall> callsOf(const std::vector<std::string>& programs, const std::function<void()>& action) {
  StandIns ok;
  for (const std::string& p : programs) ok.add(p, "");
  ok.prependToPath();
  action();
  return recordedCalls(ok, programs);
}

void failOnly(StandIns& stands, const std::vector<std::string>& programs, const ToolCall& failed,
              std::string_view out) {
  for (const std::string& p : programs) stands.add(p, "");
  stands.failOn(failed.program, failed.args, out);
  stands.prependToPath();
}

bool warnsOf(const json::Value& reply, const ToolCall& failed) {
  std::vector<std::string> words = failed.args;
  words.push_back(failed.program);
  // Every word of the step is one of the call's: "systemctl enable x" names
  // that call, "suricata-update" the downloader's.
  const auto names = [&](const std::string& step) {
    if (step.empty()) return false;
    size_t at = 0;
    while (at < step.size()) {
      const size_t end = std::min(step.find(' ', at), step.size());
      if (std::find(words.begin(), words.end(), step.substr(at, end - at)) == words.end()) return false;
      at = end + 1;
    }
    return true;
  };
  bool found = false;
  eachObject(reply, [&](const json::Value& o) {
    // A step's own field ("dns_error", "enable_error"): the shape some
    // results had before warnings, kept for their callers.
    for (const auto& [key, v] : o.items()) {
      if (key.ends_with("_error") && key != "apply_error" && v.is_string() && !v.get<std::string>().empty()) {
        found = true;
      }
      // "warnings", or a status page's "apply_warnings".
      if (!key.ends_with("warnings") || !v.is_array()) continue;
      for (const auto& w : v) {
        if (w.is_object() && names(w.value("step", ""))) found = true;
      }
    }
  });
  return found;
}

bool reportsFailure(const json::Value& reply) {
  bool found = false;
  eachObject(reply, [&](const json::Value& o) {
    for (const char* key : {"error", "apply_error"}) {
      const auto it = o.find(key);
      if (it != o.end() && it->is_string() && !it->get<std::string>().empty()) found = true;
    }
    if (const auto ok = o.find("ok"); ok != o.end() && *ok == false) found = true;
  });
  return found;
}

std::string judgeReply(const json::Value& reply, bool claimsSuccess, const ToolCall& failed) {
  if (claimsSuccess && !warnsOf(reply, failed)) {
    return "claims success without naming the failed " + failed.text() + ": " + reply.dump();
  }
  if (!claimsSuccess && !reportsFailure(reply)) {
    return "neither succeeds nor says why: " + reply.dump();
  }
  return "";
}

}  // namespace zyt::test
