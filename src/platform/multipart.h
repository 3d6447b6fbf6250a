#pragma once
// The parts of a multipart/form-data body, as browsers and curl send them.
#include <cstddef>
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

// No form of ours has more: a body of many tiny parts would cost its
// reader far more than its size.
inline constexpr size_t kMaxFormParts = 1000;

// The parts in body order; nullopt when the type is not multipart/form-data
// with a boundary, the body is not well formed up to its closing delimiter,
// or it has more than kMaxFormParts parts.
std::optional<std::vector<FormPart>> parseFormParts(std::string_view body,
                                                    std::string_view contentType);

}  // namespace zyt
