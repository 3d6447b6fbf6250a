#pragma once
// Generated lines and scripts judged by the real nft in check mode (`nft -c`),
// which loads nothing: what the tests of the compiler's pieces ask of every
// shape they write. Call it inside a private network namespace.
#include <string>
#include <vector>

namespace zyt::test {

// A base chain of a check table, named after its hook.
struct NftChain {
  std::string hook;  // "input", "forward" or "output"
  std::vector<std::string> lines;
  std::string priority = "filter";
};

// "table inet NAME { ... }": the declarations (sets, ct timeouts; each one or
// more whole lines) first, then the chains, each with policy accept.
std::string nftTable(const std::string& name, const std::vector<std::string>& declarations,
                     const std::vector<NftChain>& chains);

// Why `nft -c -f -` refuses the script (nft's status and output, then the
// script), or "" when it accepts it. Time-of-day matches are read in UTC.
std::string nftCheckRefusal(const std::string& script);

}  // namespace zyt::test
