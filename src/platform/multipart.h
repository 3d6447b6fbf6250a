#pragma once
// The parts of a multipart/form-data body, as browsers and curl send them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyt {

struct FormPart {
  std::string name;
  bool hasFilename = false;  // a file part, even with an empty file name
  std::string filename;
  std::string_view content;  // a view into the body
};

// The parts in body order; nullopt when the type is not multipart/form-data
// with a boundary, or the body is not well formed up to its closing delimiter.
std::optional<std::vector<FormPart>> parseFormParts(std::string_view body,
                                                    std::string_view contentType);

}  // namespace zyt
