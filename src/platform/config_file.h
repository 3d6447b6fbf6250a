#pragma once
// The configuration file "/etc/zyt/config.json": one JSON object whose top-
// level keys belong to different features. A writer replaces only its own key
// and writes the whole document back through "/etc/zyt/config.json.tmp" and a
// rename; the other keys survive with their content. Every read-modify-write
// of it is one update cycle under one process-wide lock.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::config {

constexpr const char* kConfigPath = "/etc/zyt/config.json";

// Serialises every read-modify-write of the file, across sections. Held only
// for the cycle itself: never during downloads, name resolution or an apply.
std::mutex& writeMutex();

// The whole file as a generic value; the error is the failing step's own
// ("open /etc/zyt/config.json: ...", or the JSON error).
Error readDocument(json::Value& doc);

// Replaces the key `section` of the document with what `writeSection` writes
// and saves the file indented by two blanks, with `mode` (never more readable
// than the file already was). Keys of the other sections come out in byte
// order, their numbers as double-precision values. Fails, creating nothing,
// when the file is missing or not a JSON object. The caller holds writeMutex().
Error writeSection(std::string_view section, const std::function<void(json::Writer&)>& writeSection,
                   mode_t mode = 0640);

// The document as writeSection lays it out, for writers that replace several
// keys of one generic document.
std::string encodeDocument(const json::Value& doc, std::string_view section,
                           const std::function<void(json::Writer&)>& writeSection);

// What the change function of an update cycle decides.
struct Outcome {
  enum Kind { Write, Unchanged, Refused } kind = Write;
  int status = 0;       // Refused only: the reply's status
  std::string message;  // and its text
};
inline Outcome write() { return {}; }
// Nothing to do: the file is left as it is.
inline Outcome unchanged() { return {Outcome::Unchanged, 0, {}}; }
// The request is refused; nothing is written.
inline Outcome refuse(int status, std::string message) {
  return {Outcome::Refused, status, std::move(message)};
}

template <class Section>
struct UpdateResult {
  Outcome outcome;  // what the change decided (Write when it never ran)
  Error error;      // reading or writing the file failed
  Section written;  // the section as written, when it was
  bool wrote() const { return !error && outcome.kind == Outcome::Write; }
};

// Whether the calling thread is inside the change function of an update cycle.
bool insideUpdateCycle();
// Called before work that may wait on the network or a child program: inside
// an update cycle it would hold every writer of the file. Logs the offence;
// in strict mode (tests: ZYT_TEST_STRICT_CYCLE=1 or the setter) it aborts.
void assertOutsideUpdateCycle(std::string_view what);
void setStrictUpdateCycleForTest(bool strict);

namespace detail {
class CycleScope {
 public:
  CycleScope();
  ~CycleScope();
  CycleScope(const CycleScope&) = delete;
  CycleScope& operator=(const CycleScope&) = delete;

 private:
  bool outer_;
};
}  // namespace detail

// One read-modify-write of a section under writeMutex(): `read` gives the
// section as stored (failing when it cannot, so a section that cannot be read
// is never replaced), `change` decides, `write` stores it when the outcome is
// Write.
template <class Section>
UpdateResult<Section> update(const std::function<Error(Section&)>& read,
                             const std::function<Error(const Section&)>& write,
                             const std::function<Outcome(Section&)>& change) {
  UpdateResult<Section> r;
  std::lock_guard lk(writeMutex());
  Section s{};
  if ((r.error = read(s))) return r;
  {
    detail::CycleScope scope;
    r.outcome = change(s);
  }
  if (r.outcome.kind != Outcome::Write) return r;
  if ((r.error = write(s))) return r;
  r.written = std::move(s);
  return r;
}

}  // namespace zyt::config
