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

}  // namespace zyt::json
