#pragma once
// The one way the service runs other programs: an argument vector (no shell
// unless the caller runs "sh -c" itself), optional environment and input,
// captured output, and a deadline that kills the whole process group.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zyt {

struct RunOptions {
  // A run that is not given a deadline of its own still ends: a hung helper
  // must never hang the request or task that waits for it.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};
  static constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();
  // Options for the rare run that may take as long as it takes.
  static RunOptions noDeadline() {
    RunOptions o;
    o.timeout = kNoDeadline;
    return o;
  }

  std::vector<std::string> argv{};  // argv[0] is looked up on PATH unless it has a "/"
  // Replaces the environment when set; otherwise the parent's is inherited.
  std::optional<std::vector<std::string>> env{};
  // "KEY=value" entries added to (or overriding) the environment.
  std::vector<std::string> extraEnv{};
  std::optional<std::string> stdinData{};  // otherwise /dev/null
  // Zero or less: the default deadline; kNoDeadline: none.
  std::chrono::milliseconds timeout{kDefaultTimeout};
  bool combinedOutput = false;           // stdout and stderr through one pipe, in order
  // Standard output (and error, when combined) goes to an unnamed file read
  // once the child ends, not through a pipe: for a program that prints a
  // large text in thousands of small writes, each of which would wake the
  // reader. The run ends when the child does.
  bool outputToFile = false;
  std::string dir{};                       // working directory; empty: inherited
};

// A run's outcome decides what the caller says next, so it is never dropped
// unnoticed: a caller that truly has no use for it says why.
struct [[nodiscard]] RunResult {
  std::string out;  // stdout, or both streams when combinedOutput
  std::string err;  // stderr when not combined
  std::string both;  // when not combined: the two streams in the order they were read
                     // (with outputToFile, standard error first)
  int exitCode = -1;
  // Empty on exit status 0. Otherwise the exec package's texts:
  // "exit status 1", "signal: killed", "exec: \"nft\": executable file not
  // found in $PATH", "fork/exec /x: permission denied".
  Error error;

  // The outcome is of no use here, for the reason given.
  void ignored(std::string_view why) const { (void)why; }
};

// The runner under tools::run: the service's own code runs programs through
// the program table (platform/tools.h), never through this directly.
RunResult runProcess(const RunOptions& opts);

// exec.LookPath: empty when not found.
std::string lookPath(const std::string& name);

}  // namespace zyt
