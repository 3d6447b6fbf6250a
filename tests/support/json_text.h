#pragma once
// Reading the JSON that a test gets back (a reply, a stored file): the JSON
// library's own parse, compiled once here instead of in every test unit.
#include <string_view>

#include "platform/json_value.h"

namespace zyt::test {

// Throws as json::Value::parse does when the text is not one JSON value.
json::Value parseJson(std::string_view text);

}  // namespace zyt::test
