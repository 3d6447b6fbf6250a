#pragma once
#include <string_view>

namespace zyt::inspection {

// The built-in configuration text and its one placeholder (a whole line).
extern const std::string_view kSuricataTemplate;
extern const std::string_view kSuricataTemplatePlaceholder;

}  // namespace zyt::inspection
