#pragma once
// What the steps of an action came to, for the reply that reports it: a
// reply says success only when no step it needed failed, and names every
// failed step it went on past in a "warnings" list.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt {

struct RunResult;

// One step that failed: the command line or file it was, why it failed and
// what the tool printed (trimmed; empty when it printed nothing).
struct StepFailure {
  std::string step;
  std::string error;
  std::string output;

  // "step: error: output", without the output when there is none.
  std::string text() const;

  static constexpr std::string_view jsonName = "stepFailure";
  static constexpr auto jsonFields() {
    using json::field;
    return json::Fields{field("step", &StepFailure::step), field("error", &StepFailure::error),
                        field("output", &StepFailure::output, json::kOmitEmpty)};
  }
};

class Steps {
 public:
  // Records how a step ended; true when it succeeded.
  bool check(std::string_view step, const Error& err, std::string_view output = {});
  // A tool's run: its failure and both its output streams.
  bool check(std::string_view step, const RunResult& r);
  void add(StepFailure f) { failed_.push_back(std::move(f)); }

  bool ok() const { return failed_.empty(); }
  const std::vector<StepFailure>& failed() const { return failed_; }
  // Every failure in order, "; " between them; empty when all succeeded.
  Error error() const;
  // The failures for a reply's "warnings" (an empty list is left out).
  json::Slice<StepFailure> warnings() const;
  // Puts these failures in front of a list of later ones.
  void prependTo(json::Slice<StepFailure>& later) const;
  // The same for a reply built as a generic value ("platform/json_value.h").
  json::Value warningsValue() const;

 private:
  std::vector<StepFailure> failed_;
};

// A result's error field under the step it names; one left unset (empty,
// or no value) is no failure.
struct NamedError {
  NamedError(std::string_view s, const std::string& e) : step(s), error(e.empty() ? nullptr : &e) {}
  NamedError(std::string_view s, const std::optional<std::string>& e) : step(s), error(e ? &*e : nullptr) {}
  std::string_view step;
  const std::string* error;
};

// The set fields of `named`, in order, in front of a result's `later` warnings.
json::Slice<StepFailure> namedFailures(std::initializer_list<NamedError> named, json::Slice<StepFailure> later);

// The output a failed run explains itself with, trimmed.
std::string runOutput(const RunResult& r);

}  // namespace zyt

ZYT_JSON_EXTERN(zyt::StepFailure);
