#include "platform/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace zyt {
namespace {

std::string form(size_t parts) {
  std::string body;
  for (size_t i = 0; i < parts; ++i) {
    body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  }
  return body + "--b--\r\n";
}

// A form of many minimal parts is refused once it passes the cap, before
// the rest of it is read.
TEST(FormParts, ThePartCountIsCapped) {
  const std::string type = "multipart/form-data; boundary=b";
  for (const auto& [count, parsed] : std::vector<std::pair<size_t, bool>>{
           {1, true}, {kMaxFormParts, true}, {kMaxFormParts + 1, false}, {200000, false}}) {
    const auto parts = parseFormParts(form(count), type);
    ASSERT_EQ(parts.has_value(), parsed) << count;
    if (parts) {
      EXPECT_EQ(parts->size(), count);
      EXPECT_EQ(parts->back().name, "f" + std::to_string(count - 1));
      EXPECT_EQ(parts->back().content, "v");
    }
  }
}

}  // namespace
}  // namespace zyt
