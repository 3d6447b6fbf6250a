#pragma once
// Records as replies, log lines and secret-free files show them: written as
// the record layer writes them, except that every field marked kSecret is
// left out, at any depth.
#include <map>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace zyt::json {

template <class T>
void encodeRedacted(json::Writer& w, const T& v) {
  using namespace detail;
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
  } else if constexpr (Record<T> && !std::is_same_v<T, Value>) {
    w.beginObject();
    T::jsonFields().apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.flags & kSecret) return;
                const auto& m = v.*(f.member);
                if ((f.flags & kOmitEmpty) && isEmpty(m)) return;
                w.key(f.key);
                encodeRedacted(w, m);
              }(),
              ...);
        });
    w.endObject();
  } else {
    encodeTo(w, v);
  }
}

// Compact text without a final newline.
template <class T>
std::string marshalRedacted(const T& v) {
  std::string out;
  Writer w(out);
  encodeRedacted(w, v);
  return out;
}

// Two blanks per level, no final newline: a file that must not hold the
// secrets of the record it is written from.
template <class T>
std::string marshalIndentRedacted(const T& v) {
  std::string out;
  Writer w(out, 2);
  encodeRedacted(w, v);
  return out;
}

}  // namespace zyt::json
