#pragma once
// Installing a configuration file that a daemon reads: written beside its
// place, judged by the daemon's own checker before or right after the swap,
// and the daemon reloaded. A file the checker refuses never stays live.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/tools.h"

namespace zyt {

struct DaemonFile {
  std::string path;  // a system path; sysPath() is applied inside
  // For a new file; an existing one keeps any stricter bits, its owner and
  // its group.
  mode_t mode = 0644;
  // Given to the written file before it replaces the old one, so the daemon
  // never sees it otherwise; names resolved on this machine. Empty: as today
  // (root's for a new file, the old file's for a replaced one).
  std::string owner;
  std::string group;
  // Candidate: the checker judges the written sibling, named by an argument
  //            "{}" of checkArgv, before it replaces the file.
  // InPlace:   the file is replaced, the checker judges the live
  //            configuration (an include file its main configuration names),
  //            and on refusal the previous bytes are put back.
  enum class Check { Candidate, InPlace } check = Check::Candidate;
  std::optional<tools::Command> checkArgv;   // none: the text is trusted as it is
  std::optional<tools::Command> reloadArgv;  // none: no reload
  std::chrono::seconds deadline{30};    // for each program run
};

// The step an installation stopped at. At Write (which includes reading the
// previous bytes and giving the new file its owner) and Rename the old file is untouched; at Check it is back
// in place, or a new file removed again, unless restoreError says otherwise;
// at Reload the new file is installed and checked.
enum class DaemonFileStep { Done, Write, Rename, Check, Reload };

struct DaemonFileResult {
  DaemonFileStep failed = DaemonFileStep::Done;
  Error error;          // the failing step's own text ("exit status 1", "rename A B: ...")
  std::string output;   // the checker's or reloader's output, both streams in order
  Error restoreError;   // putting the previous bytes back failed too
  explicit operator bool() const { return failed != DaemonFileStep::Done; }
};

DaemonFileResult installDaemonFile(const DaemonFile& file, std::string_view text);
// The same with the text written as it is made.
DaemonFileResult installDaemonFile(const DaemonFile& file, const TextProducer& produce);

}  // namespace zyt
