#pragma once
// The daemons' own readers as judges of a generated include: the include is
// written into a test root and a main configuration there includes it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/temp_root.h"

namespace zyt::test {

// "squid -k parse" of a main configuration including `include`, written at
// the system path `path`; the output when Squid refuses it, or logs an error
// or a skipped line (both with exit status 0).
::testing::AssertionResult squidAccepts(const TempRoot& root, std::string_view path,
                                        const std::string& include);

// unbound-checkconf likewise; the output when it refuses the configuration.
::testing::AssertionResult unboundAccepts(const TempRoot& root, std::string_view path,
                                          const std::string& include);

}  // namespace zyt::test
