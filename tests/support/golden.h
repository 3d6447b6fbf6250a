#pragma once
// Golden files for generators: tests/golden/<generator>/<case>/ holds the
// case's input and the files the generator is expected to produce. One
// parameterised test per generator walks the cases; ZYT_UPDATE_GOLDEN=1
// rewrites the expected files from what the generator produces now.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zyt::test {

// The case folders of a generator, sorted by name.
std::vector<std::string> goldenCases(std::string_view generator);

// The path of a file of a case.
std::string goldenPath(std::string_view generator, std::string_view name, std::string_view file);

// The file's content; fails the test when it cannot be read.
std::string readGolden(std::string_view generator, std::string_view name, std::string_view file);

// `got` against the expected file; with ZYT_UPDATE_GOLDEN=1 the file is
// rewritten instead and the comparison passes.
::testing::AssertionResult matchesGolden(std::string_view generator, std::string_view name,
                                         std::string_view file, const std::string& got);

// A case name as a test name accepts it.
std::string goldenTestName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace zyt::test
