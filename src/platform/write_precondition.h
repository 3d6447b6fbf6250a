#pragma once
// Concurrent editors of one list: a reader is given the tag of the stored
// state it read, and a replacement sent with that tag is written only while
// the stored state still carries it. The request sets the condition for its
// own thread; each store checks it under the lock that serialises its
// writers, right before it writes, so that nothing can come between the
// check and the write.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt {

// Reads the stored state a whole-list replacement replaces, as one text.
using StoredState = std::function<Error(std::string& state)>;

// The tag of a state: a quoted strong entity tag.
std::string stateTag(std::string_view state);

// For the calling thread while it is in scope: the next write of a store is
// made only when `state` still gives one of the tags of `expected` (an
// If-Match value: tags separated by commas, "*" for any).
class WritePrecondition {
 public:
  WritePrecondition(std::string_view expected, StoredState state);
  ~WritePrecondition();
  WritePrecondition(const WritePrecondition&) = delete;
  WritePrecondition& operator=(const WritePrecondition&) = delete;
  // A store refused to write because the state had changed.
  bool failed() const { return failed_; }

 private:
  friend bool writePreconditionHolds();
  std::vector<std::string> tags_;
  bool any_ = false;
  StoredState state_;
  bool checked_ = false;
  bool failed_ = false;
  WritePrecondition* outer_;
};

// Called by a store under its writers' lock before it writes: false when
// the calling thread's condition no longer holds, and then the store writes
// nothing. The first check that holds settles it for the rest of the request.
bool writePreconditionHolds();

inline constexpr std::string_view kStateChanged =
    "the list was changed since it was read; read it again and retry";

}  // namespace zyt
