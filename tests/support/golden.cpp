#include "support/golden.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zyt::test {

namespace {

std::filesystem::path generatorDir(std::string_view generator) {
  return std::filesystem::path(ZYT_SOURCE_DIR) / "tests" / "golden" / std::string(generator);
}

bool updating() {
  const char* v = std::getenv("ZYT_UPDATE_GOLDEN");
  return v && std::string_view(v) == "1";
}

// The first line that differs, for the failure message.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int n = 1;; ++n) {
    const bool ea = !std::getline(a, la);
    const bool eb = !std::getline(b, lb);
    if (ea && eb) return "they differ only in the final line end";
    if (ea || eb || la != lb) {
      return "line " + std::to_string(n) + ":\n  want: " + (ea ? "<end>" : la) +
             "\n  got:  " + (eb ? "<end>" : lb);
    }
  }
}

}  // namespace

std::vector<std::string> goldenCases(std::string_view generator) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(generatorDir(generator), ec)) {
    if (e.is_directory()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string goldenPath(std::string_view generator, std::string_view name, std::string_view file) {
  return (generatorDir(generator) / std::string(name) / std::string(file)).string();
}

std::string readGolden(std::string_view generator, std::string_view name, std::string_view file) {
  std::ifstream in(goldenPath(generator, name, file), std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << goldenPath(generator, name, file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

::testing::AssertionResult matchesGolden(std::string_view generator, std::string_view name,
                                         std::string_view file, const std::string& got) {
  const std::string path = goldenPath(generator, name, file);
  if (updating()) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return ::testing::AssertionSuccess() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    return ::testing::AssertionFailure()
           << path << " is missing; ZYT_UPDATE_GOLDEN=1 writes it";
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (s.str() == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " differs, " << firstDifference(s.str(), got)
                                       << "\n(ZYT_UPDATE_GOLDEN=1 rewrites it)";
}

std::string goldenTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

}  // namespace zyt::test
