#include "platform/tools.h"

#include <mutex>
#include <utility>

#include "platform/package_lock.h"
#include "platform/root.h"

namespace zyt::tools {

std::optional<ProgramName> ProgramName::find(std::string_view name) {
  for (size_t i = 0; i < std::size(kPrograms); ++i) {
    if (kPrograms[i].name == name) return ProgramName(i, nullptr);
  }
  return std::nullopt;
}

RunResult run(ProgramName program, std::vector<std::string> args, const ToolOptions& opts) {
  const Program& row = program.row();
  RunOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.emplace_back(row.demo == Demo::kImage ? sysPath(std::string(row.name)) : std::string(row.name));
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.combinedOutput = opts.combinedOutput;
  o.outputToFile = opts.outputToFile;
  o.stdinData = opts.stdinData;
  o.extraEnv = opts.extraEnv;
  const bool package = row.lock == Lock::kPackage;
  o.timeout = opts.timeout.value_or(package ? packageToolDeadline.load() : row.deadline);
  if (!package) return runProcess(o);
  std::lock_guard held(aptLock);
  if (Error err = aptLock.fileLockError()) {
    RunResult refused;
    refused.error = std::move(err);
    return refused;
  }
  return runProcess(o);
}

RunResult run(const Command& command, const ToolOptions& opts) {
  return run(command.program, command.args, opts);
}

RunResult suricataUpdate(std::chrono::milliseconds deadline) {
  return run("nice", {"-n", "19", "ionice", "-c3", "suricata-update", "--no-test"},
             {.combinedOutput = true, .timeout = deadline});
}

Command unboundCheckconfArgv(std::vector<std::string> args) {
  return {"unbound-checkconf", std::move(args)};
}

Command unboundControlArgv(std::vector<std::string> args) {
  return {"unbound-control", std::move(args)};
}

Command squidParseArgv() { return {"squid", {"-k", "parse"}}; }

Command squidReconfigureArgv() { return {"squid", {"-k", "reconfigure"}}; }

Command suricataTestArgv(const std::string& yamlPath) {
  return {"suricata", {"-T", "-c", yamlPath, "-q", "0"}};
}

Command suricataTestRulesArgv(const std::string& rulesPath, const std::string& logDir) {
  return {"suricata", {"-T", "-S", rulesPath, "-l", logDir}};
}

Command suricataReloadRulesArgv(const std::string& socket) {
  Command c{"suricatasc", {"-c", "reload-rules"}};
  if (!socket.empty()) c.args.push_back(socket);
  return c;
}

}  // namespace zyt::tools
