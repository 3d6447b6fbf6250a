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
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/write_precondition.h"

namespace zyt::config {

constexpr const char* kConfigPath = "/etc/zyt/config.json";

// Serialises every read-modify-write of the file, across sections. Held only
// for the cycle itself: never during downloads, name resolution or an apply.
std::mutex& writeMutex();

// The whole file as a generic value; the error is the failing step's own
// ("open /etc/zyt/config.json: ...", or the JSON error).
Error readDocument(json::Value& doc);
// The same, handing the document to `use` (for units that only pass it on).
Error readDocument(const std::function<void(const json::Value& doc)>& use);

// Replaces the key `section` of the document with what `writeSection` writes
// and saves the file indented by two blanks, with `mode` (never more readable
// than the file already was). Keys of the other sections come out in byte
// order, their numbers as double-precision values. Fails, creating nothing,
// when the file is missing or not a JSON object, or when the request's
// write precondition no longer holds. The caller holds writeMutex().
Error writeSection(std::string_view section, const std::function<void(json::Writer&)>& writeSection,
                   mode_t mode = 0640);

// The stored state of `members` of the key `section` (the whole key when
// none are named), for the tag of a list that a request replaces whole.
StoredState membersState(std::string section, std::vector<std::string> members = {});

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

// One top-level key of the file, typed. Make one instance per key and read
// and write the key only through it:
//   read()          the readers' view: the defaults when the file or the
//                   stored value cannot be read;
//   readStrict(out) the writers' view: an error then, so that a value that
//                   cannot be read is never replaced by the defaults;
//   update(change)  one update cycle (see update above) over the key;
//   write(value)    replaces the key; the caller holds writeMutex().
template <class T>
class Section {
 public:
  struct Hooks {
    std::string key;         // the top-level key, e.g. "firewall"
    std::function<T()> defaults;
    // Fills `out` (holding the defaults) from the whole document and returns
    // the decoding error, if any. Unset: the key's value decoded over the
    // defaults, as the field `key` of a record "configFile".
    std::function<Error(const json::Value& doc, T& out)> decode{};
    // Writes the key's value. Unset: the record layer's encoding.
    std::function<void(json::Writer&, const T&)> encode{};
    // The strict read's error for a stored value that does not decode.
    // Unset: "the stored <key> section cannot be read: <error>".
    std::function<Error(const Error& decodeErr)> undecodable{};
    mode_t mode = 0640;
  };

  explicit Section(Hooks hooks) : h_(std::move(hooks)) {}

  const std::string& key() const { return h_.key; }

  T read() const {
    T v;
    Error decodeErr;
    if (load(v, decodeErr) || decodeErr) return h_.defaults();
    return v;
  }

  // On failure `out` holds the defaults.
  Error readStrict(T& out) const {
    Error decodeErr;
    Error err = load(out, decodeErr);
    if (!err && decodeErr) {
      err = h_.undecodable ? h_.undecodable(decodeErr)
                           : wrapError("the stored " + h_.key + " section cannot be read", decodeErr);
    }
    if (err) out = h_.defaults();
    return err;
  }

  Error write(const T& value) const {
    return writeSection(
        h_.key,
        [&](json::Writer& w) {
          if (h_.encode) {
            h_.encode(w, value);
          } else {
            json::encodeTo(w, value);
          }
        },
        h_.mode);
  }

  UpdateResult<T> update(const std::function<Outcome(T&)>& change) const {
    return config::update<T>([this](T& out) { return readStrict(out); },
                             [this](const T& v) { return write(v); }, change);
  }

 private:
  // The error of reading the file; `decodeErr` when its key did not decode.
  Error load(T& out, Error& decodeErr) const {
    out = h_.defaults();
    return readDocument([&](const json::Value& doc) {
      decodeErr = h_.decode ? h_.decode(doc, out) : json::decodeField(doc, "configFile", h_.key, out);
    });
  }

  Hooks h_;
};

}  // namespace zyt::config
