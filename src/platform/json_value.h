#pragma once
// The generic JSON value itself, and the decoders of every type. Records
// whose header names them with ZYT_JSON_EXTERN decode through
// "platform/json.h" alone; a unit that looks inside a value, or decodes a
// type without a codec of its own (a list, a map, a record local to it),
// includes this header.
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace zyt::json::detail {

// The decoders of a record's fields, found by key as the decoder matches
// them: exactly, then case-insensitively.
template <Record T>
struct RecordDecoders {
  struct Entry {
    std::string_view key;
    void (*dec)(const Value&, T&, DecodeState&);
  };

  template <size_t I>
  static Entry entry() {
    constexpr auto f = fieldAt<I>(T::jsonFields());
    return Entry{f.key, [](const Value& v, T& rec, DecodeState& st) {
                   constexpr auto g = fieldAt<I>(T::jsonFields());
                   decode(v, rec.*(g.member), st);
                 }};
  }

  template <size_t... I>
  static auto build(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{entry<I>()...};
  }

  static const auto& entries() {
    static const auto table =
        build(std::make_index_sequence<decltype(T::jsonFields())::size>{});
    return table;
  }

  static const std::unordered_map<std::string_view, size_t>& byKey() {
    static const auto index = [] {
      std::unordered_map<std::string_view, size_t> m;
      const auto& e = entries();
      for (size_t i = 0; i < e.size(); ++i) m.emplace(e[i].key, i);
      return m;
    }();
    return index;
  }

  static const Entry* find(std::string_view key) {
    const auto& idx = byKey();
    if (auto it = idx.find(key); it != idx.end()) return &entries()[it->second];
    for (const auto& e : entries()) {
      if (equalFoldKey(e.key, key)) return &e;
    }
    return nullptr;
  }
};

template <class T>
void decodeInteger(const Value& v, T& out, DecodeState& st) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(i);
        return;
      }
    } else {
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return;
      }
    }
  }
  typeError(st, v, goTypeName<T>());
}

template <class T>
void decode(const Value& v, T& out, DecodeState& st) {
  if (st.stop) return;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (is_slice<T>::value || is_vector<T>::value) {
    if (v.is_null()) {
      if constexpr (is_slice<T>::value) {
        out.setNil();
      } else {
        out.clear();
      }
      return;
    }
    if (!v.is_array()) return typeError(st, v, goTypeName<T>());
    T fresh;
    if constexpr (is_slice<T>::value) fresh.markNonNil();
    fresh.reserve(v.size());
    for (const auto& e : v) {
      fresh.emplace_back();
      decode(e, fresh.back(), st);
    }
    out = std::move(fresh);
  } else if constexpr (is_map<T>::value) {
    if (v.is_null()) {
      if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
        out.setNil();
      } else {
        out.clear();
      }
      return;
    }
    if (!v.is_object()) return typeError(st, v, goTypeName<T>());
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      out.markNonNil();
    }
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type elem{};
      decode(e, elem, st);
      out[k] = std::move(elem);
    }
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decode(v, *out, st);
  } else {
    if (v.is_null()) return;  // scalars and records keep their value
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return typeError(st, v, "bool");
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(st, v, "string");
      out = v.get_ref<const std::string&>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeError(st, v, "float64");
      out = v.get<T>();
    } else if constexpr (std::is_integral_v<T>) {
      decodeInteger(v, out, st);
    } else if constexpr (std::is_same_v<T, Time>) {
      decodeTime(v, out, st);
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return typeError(st, v, std::string(T::jsonName));
      std::string savedName = std::move(st.recordName);
      st.recordName = std::string(T::jsonName);
      for (const auto& [k, e] : v.items()) {
        const auto* entry = RecordDecoders<T>::find(k);
        if (!entry) continue;
        const size_t pathLen = st.path.size();
        if (!st.path.empty()) st.path.push_back('.');
        st.path.append(entry->key);
        entry->dec(e, out, st);
        st.path.resize(pathLen);
        if (st.stop) break;
      }
      st.recordName = std::move(savedName);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

template <class T>
struct DecoderOf<T, false> {
  static constexpr DecodeFn fn = &decodeErased<T>;
};

}  // namespace zyt::json::detail
