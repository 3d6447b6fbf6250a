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

RunResult chown(std::vector<std::string> args) {
  return runTool("chown", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult unboundControl(std::vector<std::string> args) {
  return runTool("unbound-control", std::move(args), {.combinedOutput = true},
                 kUnboundControlDeadline);
}

RunResult unboundCheckconf(std::vector<std::string> args) {
  return runTool("unbound-checkconf", std::move(args), {.combinedOutput = true},
                 kUnboundCheckconfDeadline);
}

RunResult tar(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("tar", std::move(args), opts, kTarDeadline);
}

RunResult suricataUpdate(std::chrono::milliseconds deadline) {
  return runTool("nice", {"-n", "19", "ionice", "-c3", "suricata-update", "--no-test"},
                 {.combinedOutput = true}, deadline);
}

RunResult suricatasc(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("suricatasc", std::move(args), opts, RunOptions::kDefaultTimeout);
}

RunResult openssl(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("openssl", std::move(args), opts, RunOptions::kDefaultTimeout);
}

RunResult openvpn(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("openvpn", std::move(args), opts, RunOptions::kDefaultTimeout);
}

RunResult ldapsearch(std::vector<std::string> args, const ToolOptions& opts) {
  return runTool("ldapsearch", std::move(args), opts, RunOptions::kDefaultTimeout);
}

RunResult dpkgQuery(std::vector<std::string> args) {
  return runTool("dpkg-query", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult pgrep(std::vector<std::string> args) {
  return runTool("pgrep", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult grep(std::vector<std::string> args) {
  return runTool("grep", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult ss(std::vector<std::string> args) {
  return runTool("ss", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult df(std::vector<std::string> args) {
  return runTool("df", std::move(args), {}, RunOptions::kDefaultTimeout);
}

RunResult systemdTmpfiles(std::vector<std::string> args) {
  return runTool("systemd-tmpfiles", std::move(args), {}, kSystemdDeadline);
}

std::vector<std::string> unboundCheckconfArgv(std::vector<std::string> args) {
  args.insert(args.begin(), "unbound-checkconf");
  return args;
}

std::vector<std::string> unboundControlArgv(std::vector<std::string> args) {
  args.insert(args.begin(), "unbound-control");
  return args;
}

std::vector<std::string> squidParseArgv() { return {"squid", "-k", "parse"}; }

std::vector<std::string> squidReconfigureArgv() { return {"squid", "-k", "reconfigure"}; }

std::vector<std::string> suricataTestArgv(const std::string& yamlPath) {
  return {"suricata", "-T", "-c", yamlPath, "-q", "0"};
}

std::vector<std::string> suricataTestRulesArgv(const std::string& rulesPath,
                                               const std::string& logDir) {
  return {"suricata", "-T", "-S", rulesPath, "-l", logDir};
}

std::vector<std::string> suricataReloadRulesArgv(const std::string& socket) {
  std::vector<std::string> argv{"suricatasc", "-c", "reload-rules"};
  if (!socket.empty()) argv.push_back(socket);
  return argv;
}

}  // namespace zyt::tools
