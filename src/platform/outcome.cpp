#include "platform/outcome.h"

#include "platform/json_codec.h"
#include "platform/json_value.h"
#include "platform/process.h"
#include "platform/text.h"

namespace zyt {

std::string StepFailure::text() const {
  std::string t = step + ": " + error;
  if (!output.empty()) t += ": " + output;
  return t;
}

std::string runOutput(const RunResult& r) {
  // Combined runs hold both streams in `out`, the others in `both`.
  const std::string& raw = r.both.empty() ? r.out : r.both;
  return std::string(text::trimSpace(raw));
}

bool Steps::check(std::string_view step, const Error& err, std::string_view output) {
  if (!err) return true;
  failed_.push_back({std::string(step), err.message(), std::string(text::trimSpace(output))});
  return false;
}

bool Steps::check(std::string_view step, const RunResult& r) {
  if (!r.error) return true;
  failed_.push_back({std::string(step), r.error.message(), runOutput(r)});
  return false;
}

Error Steps::error() const {
  if (failed_.empty()) return {};
  std::string t;
  for (const StepFailure& f : failed_) {
    if (!t.empty()) t += "; ";
    t += f.text();
  }
  return Error(std::move(t));
}

json::Slice<StepFailure> Steps::warnings() const {
  if (failed_.empty()) return {};
  return json::Slice<StepFailure>(failed_);
}

void Steps::prependTo(json::Slice<StepFailure>& later) const {
  if (failed_.empty()) return;
  later.insert(later.begin(), failed_.begin(), failed_.end());
}

json::Value Steps::warningsValue() const {
  json::Value list = json::Value::array();
  for (const StepFailure& f : failed_) {
    json::Value w = {{"step", f.step}, {"error", f.error}};
    if (!f.output.empty()) w["output"] = f.output;
    list.push_back(std::move(w));
  }
  return list;
}

json::Slice<StepFailure> namedFailures(std::initializer_list<NamedError> named, json::Slice<StepFailure> later) {
  Steps steps;
  for (const NamedError& n : named) {
    if (n.error) steps.add({std::string(n.step), *n.error, ""});
  }
  steps.prependTo(later);
  return later;
}

}  // namespace zyt

ZYT_JSON_INSTANTIATE(zyt::StepFailure);
