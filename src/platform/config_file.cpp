#include "platform/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/written_files.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/mapped_file.h"
#include "platform/root.h"
#include "platform/test_switch.h"
#include "platform/write_precondition.h"

namespace zyt::config {

namespace {

thread_local bool inCycle = false;
TestSwitch strictCycle("ZYT_TEST_STRICT_CYCLE");

// The start-up hold (holdDocument). `text` is the file as it would stand,
// valid while no held value is newer than `doc`.
struct Hold {
  std::recursive_mutex mu;
  std::atomic<bool> active{false};
  Error readErr;
  Error parseErr;
  std::string text;
  json::Value doc;
  bool textCurrent = true;
  std::map<std::string, detail::HeldValue, std::less<>> values;
  bool changed = false;
  mode_t mode = 0640;
  uint64_t writes = 0;
  std::vector<std::function<void()>> after;
};

std::atomic<uint64_t> ownWrites{0};

std::string mib(uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
}

// Every read of the file goes through here: a file above the bound is
// refused from its size alone, never read.
Error oversizeOnDisk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) <= kMaxConfigBytes) {
    return {};
  }
  return Error(fmt::format("{} is {}, more than the {} a configuration may hold; it was not read",
                           kConfigPath, mib(static_cast<uint64_t>(st.st_size)),
                           mib(kMaxConfigBytes)));
}

Error readConfigText(std::string& text) {
  const std::string path = sysPath(kConfigPath);
  if (Error err = oversizeOnDisk(path)) return err;
  return readFile(path, text);
}

[[maybe_unused]] const WrittenFile& kConfigFile = declareWrittenFile(kConfigPath, 0640);

// Every replacement of the file goes through here.
Error replaceConfig(const std::string& text, mode_t mode) {
  if (Error err = sizeRefusal(text.size())) return err;
  const std::string path = sysPath(kConfigPath);
  Error err = replaceFile(path, text,
                          ReplaceOptions{.mode = mode, .tmpPath = path + ".tmp", .keepStricterMode = true});
  ++ownWrites;
  return err;
}

Hold& hold() {
  static auto& h = *new Hold;
  return h;
}

Error notAnObject(const json::Value& doc) {
  return Error("json: cannot unmarshal " + std::string(doc.is_array() ? "array" : "value") +
               " into Go value of type map[string]interface {}");
}

// The error a writer of the file meets before it writes anything.
Error heldWriteError(const Hold& h) {
  if (h.readErr) return h.readErr;
  if (h.parseErr) return h.parseErr;
  if (!h.doc.is_object()) return notAnObject(h.doc);
  return {};
}

std::string encodeDocumentWith(
    const json::Value& doc,
    const std::map<std::string_view, const std::function<void(json::Writer&)>*>& sections) {
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& [k, write] : sections) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  for (const auto& k : keys) {
    w.key(k);
    if (const auto it = sections.find(k); it != sections.end()) {
      (*it->second)(w);
    } else {
      // A key the file repeats: its last value, as the decoders take it.
      json::Value v;
      for (const auto& [name, member] : doc.items()) {
        if (name == k) v = member;
      }
      // What no feature models is carried as a generic value holds it.
      json::numbersToFloat(v);
      json::writeValue(w, v);
    }
  }
  w.endObject();
  return out;
}

// The held document as the file would hold it after every held write.
std::string heldText(const Hold& h) {
  if (h.textCurrent) return h.text;
  std::vector<std::function<void(json::Writer&)>> writers;
  writers.reserve(h.values.size());
  std::map<std::string_view, const std::function<void(json::Writer&)>*> sections;
  for (const auto& [k, v] : h.values) {
    if (!v.encode) continue;
    writers.emplace_back([&v = v](json::Writer& w) { v.encode(w, v.value.get()); });
    sections.emplace(k, &writers.back());
  }
  return encodeDocumentWith(h.doc, sections);
}

// Takes `text` as the file: what a later reader decodes comes from it, as a
// reader of the file would.
void takeHeldText(Hold& h, std::string text) {
  json::Value doc;
  (void)json::parseWhole(text, doc);  // laid out by this unit: it parses
  h.doc = std::move(doc);
  h.text = std::move(text);
  h.textCurrent = true;
  h.values.clear();
}

// Brings the held document up to the held writes, for a generic reader. The
// held values stay: the document now holds what they hold.
void catchUp(Hold& h) {
  if (h.textCurrent) return;
  h.text = heldText(h);
  json::Value doc;
  (void)json::parseWhole(h.text, doc);
  h.doc = std::move(doc);
  h.textCurrent = true;
  for (auto& [k, v] : h.values) v.encode = nullptr;
}

// A write of `key` passes every other section through as a generic value, as
// a writer of the file does: a section written before it keeps its content
// but no longer its own key order.
void settleOthers(Hold& h, std::string_view key) {
  for (auto& [k, v] : h.values) {
    if (k == key || !v.encode) continue;
    std::string text;
    json::Writer w(text, 0);
    v.encode(w, v.value.get());
    json::Value section;
    (void)json::parseWhole(text, section);
    h.doc[k] = std::move(section);
    v.encode = nullptr;
  }
}

// `key`'s new value, left in the hold as its write to the file would leave it.
void putHeld(Hold& h, const std::string& key, detail::HeldValue v, mode_t mode) {
  settleOthers(h, key);
  h.values.insert_or_assign(key, std::move(v));
  h.textCurrent = false;
  h.changed = true;
  h.mode = mode;
  ++h.writes;
}

}  // namespace

namespace detail {
CycleScope::CycleScope() : outer_(inCycle) { inCycle = true; }
CycleScope::~CycleScope() { inCycle = outer_; }

bool holding() { return hold().active.load(); }

namespace {
thread_local StrictReads* strictReads = nullptr;
}  // namespace

void noteUnreadable(const Error& err) {
  if (strictReads == nullptr || !err) return;
  if (!holding() && !fileExists(sysPath(kConfigPath))) return;
  if (!strictReads->error_) strictReads->error_ = err;
}

std::optional<Error> heldValue(const std::string& key, const std::type_info& type,
                               const std::function<HeldValue(const json::Value& doc)>& decode,
                               HeldValue& out) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  if (!h.active) return std::nullopt;
  if (h.readErr) return h.readErr;
  if (h.parseErr) return h.parseErr;
  auto it = h.values.find(key);
  if (it == h.values.end() || *it->second.type != type) {
    // A value of another type for the key is read from the document itself.
    if (it != h.values.end()) catchUp(h);
    it = h.values.insert_or_assign(key, decode(h.doc)).first;
  }
  out = it->second;
  return Error();
}

std::optional<Error> withHeldValue(const std::string& key, const std::type_info& type,
                                   const HeldDecode& decode,
                                   const std::function<void(const HeldValue&)>& use) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  HeldValue v;
  if (auto err = heldValue(key, type, decode, v); !err || *err) return err;
  use(v);
  return Error();
}

std::optional<Error> changeHeldValue(
    const std::string& key, const std::type_info& type, const HeldDecode& decode,
    const std::function<std::shared_ptr<void>(const void*)>& copy,
    const std::function<bool(void* value, const Error& decodeErr)>& change,
    std::function<void(json::Writer&, const void*)> encode, mode_t mode) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  HeldValue v;
  if (auto err = heldValue(key, type, decode, v); !err || *err) return err;
  // Held by the map and by `v`: any more is a reader still copying it.
  if (v.value.use_count() > 2) v.value = copy(v.value.get());
  if (!change(v.value.get(), v.decodeErr)) return Error();
  if (Error err = heldWriteError(h)) return err;
  v.encode = std::move(encode);
  putHeld(h, key, std::move(v), mode);
  return Error();
}

std::optional<Error> storeHeldValue(const std::string& key, HeldValue v, mode_t mode) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  if (!h.active) return std::nullopt;
  if (Error err = heldWriteError(h)) return err;
  putHeld(h, key, std::move(v), mode);
  return Error();
}

}  // namespace detail

StrictReads::StrictReads() : outer_(detail::strictReads) { detail::strictReads = this; }

StrictReads::~StrictReads() { detail::strictReads = outer_; }

Error sizeRefusal(uint64_t bytes) {
  if (bytes <= kMaxConfigBytes) return {};
  return Error(fmt::format("the configuration would be {}, more than the {} it may hold; nothing was saved",
                           mib(bytes), mib(kMaxConfigBytes)));
}

bool insideUpdateCycle() { return inCycle; }

void assertOutsideUpdateCycle(std::string_view what) {
  if (!inCycle) return;
  logf("config: {} inside a configuration update cycle", what);
  if (strictCycle.on()) std::abort();
}

void setStrictUpdateCycleForTest(bool strict) { strictCycle.force(strict); }

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

void holdDocument() {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  // Said once here; every step after it meets the same error.
  if ((h.readErr = oversizeOnDisk(sysPath(kConfigPath)))) logf("config: {}", h.readErr.message());
  if (!h.readErr) h.readErr = readConfigText(h.text);
  if (!h.readErr) h.parseErr = json::parseWhole(h.text, h.doc);
  h.active = true;
}

Error releaseDocument() {
  Hold& h = hold();
  std::vector<std::function<void()>> after;
  Error err;
  {
    std::lock_guard lk(h.mu);
    if (!h.active) return {};
    h.active = false;
    if (h.changed) err = replaceConfig(heldText(h), h.mode);
    if (!err) after.swap(h.after);
    h.doc = json::Value();
    h.text.clear();
    h.text.shrink_to_fit();
    h.values.clear();
    h.after.clear();
    h.readErr = {};
    h.parseErr = {};
    h.textCurrent = true;
    h.changed = false;
    h.mode = 0640;
  }
  for (const auto& fn : after) fn();
  return err;
}

uint64_t heldWrites() {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  return h.writes;
}

void afterWrite(std::function<void()> fn) {
  Hold& h = hold();
  {
    std::lock_guard lk(h.mu);
    if (h.active) {
      h.after.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::optional<FileStamp> fileStamp() {
  struct stat st {};
  std::string path = sysPath(kConfigPath);
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{std::move(path), st.st_dev, st.st_ino, st.st_size,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, ownWrites.load()};
}

namespace {

// Under a hold, the held document (or the hold's read error) goes to `use`;
// without one, nullopt.
std::optional<Error> useHeldDocument(const std::function<void(const json::Value& doc)>& use) {
  Hold& h = hold();
  std::lock_guard lk(h.mu);
  if (!h.active) return std::nullopt;
  if (h.readErr) return h.readErr;
  if (h.parseErr) return h.parseErr;
  catchUp(h);
  use(h.doc);
  return Error();
}

}  // namespace

namespace {

// The file read and parsed now, for its writers and for readers outside a
// shared read.
Error readFresh(json::Value& doc) {
  std::string text;
  if (auto err = readConfigText(text)) return err;
  return json::parseWhole(text, doc);
}

// The shared read of this thread (SharedRead): the document its first reader
// parsed, while this process has not written the file since.
struct Shared {
  int depth = 0;
  int fresh = 0;  // update cycles reading inside it
  std::shared_ptr<const json::Value> doc;
  Error err;
  uint64_t writes = 0;
};
thread_local Shared shared;

// Readers outside update cycles share one parse of the file per version of
// it (its FileStamp) while any of them holds it: a crowd of readers at once
// costs one document, and none is kept once they are done. A new version is
// parsed once, its other readers waiting for that parse.
struct SharedVersion {
  std::optional<FileStamp> stamp;
  std::weak_ptr<const json::Value> doc;
  // The version this process wrote by other means, as its writer read it.
  std::weak_ptr<const ReplacedDocument> replaced;
};
struct Snapshot {
  std::mutex parsing;  // one parse of a new version at a time
  Guarded<SharedVersion> now;
};
Snapshot& snapshot() {
  static Snapshot& s = *new Snapshot;
  return s;
}

Error readSnapshot(std::shared_ptr<const json::Value>& out) {
  const std::optional<FileStamp> stamp = fileStamp();
  Snapshot& s = snapshot();
  const auto held = [&] {
    std::shared_ptr<const ReplacedDocument> replaced;
    const bool current = s.now.with([&](const SharedVersion& v) {
      if (!stamp || v.stamp != stamp) return false;
      out = v.doc.lock();
      if (!out) replaced = v.replaced.lock();
      return true;
    });
    if (out) return true;
    if (!current || !replaced) return false;
    // Built outside the lock, which every reader of the file takes.
    out = replaced->whole();
    s.now.with([&](SharedVersion& v) {
      if (v.stamp == stamp && v.replaced.lock() == replaced) v.doc = out;
    });
    return true;
  };
  if (held()) return {};
  std::lock_guard parse(s.parsing);
  if (held()) return {};
  auto doc = std::make_shared<json::Value>();
  if (Error err = readFresh(*doc)) return err;
  out = std::move(doc);
  // Not kept when the file moved during the read: its stamp would lie.
  if (stamp && fileStamp() == stamp) {
    s.now.with([&](SharedVersion& v) {
      if (v.stamp != stamp) v.replaced.reset();
      v.stamp = stamp;
      v.doc = out;
    });
  }
  return {};
}

// The version of the file now, as the code that replaced it read it.
std::shared_ptr<const ReplacedDocument> replacedNow() {
  std::shared_ptr<const ReplacedDocument> replaced;
  std::optional<FileStamp> held;
  snapshot().now.with([&](const SharedVersion& v) {
    replaced = v.replaced.lock();
    held = v.stamp;
  });
  // Mostly there is none, and the file is not looked at for it.
  if (!replaced || !held || fileStamp() != held) return nullptr;
  return replaced;
}

}  // namespace

void shareReplacedDocument(std::weak_ptr<const ReplacedDocument> doc) {
  ++ownWrites;
  const std::optional<FileStamp> stamp = fileStamp();
  if (!stamp) return;
  snapshot().now.with([&](SharedVersion& v) {
    v.stamp = stamp;
    v.doc.reset();
    v.replaced = std::move(doc);
  });
}

namespace {

// Outside a shared read: nullptr. Inside: the shared document, read now when
// it has none yet (or the error of that read).
std::shared_ptr<const json::Value> sharedDocument(Error& err) {
  if (shared.depth == 0 || shared.fresh > 0) return nullptr;
  if (!shared.doc || shared.writes != ownWrites.load()) {
    shared.writes = ownWrites.load();
    std::shared_ptr<const json::Value> doc;
    shared.err = readSnapshot(doc);
    shared.doc = doc ? std::move(doc) : std::make_shared<const json::Value>();
  }
  err = shared.err;
  return shared.doc;
}

}  // namespace

Error readDocument(json::Value& doc) {
  if (auto held = useHeldDocument([&doc](const json::Value& d) { doc = d; })) return *held;
  Error err;
  if (auto d = sharedDocument(err)) {
    if (!err) doc = *d;
    return err;
  }
  if (shared.fresh > 0) return readFresh(doc);
  std::shared_ptr<const json::Value> d;
  if (Error e = readSnapshot(d)) return e;
  doc = *d;
  return {};
}

StoredState membersState(std::string section, std::vector<std::string> members) {
  return [section = std::move(section), members = std::move(members)](std::string& state) {
    return readDocument([&](const json::Value& doc) {
      // Every copy of a repeated key, as the decoders read them all: a
      // compact dump holds no newline.
      state.clear();
      for (const auto& [k, v] : doc.items()) {
        if (!doc.is_object() || k != section) continue;
        if (!state.empty()) state += '\n';
        if (members.empty() || !v.is_object()) {
          state += v.dump();
          continue;
        }
        json::Value picked = json::Value::object();
        auto& kept = static_cast<json::Value::object_t::Container&>(*picked.get_ptr<json::Value::object_t*>());
        for (const std::string& m : members) {
          for (const auto& [name, member] : v.items()) {
            if (name == m) kept.emplace_back(name, member);
          }
        }
        state += picked.dump();
      }
      if (state.empty()) state = "{}";
    });
  };
}

namespace {

// Keys as the decoder matches them: every spelling that folds to the name.
json::KeyFilter anySpelling(std::string_view name) {
  return [name](std::string_view k) { return json::detail::equalFoldKey(k, name); };
}

// The file's document built as far as `levels` pick it; inside a SharedRead
// (when `shareable`) picked from the shared read.
Error readPicking(const std::vector<json::KeyFilter>& levels, bool shareable, json::Value& doc) {
  const auto pick = [&](const json::Value& whole) { doc = json::pickMembers(whole, levels); };
  if (auto held = useHeldDocument(pick)) return *held;
  if (shareable) {
    Error err;
    if (auto d = sharedDocument(err)) {
      if (!err) pick(*d);
      return err;
    }
  }
  if (const auto replaced = shared.fresh > 0 ? nullptr : replacedNow()) {
    replaced->picked(levels, doc);
    return {};
  }
  const std::string path = sysPath(kConfigPath);
  if (Error err = oversizeOnDisk(path)) return err;
  // Mapped, so the text stays in the page cache and only the picked part is built.
  MappedFile file;
  if (Error err = MappedFile::open(path, file)) return err;
  return json::parseWholePicking(file.view(), levels, doc);
}

}  // namespace

Error readMembers(std::string_view section, const std::vector<std::string_view>& members,
                  json::Value& doc) {
  return readPicking({anySpelling(section),
                      [&members](std::string_view k) {
                        return std::any_of(members.begin(), members.end(), [k](std::string_view m) {
                          return json::detail::equalFoldKey(k, m);
                        });
                      }},
                     false, doc);
}

Error readKey(std::string_view key, json::Value& doc) {
  return readPicking({anySpelling(key)}, true, doc);
}

Error readDocument(const std::function<void(const json::Value& doc)>& use) {
  if (auto held = useHeldDocument(use)) return *held;
  Error err;
  if (auto d = sharedDocument(err)) {
    if (!err) use(*d);
    return err;
  }
  if (shared.fresh > 0) {
    json::Value doc;
    if (auto err = readFresh(doc)) return err;
    use(doc);
    return {};
  }
  std::shared_ptr<const json::Value> doc;
  if (auto err = readSnapshot(doc)) return err;
  use(*doc);
  return {};
}

namespace detail {
Error readKeyAlone(std::string_view section, const std::function<void(const json::Value& doc)>& use) {
  if (holding()) return readDocument(use);
  json::Value doc;
  if (Error err = readKey(section, doc)) return err;
  use(doc);
  return {};
}

Error decodeMembers(std::string_view section, const std::vector<std::string_view>& members,
                    const std::function<Error(const json::Value& doc)>& decode) {
  json::Value doc;
  if (Error err = readMembers(section, members, doc)) return err;
  return decode(doc);
}

}  // namespace detail

SharedRead::SharedRead() { ++shared.depth; }
SharedRead::~SharedRead() {
  if (--shared.depth == 0) {
    shared.doc.reset();
    shared.err = {};
  }
}

namespace detail {
FreshRead::FreshRead() { ++shared.fresh; }
FreshRead::~FreshRead() { --shared.fresh; }
}  // namespace detail

std::string encodeDocument(const json::Value& doc, std::string_view section,
                           const std::function<void(json::Writer&)>& writeSection) {
  return encodeDocumentWith(doc, {{section, &writeSection}});
}

Error readDocumentText(
    const std::function<Error(const std::string& text, const Error& parseErr,
                              const json::Value& doc)>& use) {
  {
    Hold& h = hold();
    std::lock_guard lk(h.mu);
    if (h.active) {
      if (h.readErr) return h.readErr;
      catchUp(h);
      return use(h.text, h.parseErr, h.doc);
    }
  }
  std::string text;
  if (auto err = readConfigText(text)) return err;
  json::Value doc;
  const Error parseErr = json::parseWhole(text, doc);
  return use(text, parseErr, doc);
}

Error replaceDocument(const std::string& text, mode_t mode) {
  {
    Hold& h = hold();
    std::lock_guard lk(h.mu);
    if (h.active) {
      takeHeldText(h, text);
      h.readErr = {};
      h.parseErr = {};
      h.changed = true;
      h.mode = mode;
      ++h.writes;
      return {};
    }
  }
  return replaceConfig(text, mode);
}

Error writeSection(std::string_view section, const std::function<void(json::Writer&)>& write,
                   mode_t mode) {
  if (!writePreconditionHolds()) return Error(std::string(kStateChanged));
  {
    Hold& h = hold();
    std::lock_guard lk(h.mu);
    if (h.active) {
      if (Error err = heldWriteError(h)) return err;
      catchUp(h);
      std::string text = encodeDocument(h.doc, section, write);
      takeHeldText(h, std::move(text));
      h.changed = true;
      h.mode = mode;
      ++h.writes;
      return {};
    }
  }
  json::Value doc;
  if (auto err = readFresh(doc)) return err;
  if (!doc.is_object()) return notAnObject(doc);
  return replaceConfig(encodeDocument(doc, section, write), mode);
}

}  // namespace zyt::config
