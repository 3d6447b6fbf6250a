#pragma once
// The generic JSON value itself, for the units that look inside one (build,
// query or walk it); records encode and decode through "platform/json.h"
// alone.
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace zyt::json {

// parseWhole's parse and errors, building only part of the value: objects at
// depth i (the top at 0) keep the members whose key levels[i] accepts, arrays
// at those depths no element; deeper values are kept whole. For a reader of
// one member of a large document.
Error parseWholePicking(std::string_view text, const std::vector<KeyFilter>& levels, Value& out);

// What parseWholePicking with `levels` keeps of a document already built.
Value pickMembers(const Value& v, std::span<const KeyFilter> levels);

namespace detail {

// What pickMembers keeps of `v`, a value of a tree or of a tape: a repeated
// key's every member, as both hold them.
template <class V>
Value picked(const V& v, std::span<const KeyFilter> levels) {
  Value out;
  const Kind kind = kindOf(v);
  if (!levels.empty() && kind == Kind::Array) return Value::array();
  if (levels.empty() || kind != Kind::Object) {
    assign(out, v);
    return out;
  }
  out = Value::object();
  // Placed by position: the library's map would look each key up.
  auto& members = static_cast<Value::object_t::Container&>(*out.get_ptr<Value::object_t*>());
  for (size_t i = 0, n = sizeOf(v); i < n; ++i) {
    const auto k = keyAt(v, i);
    if (levels[0](k)) members.emplace_back(std::string(k), picked(memberAt(v, i), levels.subspan(1)));
  }
  return out;
}

}  // namespace detail

}  // namespace zyt::json
