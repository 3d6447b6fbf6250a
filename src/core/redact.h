#pragma once
// Records as replies and log lines show them: written as the record layer
// writes them, except that every field marked json::kSecret is left out, at
// any depth. Files keep them.
#include <string>
#include <tuple>

#include "platform/json.h"

namespace zyt::core {

template <class T>
void encodeRedacted(json::Writer& w, const T& v) {
  using namespace json::detail;
  if constexpr (is_slice<T>::value || is_vector<T>::value) {
    if constexpr (is_slice<T>::value) {
      if (v.isNil()) return w.null();
    }
    w.beginArray();
    for (const auto& e : v) encodeRedacted(w, e);
    w.endArray();
  } else if constexpr (is_map<T>::value) {
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      if (v.isNil()) return w.null();
    }
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeRedacted(w, e);
    }
    w.endObject();
  } else if constexpr (is_optional<T>::value) {
    if (!v) return w.null();
    encodeRedacted(w, *v);
  } else if constexpr (json::Record<T> && !std::is_same_v<T, json::Value>) {
    w.beginObject();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.flags & json::kSecret) return;
                const auto& m = v.*(f.member);
                if ((f.flags & json::kOmitEmpty) && isEmpty(m)) return;
                w.key(f.key);
                encodeRedacted(w, m);
              }(),
              ...);
        },
        T::jsonFields());
    w.endObject();
  } else {
    json::encodeTo(w, v);
  }
}

// Compact text without a final newline.
template <class T>
std::string marshalRedacted(const T& v) {
  std::string out;
  json::Writer w(out);
  encodeRedacted(w, v);
  return out;
}

}  // namespace zyt::core
