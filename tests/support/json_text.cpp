#include "support/json_text.h"

namespace zyt::test {

json::Value parseJson(std::string_view text) { return json::Value::parse(text); }

}  // namespace zyt::test
