#pragma once
// The checks a restored configuration file must pass before it may replace
// the live one: one entry per top-level section, each decoding the section
// strictly and running the validator of the API that stores it. The layers
// above this one add their sections at start (see registerRestoreSection).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zyt::appliance {

using RestoreSectionCheck = std::function<Error(const json::Value& section)>;

// Adds or replaces the check of `section`; an empty check restores the
// section as it stands. The table starts with the sections this layer can
// judge, "firewall" and "interfaces", and the image's "system", unchecked.
void registerRestoreSection(std::string section, RestoreSectionCheck check);
// The sections a restore takes, in byte order.
std::vector<std::string> restoreSectionNames();

// A configuration file's text: one JSON object whose every key is a section
// of the table and passes its check, where it has one. On a refusal `key`
// names the section (empty when the text itself is refused).
Error checkRestoredConfig(std::string_view text, std::string& key);

// The record decoded from `v` with every key known and every value of the
// right type: the strict decoding the checks share.
template <class T>
Error decodeSectionStrict(const json::Value& v, T& out);

namespace detail {
// Keys of `v` (an object) that `known` lacks, compared as the decoder does.
Error unknownKeys(const json::Value& v, const std::vector<std::string_view>& known);
}  // namespace detail

template <class T>
Error decodeSectionStrict(const json::Value& v, T& out) {
  if (!v.is_object())
    return Error(std::string("expected an object, got ") + json::detail::jsonKind(v));
  std::vector<std::string_view> known;
  std::apply([&known](const auto&... f) { (known.push_back(f.key), ...); }, T::jsonFields());
  if (Error e = detail::unknownKeys(v, known)) return e;
  return json::decodeValue(v, out);
}

}  // namespace zyt::appliance
