#include "platform/config_file.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/root.h"

namespace zyt::config {

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

Error readDocument(json::Value& doc) {
  std::string text;
  if (auto err = readFile(sysPath(kConfigPath), text)) return err;
  return json::parseWhole(text, doc);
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
