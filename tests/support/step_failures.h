#pragma once
// The calls an action made to its tools, as the rows of a table that fails
// them one at a time, and the judgement of the reply each failure gets: a
// reply that says the action succeeded names the failed call in a
// "warnings" entry; any other reply says it failed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.h"
#include "support/stand_ins.h"

namespace zyt::test {

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::string text() const;  // "systemctl restart suricata"
};

// Each distinct call `stands` recorded of `programs`, once, in the order of
// `programs` and then of the calls.
std::vector<ToolCall> recordedCalls(const StandIns& stands, const std::vector<std::string>& programs);

// Runs `action` with silent, succeeding stand-ins of `programs` first on
// PATH: the rows of the table, as recordedCalls gives them.
std::vector<ToolCall> callsOf(const std::vector<std::string>& programs, const std::function<void()>& action);
// `stands` as silent, succeeding stand-ins of `programs` but for `failed`,
// which exits 1 with `out` on stderr; first on PATH.
void failOnly(StandIns& stands, const std::vector<std::string>& programs, const ToolCall& failed,
              std::string_view out = "boom\n");

// A "warnings" (or "apply_warnings") entry anywhere in `reply` whose step
// names the call, each word of the step being the program or one of the
// arguments; or a step's own "..._error" field (the results that had them
// before warnings).
bool warnsOf(const json::Value& reply, const ToolCall& failed);
// A non-empty "error" or "apply_error" anywhere in `reply`, or "ok": false.
bool reportsFailure(const json::Value& reply);
// The judgement above, as a failure message; empty when the reply owns up.
std::string judgeReply(const json::Value& reply, bool claimsSuccess, const ToolCall& failed);

}  // namespace zyt::test
