#include "platform/config_file.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/write_precondition.h"

namespace zyt::config {

namespace {

thread_local bool inCycle = false;
std::atomic<int> strictForTest{-1};  // -1: from the environment

bool strictCycle() {
  const int set = strictForTest.load();
  if (set >= 0) return set == 1;
  const char* v = std::getenv("ZYT_TEST_STRICT_CYCLE");
  return v && std::string_view(v) == "1";
}

}  // namespace

namespace detail {
CycleScope::CycleScope() : outer_(inCycle) { inCycle = true; }
CycleScope::~CycleScope() { inCycle = outer_; }
}  // namespace detail

bool insideUpdateCycle() { return inCycle; }

void assertOutsideUpdateCycle(std::string_view what) {
  if (!inCycle) return;
  logf("config: {} inside a configuration update cycle", what);
  if (strictCycle()) std::abort();
}

void setStrictUpdateCycleForTest(bool strict) { strictForTest = strict ? 1 : 0; }

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

Error readDocument(json::Value& doc) {
  std::string text;
  if (auto err = readFile(sysPath(kConfigPath), text)) return err;
  return json::parseWhole(text, doc);
}

StoredState membersState(std::string section, std::vector<std::string> members) {
  return [section = std::move(section), members = std::move(members)](std::string& state) {
    json::Value doc;
    if (Error err = readDocument(doc)) return err;
    json::Value picked = json::Value::object();
    if (doc.is_object() && doc.contains(section)) {
      const json::Value& v = doc[section];
      if (members.empty() || !v.is_object()) {
        picked = v;
      } else {
        for (const std::string& m : members) {
          if (v.contains(m)) picked[m] = v[m];
        }
      }
    }
    state = picked.dump();
    return Error();
  };
}

Error readDocument(const std::function<void(const json::Value& doc)>& use) {
  json::Value doc;
  if (auto err = readDocument(doc)) return err;
  use(doc);
  return {};
}

std::string encodeDocument(const json::Value& doc, std::string_view section,
                           const std::function<void(json::Writer&)>& writeSection) {
  std::vector<std::string_view> keys;
  bool present = false;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
    present = present || k == section;
  }
  if (!present) keys.push_back(section);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::string out;
  json::Writer w(out, 2);
  w.beginObject();
  for (const auto& k : keys) {
    w.key(k);
    if (k == section) {
      writeSection(w);
    } else {
      json::Value v = doc.at(std::string(k));
      // What no feature models is carried as a generic value holds it.
      json::numbersToFloat(v);
      json::writeValue(w, v);
    }
  }
  w.endObject();
  return out;
}

Error writeSection(std::string_view section, const std::function<void(json::Writer&)>& write,
                   mode_t mode) {
  if (!writePreconditionHolds()) return Error(std::string(kStateChanged));
  json::Value doc;
  if (auto err = readDocument(doc)) return err;
  if (!doc.is_object()) {
    return Error("json: cannot unmarshal " + std::string(doc.is_array() ? "array" : "value") +
                 " into Go value of type map[string]interface {}");
  }
  const std::string path = sysPath(kConfigPath);
  return replaceFile(path, encodeDocument(doc, section, write),
                     ReplaceOptions{.mode = mode, .tmpPath = path + ".tmp", .keepStricterMode = true});
}

}  // namespace zyt::config
