#include "platform/daemon_file.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/files.h"
#include "platform/root.h"

namespace zyt {
namespace {

RunResult runStep(tools::Command command, const DaemonFile& file, const std::string& candidate) {
  for (auto& arg : command.args) {
    if (arg == "{}") arg = candidate;
  }
  return tools::run(command, {.combinedOutput = true, .timeout = file.deadline});
}

DaemonFileResult failure(DaemonFileStep step, Error error, std::string output = {}) {
  DaemonFileResult r;
  r.failed = step;
  r.error = std::move(error);
  r.output = std::move(output);
  return r;
}

// The ids DaemonFile's owner and group name; -1 keeps that one as it is.
Error resolveOwner(const DaemonFile& file, uid_t& uid, gid_t& gid) {
  uid = static_cast<uid_t>(-1);
  gid = static_cast<gid_t>(-1);
  if (!file.owner.empty()) {
    const struct passwd* pw = ::getpwnam(file.owner.c_str());
    if (!pw) return Error("user: unknown user " + file.owner);
    uid = pw->pw_uid;
  }
  if (!file.group.empty()) {
    const struct group* gr = ::getgrnam(file.group.c_str());
    if (!gr) return Error("group: unknown group " + file.group);
    gid = gr->gr_gid;
  }
  return {};
}

}  // namespace

DaemonFileResult installDaemonFile(const DaemonFile& file, std::string_view text) {
  return installDaemonFile(file, [text](FileSink& out) { out.append(text); });
}

DaemonFileResult installDaemonFile(const DaemonFile& file, const TextProducer& produce) {
  const std::string path = sysPath(file.path);
  ReplaceOptions opts;
  opts.mode = file.mode;
  opts.keepStricterMode = true;
  const bool inPlace = file.check == DaemonFile::Check::InPlace && file.checkArgv;

  // What to put back when the live configuration is refused: a non-regular
  // file in the way is left for the rename to report.
  std::optional<std::string> previous;
  mode_t previousMode = 0;
  if (struct stat st {}; inPlace && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    previous.emplace();
    previousMode = st.st_mode & 07777;
    if (Error err = readFile(path, *previous)) return failure(DaemonFileStep::Write, err);
  }

  uid_t uid = 0;
  gid_t gid = 0;
  if (Error err = resolveOwner(file, uid, gid)) return failure(DaemonFileStep::Write, err);
  if (Error err = writeSibling(path, produce, opts)) return failure(DaemonFileStep::Write, err);
  if (!file.owner.empty() || !file.group.empty()) {
    const std::string candidate = siblingPath(path, opts);
    if (::chown(candidate.c_str(), uid, gid) != 0) {
      Error err = pathError("chown", candidate, errno);
      (void)removeFile(candidate);
      return failure(DaemonFileStep::Write, err);
    }
  }
  if (file.check == DaemonFile::Check::Candidate && file.checkArgv) {
    RunResult checked = runStep(*file.checkArgv, file, siblingPath(path, opts));
    if (checked.error) {
      (void)removeFile(siblingPath(path, opts));  // the refused candidate
      return failure(DaemonFileStep::Check, checked.error, std::move(checked.out));
    }
  }
  if (Error err = renameSibling(path, opts)) return failure(DaemonFileStep::Rename, err);

  if (inPlace) {
    RunResult checked = runStep(*file.checkArgv, file, path);
    if (checked.error) {
      DaemonFileResult r = failure(DaemonFileStep::Check, checked.error, std::move(checked.out));
      ReplaceOptions back;
      back.mode = previousMode;
      r.restoreError = previous ? replaceFile(path, *previous, back) : removeFile(path);
      return r;
    }
  }

  if (file.reloadArgv) {
    RunResult reloaded = runStep(*file.reloadArgv, file, path);
    if (reloaded.error) {
      return failure(DaemonFileStep::Reload, reloaded.error, std::move(reloaded.out));
    }
  }
  return {};
}

}  // namespace zyt
