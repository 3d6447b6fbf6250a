#include "support/nft_check.h"

#include <chrono>

#include "platform/process.h"

namespace zyt::test {

std::string nftTable(const std::string& name, const std::vector<std::string>& declarations,
                     const std::vector<NftChain>& chains) {
  std::string s = "table inet " + name + " {\n";
  for (const std::string& d : declarations) s += "  " + d + "\n";
  for (const NftChain& c : chains) {
    s += "  chain " + c.hook + " {\n    type filter hook " + c.hook + " priority " + c.priority +
         "; policy accept;\n";
    for (const std::string& l : c.lines) s += "    " + l + "\n";
    s += "  }\n";
  }
  return s + "}\n";
}

std::string nftCheckRefusal(const std::string& script) {
  RunOptions o;
  o.argv = {"nft", "-c", "-f", "-"};
  o.stdinData = script;
  o.extraEnv = {"TZ=UTC"};
  o.timeout = std::chrono::seconds(120);
  const RunResult r = runProcess(o);
  return r.error ? r.error.message() + ": " + r.out + r.err + "\n" + script : "";
}

}  // namespace zyt::test
