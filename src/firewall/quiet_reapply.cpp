#include "firewall/quiet_reapply.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "firewall/apply.h"
#include "firewall/model/config_store.h"
#include "firewall/iface_resolver.h"
#include "firewall/objects/alias_resolution.h"
#include "firewall/objects/fqdn_blocks.h"
#include "firewall/render_ruleset.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"

namespace zyt::firewall {

namespace {

using namespace std::chrono_literals;

constexpr auto kNftTimeout = 120s;

RunResult nft(std::vector<std::string> args) {
  RunOptions o;
  o.argv = {"nft"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.combinedOutput = true;
  o.timeout = kNftTimeout;
  return runProcess(o);
}

// A fresh file of a unique name (created exclusively, mode 0600).
Error createTemp(std::string& path, int& fd) {
  const std::string dir = sysPath("/tmp");
  std::string name = dir + "/zyt-alias-reapply-XXXXXX.nft";
  fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return pathError("createtemp", dir + "/zyt-alias-reapply-*.nft", errno);
  path = name;
  return {};
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void reapplyOnce() {
  objects::refreshFQDNs();
  const FirewallConfigV2 cfg = readFirewallConfigV2();
  objects::applyFqdnAliasDnsBlocks(cfg);
  const std::string script = renderFirewallNftV2(liveIfaceResolver{}, cfg);

  std::string path;
  int fd = -1;
  if (Error err = createTemp(path, fd)) {
    logf("alias reapply: temp file: {}", err.message());
    return;
  }
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{path, fd};

  // The check judges the very text the load runs: with the delete lines in
  // front, nft checks it as a replacement of the live tables, not a merge.
  if (Error err = writeAll(fd, path, atomicLoadText(script))) {
    logf("alias reapply: write: {}", err.message());
    return;
  }
  ::close(cleanup.fd);
  cleanup.fd = -1;

  const RunResult checked = nft({"-c", "-f", path});
  if (checked.error) {
    logf("alias reapply: rendered nft invalid, NOT applying: {}: {}", checked.error.message(),
         checked.out);
    return;
  }
  const RunResult loaded = nft({"-f", path});
  if (loaded.error) {
    logf("alias reapply: nft load failed: {}: {}", loaded.error.message(), loaded.out);
  }
}

// Runs are numbered; a caller needs a run that starts after it called.
std::mutex runMu;
std::condition_variable runCv;
bool running = false;
uint64_t started = 0;
uint64_t finished = 0;

}  // namespace

void reapplyFirewallQuiet() {
  if (lookPath("nft").empty()) return;
  std::unique_lock lk(runMu);
  const uint64_t need = started + 1;
  runCv.wait(lk, [&] { return !running || finished >= need; });
  if (finished >= need) return;
  running = true;
  started = need;
  lk.unlock();
  struct Done {
    uint64_t run;
    ~Done() {
      {
        std::lock_guard g(runMu);
        running = false;
        finished = run;
      }
      runCv.notify_all();
    }
  } done{need};
  reapplyOnce();
}

}  // namespace zyt::firewall
