#include "platform/tools.h"

#include <utility>

namespace zyt::tools {

namespace {

RunResult runTool(const char* program, std::vector<std::string> args, const ToolOptions& opts,
                  std::chrono::milliseconds deadline) {
  RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.emplace_back(program);
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.combinedOutput = opts.combinedOutput;
  o.stdinData = opts.stdinData;
  o.timeout = opts.timeout.value_or(deadline);
  return runProcess(o);
}

}  // namespace

RunResult nft(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("nft", std::move(args), opts, kNftDeadline);
}

RunResult systemctl(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("systemctl", std::move(args), opts, kSystemdDeadline);
}

RunResult systemdRun(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("systemd-run", std::move(args), opts, kSystemdDeadline);
}

RunResult ip(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("ip", std::move(args), opts, kIpDeadline);
}

RunResult unboundControl(std::vector<std::string> args) {
  return runTool("unbound-control", std::move(args), {.combinedOutput = true},
                 kUnboundControlDeadline);
}

RunResult unboundCheckconf(std::vector<std::string> args) {
  return runTool("unbound-checkconf", std::move(args), {.combinedOutput = true},
                 kUnboundCheckconfDeadline);
}

}  // namespace zyt::tools
