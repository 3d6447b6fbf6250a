#include "platform/write_precondition.h"

#include "platform/sha256.h"
#include "platform/text.h"

namespace zyt {

namespace {
thread_local WritePrecondition* current = nullptr;
}  // namespace

std::string stateTag(std::string_view state) {
  return "\"" + sha256sum(state).substr(0, 32) + "\"";
}

WritePrecondition::WritePrecondition(std::string_view expected, StoredState state)
    : state_(std::move(state)), outer_(current) {
  for (const std::string& t : text::split(expected, ",")) {
    const std::string_view tag = text::trimSpace(t);
    if (tag == "*") any_ = true;
    if (!tag.empty()) tags_.emplace_back(tag);
  }
  current = this;
}

WritePrecondition::~WritePrecondition() { current = outer_; }

bool writePreconditionHolds() {
  WritePrecondition* p = current;
  if (p == nullptr || p->checked_) return !(p && p->failed_);
  p->checked_ = true;
  std::string state;
  // A state that cannot be read matches no tag.
  const bool read = !p->state_(state);
  bool holds = read && p->any_;
  if (read && !holds) {
    const std::string tag = stateTag(state);
    for (const std::string& t : p->tags_) holds = holds || t == tag;
  }
  p->failed_ = !holds;
  return holds;
}

}  // namespace zyt
