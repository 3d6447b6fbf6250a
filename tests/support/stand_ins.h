#pragma once
// Recording stand-ins for programs that cannot run here (systemctl,
// journalctl, unbound-control, ...): each is a small /bin/sh script that logs
// its argument vector and answers from a fixture.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyt::test {

class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The directory of the programs (the PATH entry).
  const std::string& dir() const { return dir_; }
  // Prints `out` on stdout and `err` on stderr (byte for byte), then exits
  // with `exitCode`. Adding a name again replaces its answer, not its calls.
  void add(const std::string& name, std::string_view out, int exitCode = 0,
           std::string_view err = "");
  // Exits 1 after printing `out` on stderr when the arguments are exactly
  // `args`; every other call runs `otherwise` (/bin/sh code, "$@" the
  // arguments), which by default succeeds silently.
  void failOn(const std::string& name, const std::vector<std::string>& args,
              std::string_view out = "", std::string_view otherwise = "exit 0\n");
  // Runs `body` as /bin/sh code after recording; "$@" holds the arguments.
  void addScript(const std::string& name, std::string_view body);
  // One entry per call, in call order, without argv[0].
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Puts the directory first on PATH until this object ends.
  void prependToPath();

 private:
  void writeScript(const std::string& name, std::string_view body);
  std::string dataPath(const std::string& name, std::string_view what) const;

  std::string top_;
  std::string dir_;
  bool pathChanged_ = false;
  std::optional<std::string> previousPath_;
};

// Whether a transient timer of the systemd-run stand-in whose state is under
// `stateDir` still sleeps or runs its command: once none does, none can fire.
bool standInTimerAlive(const std::string& stateDir);

// A word /bin/sh reads back as `s` (platform shellQuote).
std::string shellQuote(std::string_view s);

}  // namespace zyt::test
