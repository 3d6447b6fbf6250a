#pragma once
// The configuration file "/etc/zyt/config.json": one JSON object whose top-
// level keys belong to different features. A writer replaces only its own key
// and writes the whole document back through "/etc/zyt/config.json.tmp" and a
// rename; the other keys survive with their content.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

}  // namespace zyt::config
