#pragma once
// The configuration file "/etc/zyt/config.json": one JSON object whose top-
// level keys belong to different features. A writer replaces only its own key
// and writes the whole document back through "/etc/zyt/config.json.tmp" and a
// rename; the other keys survive with their content. Every read-modify-write
// of it is one update cycle under one process-wide lock.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/failure_kind.h"
#include "platform/json.h"
#include "platform/write_precondition.h"

namespace zyt::config {

constexpr const char* kConfigPath = "/etc/zyt/config.json";

// The most the file may hold. A policy of 50,000 rules over 200 address lists
// of 1,000 entries takes about 30 MiB; above this bound the file is refused
// from its size, never read, and a save that would pass it is refused.
inline constexpr uint64_t kMaxConfigBytes = uint64_t{64} << 20;
// The refusal of a configuration of `bytes`, none within the bound.
Error sizeRefusal(uint64_t bytes);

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

// The members `members` of the key `section` as the file holds them now,
// without building the rest: `doc` is the document with every other key and
// every other member of `section` left out (each spelling the decoder would
// match kept, in file order), for a reader that needs a small part of a large
// section. The errors are readDocument's for the same file.
Error readMembers(std::string_view section, const std::vector<std::string_view>& members,
                  json::Value& doc);

// The key `key` alone, whole, as the file holds it now, without building the
// other keys: `doc` is the document with every other key left out (each
// spelling the decoder would match kept). Inside a SharedRead it comes from
// the shared read. The errors are readDocument's for the same file.
Error readKey(std::string_view key, json::Value& doc);

// A document as the code that wrote the file read it.
class ReplacedDocument {
 public:
  virtual ~ReplacedDocument() = default;
  // The whole value.
  virtual std::shared_ptr<const json::Value> whole() const = 0;
  // What parseWholePicking with `levels` gives of it.
  virtual void picked(std::span<const json::KeyFilter> levels, json::Value& out) const = 0;
};

// The file as this process has just replaced it by other means than a
// section's writer (a restore's file set), `doc` the text it wrote as it
// read it: while `doc` lives, the readers of that version of the file, whole
// or by key, take it from there instead of reading the file again. The
// caller holds writeMutex() from the replacement on, so that version is its
// own.
void shareReplacedDocument(std::weak_ptr<const ReplacedDocument> doc);

// While one is in scope on this thread, the file's readers there share one
// read of it, until this process writes the file: a page and the tag of the
// state it shows come from the same read, and the file is parsed once.
// Writers and update cycles always read the file itself.
class SharedRead {
 public:
  SharedRead();
  ~SharedRead();
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;
};

// The stored state of `members` of the key `section` (the whole key when
// none are named), for the tag of a list that a request replaces whole.
StoredState membersState(std::string section, std::vector<std::string> members = {});

// The document as writeSection lays it out, for writers that replace several
// keys of one generic document.
std::string encodeDocument(const json::Value& doc, std::string_view section,
                           const std::function<void(json::Writer&)>& writeSection);

// The file's text and its parse, for a writer that keeps the text itself (the
// migration's backup): `use` gets the text, the parse error if any, and the
// document. The error is the reading's, else what `use` returns.
Error readDocumentText(
    const std::function<Error(const std::string& text, const Error& parseErr,
                              const json::Value& doc)>& use);
// Replaces the whole file with `text`, a document laid out as encodeDocument
// lays it out. The caller holds writeMutex().
Error replaceDocument(const std::string& text, mode_t mode = 0640);

// Start-up reads the file once: while the hold is taken, every reader and
// writer of every section works on one read and parse of the file (each gets
// the errors the file as it stood would give), and the release writes the
// result back once, only when a writer changed it. What the release frees is
// everything the hold decoded.
void holdDocument();
// Ends the hold; the error of its one write, when there was one to make.
Error releaseDocument();
// Writes taken in by the hold so far: a step that raised it changed the file.
uint64_t heldWrites();
// Work that must follow the section just written onto disk (a daemon file made
// from it): at once without a hold, after the hold's write otherwise, and
// never when that write fails.
void afterWrite(std::function<void()> fn);

// The file's identity, size and change time, and the count of this process's
// own writes of it (which change time alone, ticking coarsely, can miss): a
// poller that keeps what it needs reads the file again only when this moves.
// Absent when the file is missing.
struct FileStamp {
  std::string path;  // under the root of the moment
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t ownWrites = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> fileStamp();

// What the change function of an update cycle decides.
struct Outcome {
  enum Kind { Write, Unchanged, Refused } kind = Write;
  FailureKind failure = FailureKind::Invalid;  // Refused only: what kind of refusal
  std::string message;                         // and its text
};
inline Outcome write() { return {}; }
// Nothing to do: the file is left as it is.
inline Outcome unchanged() { return {Outcome::Unchanged, FailureKind::Invalid, {}}; }
// The request is refused; nothing is written.
inline Outcome refuse(FailureKind failure, std::string message) {
  return {Outcome::Refused, failure, std::move(message)};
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
// The document with the key `section` alone, the rest of the file scanned and
// not built, handed to `use`; inside a hold or a shared read, their document.
// The errors are readDocument's for the same file.
Error readKeyAlone(std::string_view section, const std::function<void(const json::Value& doc)>& use);

// readMembers, handing the document to `decode`: its error, else readMembers'.
Error decodeMembers(std::string_view section, const std::vector<std::string_view>& members,
                    const std::function<Error(const json::Value& doc)>& decode);

// The reads of an update cycle: never from a shared read.
class FreshRead {
 public:
  FreshRead();
  ~FreshRead();
  FreshRead(const FreshRead&) = delete;
  FreshRead& operator=(const FreshRead&) = delete;
};

class CycleScope {
 public:
  CycleScope();
  ~CycleScope();
  CycleScope(const CycleScope&) = delete;
  CycleScope& operator=(const CycleScope&) = delete;

 private:
  bool outer_;
};

bool holding();

// A section's value as the hold keeps it, decoded once.
struct HeldValue {
  const std::type_info* type = nullptr;
  std::shared_ptr<void> value;
  Error decodeErr;
  // Set while the value is newer than the held document.
  std::function<void(json::Writer&, const void* value)> encode;
};
using HeldDecode = std::function<HeldValue(const json::Value& doc)>;
// Without a hold: nullopt. Otherwise the file's error, or none with `out`
// the held value of `key` (made by `decode` from the held document when the
// hold has none of this type). A held value is changed in place only while
// no reader holds it, so a reader copies it without keeping others waiting.
std::optional<Error> heldValue(const std::string& key, const std::type_info& type,
                               const HeldDecode& decode, HeldValue& out);
// The same, with `use` given the held value under the hold's lock (for a
// quick look that copies only what it needs).
std::optional<Error> withHeldValue(const std::string& key, const std::type_info& type,
                                   const HeldDecode& decode,
                                   const std::function<void(const HeldValue&)>& use);
// Without a hold: nullopt. Otherwise the error writeSection would give, or
// none when `v` became the held value of `key`.
std::optional<Error> storeHeldValue(const std::string& key, HeldValue v, mode_t mode);
// Without a hold: nullopt. Otherwise the file's error, or none once `change`
// had the held value of `key` to change in place (a copy made by `copy` when
// a reader still holds it); when it answers true, the value is newer than
// the held document, encoded by `encode`.
std::optional<Error> changeHeldValue(
    const std::string& key, const std::type_info& type, const HeldDecode& decode,
    const std::function<std::shared_ptr<void>(const void*)>& copy,
    const std::function<bool(void* value, const Error& decodeErr)>& change,
    std::function<void(json::Writer&, const void*)> encode, mode_t mode);
// Notes a lenient read's failure in the thread's StrictReads, if any.
void noteUnreadable(const Error& err);
}  // namespace detail

// While one lives on a thread, a section read there that falls back to its
// defaults because the file or the stored value cannot be read (read(),
// view()) notes the first such error here (a missing file is none: nothing is
// stored, so the defaults are what there is): a road that builds the policy or a
// page from what it read refuses with it instead of passing the defaults off
// as stored. Scopes nest: the innermost one takes the reads made while it
// lives.
class StrictReads {
 public:
  StrictReads();
  ~StrictReads();
  StrictReads(const StrictReads&) = delete;
  StrictReads& operator=(const StrictReads&) = delete;
  const Error& error() const { return error_; }

 private:
  friend void detail::noteUnreadable(const Error& err);
  StrictReads* outer_;
  Error error_;
};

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
  detail::FreshRead fresh;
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
    // A small key beside large ones (the firewall's): its reads build it
    // alone, without a snapshot of the whole file to share.
    bool readAlone = false;
  };

  explicit Section(Hooks hooks) : h_(std::move(hooks)) {}

  const std::string& key() const { return h_.key; }

  T read() const {
    T v;
    if (Error err = readStrict(v)) detail::noteUnreadable(err);
    return v;
  }

  // On failure `out` holds the defaults.
  Error readStrict(T& out) const {
    Error decodeErr;
    Error err = load(out, decodeErr);
    if (!err && decodeErr) err = undecodable(decodeErr);
    if (err) out = h_.defaults();
    return err;
  }

  // `use` sees what read() gives, without a copy of it under the hold:
  // for a reader that needs a part of a large value.
  void view(const std::function<void(const T&)>& use) const {
    if (detail::holding()) {
      bool seen = false;
      auto held = detail::withHeldValue(h_.key, typeid(T), heldDecoder(),
                                        [&](const detail::HeldValue& v) {
                                          if (v.decodeErr) {
                                            detail::noteUnreadable(undecodable(v.decodeErr));
                                            return;
                                          }
                                          use(*static_cast<const T*>(v.value.get()));
                                          seen = true;
                                        });
      if (held) {
        if (*held) detail::noteUnreadable(*held);
        if (!seen) use(h_.defaults());
        return;
      }
    }
    use(read());
  }

  // `use` sees the value decoded from `members` of the key alone, the others
  // at their defaults, as the file holds them now; the rest of the file is
  // scanned, not built. For a loop that acts on a small part of a large
  // value. The defaults when the file or those members cannot be read.
  void viewMembers(const std::vector<std::string_view>& members,
                   const std::function<void(const T&)>& use) const {
    if (detail::holding()) return view(use);
    T v = h_.defaults();
    if (detail::decodeMembers(h_.key, members,
                              [&](const json::Value& doc) { return decodeValue(doc, v); })) {
      v = h_.defaults();
    }
    use(v);
  }

  Error write(const T& value) const {
    if (detail::holding()) {
      detail::HeldValue v{&typeid(T), std::make_shared<T>(value), {}, heldEncoder()};
      if (auto err = detail::storeHeldValue(h_.key, std::move(v), h_.mode)) return *err;
    }
    return writeSection(
        h_.key, [&](json::Writer& w) { encodeValue(w, value); }, h_.mode);
  }

  // Under the hold (start-up), `change` works on the held value itself: a
  // change that answers unchanged() or refuse() must leave it as it found
  // it, and `written` stays empty (the one write comes at the release).
  UpdateResult<T> update(const std::function<Outcome(T&)>& change) const {
    if (detail::holding()) {
      UpdateResult<T> r;
      std::unique_lock lk(writeMutex());
      auto held = detail::changeHeldValue(
          h_.key, typeid(T), heldDecoder(),
          [](const void* v) -> std::shared_ptr<void> {
            return std::make_shared<T>(*static_cast<const T*>(v));
          },
          [&](void* v, const Error& decodeErr) {
            if (decodeErr) {
              r.error = undecodable(decodeErr);
              return false;
            }
            detail::CycleScope scope;
            r.outcome = change(*static_cast<T*>(v));
            return r.outcome.kind == Outcome::Write;
          },
          heldEncoder(), h_.mode);
      if (held) {
        if (*held) r.error = *held;
        return r;
      }
    }  // released in between: the file itself
    return config::update<T>([this](T& out) { return readStrict(out); },
                             [this](const T& v) { return write(v); }, change);
  }

 private:
  Error decodeValue(const json::Value& doc, T& out) const {
    return h_.decode ? h_.decode(doc, out) : json::decodeField(doc, "configFile", h_.key, out);
  }

  void encodeValue(json::Writer& w, const T& value) const {
    if (h_.encode) {
      h_.encode(w, value);
    } else {
      json::encodeTo(w, value);
    }
  }

  Error undecodable(const Error& decodeErr) const {
    return h_.undecodable ? h_.undecodable(decodeErr)
                          : wrapError("the stored " + h_.key + " section cannot be read", decodeErr);
  }

  detail::HeldDecode heldDecoder() const {
    return [this](const json::Value& doc) {
      auto value = std::make_shared<T>(h_.defaults());
      Error err = decodeValue(doc, *value);
      return detail::HeldValue{&typeid(T), std::move(value), std::move(err), {}};
    };
  }

  std::function<void(json::Writer&, const void*)> heldEncoder() const {
    return [this](json::Writer& w, const void* v) { encodeValue(w, *static_cast<const T*>(v)); };
  }

  // The error of reading the file; `decodeErr` when its key did not decode.
  Error load(T& out, Error& decodeErr) const {
    out = h_.defaults();
    if (detail::holding()) {
      detail::HeldValue v;
      if (auto held = detail::heldValue(h_.key, typeid(T), heldDecoder(), v)) {
        if (!*held) {
          out = *static_cast<const T*>(v.value.get());
          decodeErr = v.decodeErr;
        }
        return *held;
      }
    }
    const auto decode = [&](const json::Value& doc) { decodeErr = decodeValue(doc, out); };
    return h_.readAlone ? detail::readKeyAlone(h_.key, decode) : readDocument(decode);
  }

  Hooks h_;
};

}  // namespace zyt::config
