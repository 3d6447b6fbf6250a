#include "support/stand_ins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "platform/shell.h"
#include "support/temp_root.h"

namespace zyt::test {

std::string shellQuote(std::string_view s) { return zyt::shellQuote(s); }

StandIns::StandIns() : top_(makeTempDir("zyt-standins")), dir_(top_ + "/bin") {
  // Programs in bin (the PATH entry), fixtures and call logs in data.
  if (Error e = mkdirAll(dir_, 0755)) ADD_FAILURE() << e.message();
  if (Error e = mkdirAll(top_ + "/data", 0755)) ADD_FAILURE() << e.message();
}

StandIns::~StandIns() {
  if (pathChanged_) setEnv("PATH", previousPath_);
  std::error_code ec;
  std::filesystem::remove_all(top_, ec);
}

std::string StandIns::dataPath(const std::string& name, std::string_view what) const {
  return top_ + "/data/" + name + "." + std::string(what);
}

void StandIns::writeScript(const std::string& name, std::string_view body) {
  if (name.empty() || name.find('/') != std::string::npos) {
    ADD_FAILURE() << "bad stand-in name: " << name;
    return;
  }
  // One record per call: "count NUL arg NUL arg NUL ..." (arguments cannot
  // hold NUL). A small record is one append, so calls made at the same time
  // never mix; a large one (the shell writes it in pieces) is gathered in a
  // file of its own first. The small path costs no extra process.
  const std::string log = shellQuote(dataPath(name, "calls"));
  const std::string rec = shellQuote(dataPath(name, "rec")) + ".$$";
  std::string script = "#!/bin/sh\n";
  script += "_zyt_n=0\nfor _zyt_a in \"$@\"; do _zyt_n=$((_zyt_n + ${#_zyt_a} + 1)); done\n";
  script += "if [ \"$_zyt_n\" -lt 4000 ]; then printf '%s\\000' \"$#\" \"$@\" >> " + log + "\n";
  script += "else printf '%s\\000' \"$#\" \"$@\" > " + rec + "; cat " + rec + " >> " + log +
            "; rm -f " + rec + "; fi\n";
  script += "unset _zyt_n _zyt_a\n";
  script += body;
  if (!body.empty() && body.back() != '\n') script += '\n';
  // Written beside and renamed in, so a running call never sees half a script.
  const std::string target = dir_ + "/" + name;
  ReplaceOptions opts;
  opts.mode = 0755;
  opts.tmpPath = dataPath(name, "new");
  if (Error e = replaceFile(target, script, opts)) {
    ADD_FAILURE() << e.message();
  }
}

void StandIns::add(const std::string& name, std::string_view out, int exitCode,
                   std::string_view err) {
  if (name.empty() || name.find('/') != std::string::npos) {
    ADD_FAILURE() << "bad stand-in name: " << name;
    return;
  }
  // Small text answers from inside the script (a quoted literal keeps every
  // byte but NUL); anything else from a fixture file.
  auto answer = [&](std::string_view text, std::string_view what, std::string_view redirect) {
    if (text.empty()) return std::string();
    if (text.size() <= 16384 && text.find('\0') == std::string_view::npos) {
      return "printf '%s' " + shellQuote(text) + std::string(redirect) + "\n";
    }
    const std::string file = dataPath(name, what);
    if (Error e = writeFile(file, text, 0644)) ADD_FAILURE() << e.message();
    return "cat " + shellQuote(file) + std::string(redirect) + "\n";
  };
  writeScript(name, answer(out, "out", "") + answer(err, "err", " >&2") + "exit " +
                        std::to_string(exitCode) + "\n");
}

void StandIns::failOn(const std::string& name, const std::vector<std::string>& args,
                      std::string_view out, std::string_view otherwise) {
  std::string test = "[ \"$#\" -eq " + std::to_string(args.size()) + " ]";
  for (size_t i = 0; i < args.size(); ++i) {
    test += " && [ \"${" + std::to_string(i + 1) + "}\" = " + shellQuote(args[i]) + " ]";
  }
  writeScript(name, "if " + test + "; then printf '%s' " + shellQuote(out) + " >&2; exit 1; fi\n" +
                        std::string(otherwise));
}

void StandIns::addScript(const std::string& name, std::string_view body) {
  writeScript(name, body);
}

std::vector<std::vector<std::string>> StandIns::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::string log;
  const std::string file = dataPath(name, "calls");
  if (!fileExists(file)) return out;
  if (Error e = readFile(file, log)) {
    ADD_FAILURE() << e.message();
    return out;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < log.size()) {
    const size_t nul = log.find('\0', start);
    if (nul == std::string::npos) {
      ADD_FAILURE() << "truncated call record in " << file;
      return out;
    }
    fields.push_back(log.substr(start, nul - start));
    start = nul + 1;
  }
  for (size_t i = 0; i < fields.size();) {
    const size_t count = std::stoul(fields[i++]);
    if (i + count > fields.size()) {
      ADD_FAILURE() << "truncated call record in " << file;
      return out;
    }
    out.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                     fields.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  return out;
}

void StandIns::prependToPath() {
  if (!pathChanged_) {
    previousPath_ = getEnv("PATH");
    pathChanged_ = true;
  }
  const auto current = getEnv("PATH");
  setEnv("PATH", current && !current->empty() ? dir_ + ":" + *current : dir_);
}

bool standInTimerAlive(const std::string& stateDir) {
  // Each sleeper holds a shared lock on this file while it lives.
  const std::string path = stateDir + "/timers.alive";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no timer was ever started here
  const bool alive = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return alive;
}

}  // namespace zyt::test
