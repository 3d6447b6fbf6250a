#include "system/release_install.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/download.h"
#include "platform/written_files.h"
#include "platform/file_set.h"
#include "platform/files.h"
#include "platform/http_probe.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/sha256.h"
#include "platform/shell.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/tree_walk.h"
#include "system/package_lock.h"
#include "platform/json_codec.h"

namespace zyt::system {

namespace {

// The staged version the swap puts live (the program and the pages are
// copied beside their places by cp).
[[maybe_unused]] const WrittenFile& kStagedVersion = declareWrittenFile("/opt/zyt-os/VERSION.new", 0644);

}  // namespace

std::mutex updateLock;

namespace {

namespace fs = std::filesystem;

// The downloader holds a body in memory; a release is far below this.
constexpr size_t kReleaseMaxBytes = size_t{512} << 20;

std::string binPath() { return sysPath("/opt/zyt-os/packages/zytd/zyt-api"); }
std::string uiPath() { return sysPath("/opt/zyt-os/ui/dist"); }
std::string versionPath() { return sysPath("/opt/zyt-os/VERSION"); }
std::string pubkeyPath() { return sysPath("/etc/zyt/release-pubkeys/zyt-release.pub"); }
std::string stagingDir() { return sysPath("/var/lib/zyt/staging"); }
std::string backupDir() { return sysPath("/var/lib/zyt/backup"); }
std::string updateHistoryPath() { return sysPath("/var/lib/zyt/update-history.json"); }
std::string pendingPath() { return sysPath("/var/lib/zyt/update-pending.json"); }
// Left by the timer when it moved the previous files back.
std::string firedPath() { return sysPath("/var/lib/zyt/update-rolled-back.json"); }
// Left by the timer when it could not: the release stays as swapped.
std::string rollbackFailedPath() { return sysPath("/var/lib/zyt/update-rollback-failed.json"); }

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

Error removeAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return pathError("unlinkat", p, ec.value());
  return {};
}

// Copies and unpacks of a release take as long as they take.
const tools::ToolOptions kUnbounded{.combinedOutput = true, .timeout = RunOptions::kNoDeadline};

std::string smokeTimeoutText(std::chrono::seconds limit) {
  return fmt::format("smoke test timed out \u2014 zyt-api did not respond on /api/me within {}",
                     text::formatDuration(std::chrono::nanoseconds(limit).count()));
}

void cancelUpdateTimer() {
  tools::run("systemctl", {"stop", fmt::format("{}.timer", kUpdateRollbackUnit)}, tools::kCombined)
      .ignored("no timer armed is the usual case");
  tools::run("systemctl",
             {"reset-failed", fmt::format("{}.service", kUpdateRollbackUnit),
              fmt::format("{}.timer", kUpdateRollbackUnit)},
             tools::kCombined)
      .ignored("no unit left failed is the usual case");
}

Error armUpdateTimer() {
  cancelUpdateTimer();
  const RunResult r = tools::run("systemd-run",
      {fmt::format("--unit={}", kUpdateRollbackUnit),
       fmt::format("--on-active={}s", kConfirmWindow.count()), "--timer-property=AccuracySec=1s",
       "--collect", "/bin/sh", "-c", updateRollbackCommand()},
      {.combinedOutput = true});
  if (r.error) return errorf("{}: {}", r.error.message(), r.out);
  return {};
}

// A migration that resolves (symlinks included) outside the unpacked
// release is refused.
bool insideDir(const std::string& path, const std::string& dir) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path d = fs::canonical(dir, ec);
  if (ec) return false;
  auto [de, pe] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return de == d.end() && pe != p.end();
}

// The payload's members are copied with their kind, so a symbolic link (or
// a device, a pipe) would go live as itself: only regular files, and
// directories of them, are installed. What is wrong with the first other
// member, or nothing.
std::optional<std::string> irregularPayloadMember(const std::string& unpackDir) {
  std::error_code ec;
  const auto kind = [&ec](const std::string& p) { return fs::symlink_status(p, ec).type(); };
  const auto refuse = [&](const fs::path& p, const char* want) {
    return fmt::format("release member {} is not {}", p.lexically_relative(unpackDir).string(), want);
  };
  std::string base = unpackDir;
  if (kind(unpackDir + "/payload") != fs::file_type::not_found) {
    base = unpackDir + "/payload";
    if (kind(base) != fs::file_type::directory) return refuse(base, "a directory");
  }
  if (const auto t = kind(base + "/zyt-api"); t != fs::file_type::not_found && t != fs::file_type::regular) {
    return refuse(base + "/zyt-api", "a regular file");
  }
  const std::string ui = base + "/ui-dist";
  if (const auto t = kind(ui); t != fs::file_type::directory) {
    if (t == fs::file_type::not_found) return std::nullopt;
    return refuse(ui, "a directory");
  }
  if (const auto member = firstIrregularEntry(ui, ec)) return refuse(*member, "a regular file or directory");
  if (ec) return refuse(ui, "readable");
  return std::nullopt;
}

}  // namespace

std::string releaseJournalPath() { return sysPath("/var/lib/zyt/release-swap.journal"); }

Error downloadFile(const std::string& url, const std::string& dest) {
  DownloadRequest req{.url = url,
                      .maxBytes = kReleaseMaxBytes,
                      .deadline = std::chrono::seconds(300),
                      .caFile = releaseCAFile(),
                      .httpsOnly = true};
  DownloadResult res;
  if (Error err = download(req, res)) return err;
  if (res.status != 200) return errorf("download {} http {}", url, res.status);
  return writeFile(dest, res.body, 0666);
}

Error minisignVerify(const std::string& file, const std::string& sig) {
  const std::string key = pubkeyPath();
  if (!exists(key)) {
    return errorf("ZYT release public key missing at {} \u2014 appliance not provisioned", key);
  }
  const RunResult r = tools::run("minisign", {"-V", "-p", key, "-x", sig, "-m", file},
                                 tools::kCombined);
  if (r.error) return errorf("minisign verify failed: {}", r.out);
  return {};
}

Error sha256OfFile(const std::string& path, std::string& hex) {
  std::string data;
  if (Error err = readFile(path, data)) return err;
  hex = sha256sum(data);
  return {};
}

Error runPreflight(const ManifestPreflight& p) {
  if (!p.min_kernel.empty()) {
    const std::string running(text::trimSpace(tools::run("uname", {"-r"}, tools::kCombined).out));
    if (versionLess(running, p.min_kernel)) {
      return errorf("kernel {} < required {}", running, p.min_kernel);
    }
  }
  if (p.min_disk_free_gb > 0) {
    const RunResult r = tools::run("df", {"--output=avail", "-BG", sysPath("/var/lib/zyt")},
                                   tools::kCombined);
    const auto lines = text::split(text::trimSpace(r.out), "\n");
    if (lines.size() >= 2) {
      std::string_view v = text::trimSpace(lines[1]);
      if (v.ends_with("G")) v.remove_suffix(1);
      int64_t gb = 0;
      text::scanLeadingInt(v, gb);
      if (gb < p.min_disk_free_gb) {
        return errorf("disk free {}G < required {}G", gb, p.min_disk_free_gb);
      }
    }
  }
  return {};
}

Error snapshotInstall(const std::string& dir) {
  (void)removeAll(dir);
  if (Error err = mkdirAll(dir, 0755)) return err;
  for (const std::string& item : {binPath(), uiPath(), sysPath("/etc/zyt")}) {
    if (!exists(item)) continue;
    const RunResult r = tools::run("cp", {"-a", item, dir + "/"}, kUnbounded);
    if (r.error) return errorf("cp {}: {} {}", item, r.error.message(), r.out);
  }
  return {};
}

void removeStagedItems() {
  (void)removeAll(binPath() + ".new");
  (void)removeAll(uiPath() + ".new");
  (void)removeAll(versionPath() + ".new");
}

// "swap ui": a set's step named by the item whose move failed, where one did.
std::string stepNamingItem(std::string_view step, const Error& err) {
  const std::string& m = err.message();
  const char* item = m.find(binPath()) != std::string::npos       ? " binary"
                     : m.find(uiPath()) != std::string::npos      ? " ui"
                     : m.find(versionPath()) != std::string::npos ? " version"
                                                                  : "";
  return std::string(step) + item;
}

Error installFromStaging(const std::string& unpackDir, const std::string& version) {
  const std::string content = exists(unpackDir + "/payload") ? unpackDir + "/payload" : unpackDir;
  if (exists(content + "/zyt-api")) {
    const RunResult r = tools::run("cp", {"-a", content + "/zyt-api", binPath() + ".new"},
                                   tools::kCombined);
    if (r.error) return errorf("cp zyt-api: {} {}", r.error.message(), r.out);
  }
  if (exists(content + "/ui-dist")) {
    (void)removeAll(uiPath() + ".new");
    const RunResult r =
        tools::run("cp", {"-a", content + "/ui-dist", uiPath() + ".new"}, kUnbounded);
    if (r.error) return errorf("cp ui: {} {}", r.error.message(), r.out);
  }
  return writeFile(versionPath() + ".new", version + "\n", 0644);
}

Error swapStaged() {
  const std::string items[] = {binPath(), uiPath(), versionPath()};
  if (std::none_of(std::begin(items), std::end(items),
                   [](const std::string& live) { return exists(live + ".new"); })) {
    return {};
  }
  // One swap, all items or none; the ".prev" copies it keeps describe this
  // swap alone: an older one beside an item this release does not replace
  // would be put live by a rollback.
  FileSet set({.journal = releaseJournalPath(), .oldSuffix = ".prev", .keepOld = true});
  for (const std::string& live : items) {
    if (exists(live + ".new")) {
      set.install(live, live + ".new");
    } else if (Error err = removeAll(live + ".prev")) {
      return wrapError("swap", err);
    }
  }
  if (Error err = set.commit()) return wrapError(stepNamingItem("swap", err), err);
  return {};
}

void scheduleRestart() {
  spawnTask("restart zyt-api", [] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const RunResult r = tools::run("systemctl", {"restart", "zyt-api"}, tools::kCombined);
    if (r.error) logf("update: restart of zyt-api failed: {}: {}", r.error.message(), r.out);
  });
}

Error smokeTest(std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::string host;
  std::string port;
  // The address the service listens on (ZYT_API_ADDR exists for tests).
  const char* addr = std::getenv("ZYT_API_ADDR");
  const std::string listen = addr != nullptr && *addr != '\0' ? addr : "127.0.0.1:8080";
  if (Error err = net::splitHostPort(listen, host, port)) return err;
  if (host.empty()) host = "127.0.0.1";
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) return Error(smokeTimeoutText(limit));
    const HttpProbe res = probeHttp(host, std::atoi(port.c_str()), "/api/me", std::chrono::seconds(5));
    if (res.failure == HttpProbe::None && (res.status == 200 || res.status == 401)) return {};
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

bool anyPrevItems() {
  return exists(binPath() + ".prev") || exists(uiPath() + ".prev") ||
         exists(versionPath() + ".prev");
}

Error rollbackFromSnapshot(const std::string& dir, const FileSetSeams& seams) {
  if (!exists(dir)) return errorf("snapshot {} missing", dir);
  std::vector<std::string> back;
  for (const std::string& live : {binPath(), uiPath(), versionPath()}) {
    if (exists(live + ".prev")) back.push_back(live);
  }
  if (back.empty()) return {};
  // Copies of the ".prev" items go live, as one set: a failed set leaves
  // every item as it was and the ".prev" items there for the next try.
  const auto copyOf = [](const std::string& live) { return live + std::string(kNewSuffix); };
  const auto dropCopies = [&] {
    for (const std::string& live : back) (void)removeAll(copyOf(live));
  };
  FileSet set({.journal = releaseJournalPath(), .seams = seams});
  for (const std::string& live : back) {
    (void)removeAll(copyOf(live));
    if (const RunResult r = tools::run("cp", {"-a", live + ".prev", copyOf(live)}, kUnbounded);
        r.error) {
      dropCopies();
      const Error err = errorf("cp {}.prev: {} {}", live, r.error.message(), text::trimSpace(r.out));
      return wrapError(stepNamingItem("rollback", err), err);
    }
    set.install(live, copyOf(live));
  }
  if (Error err = set.commit()) {
    dropCopies();
    return wrapError(stepNamingItem("rollback", err), err);
  }
  // Moved back once: a second rollback finds nothing to move.
  for (const std::string& live : back) {
    if (Error err = removeAll(live + ".prev")) logf("update: rollback: {}", err.message());
  }
  return {};
}

std::string updateRollbackCommand() {
  // The shell's form of the file set: each item steps aside and its ".prev"
  // takes its place; a move that fails puts every item already moved back,
  // so the three stay one release, and the marker says which way it went.
  const std::string items[] = {binPath(), uiPath(), versionPath()};
  std::string moves = "ok=1; ";
  std::string undo, drop;
  for (size_t i = 0; i < std::size(items); ++i) {
    const std::string live = shellQuote(items[i]);
    const std::string prev = shellQuote(items[i] + ".prev");
    const std::string old = shellQuote(items[i] + ".zyt-old");
    moves += fmt::format(
        "if [ $ok = 1 ] && [ -e {1} ]; then rm -rf {2}; "
        "if [ -e {0} ] && ! mv -f {0} {2}; then ok=0; "
        "elif mv -f {1} {0}; then m{3}=1; "
        "else ok=0; if [ -e {2} ]; then mv -f {2} {0}; fi; fi; fi; ",
        live, prev, old, i);
    undo = fmt::format("if [ \"$m{3}\" = 1 ]; then mv -f {0} {1}; if [ -e {2} ]; then mv -f {2} {0}; fi; fi; ", live,
                       prev, old, i) +
           undo;
    drop += " " + old;
  }
  return moves + "if [ $ok = 1 ]; then rm -rf" + drop + "; mv -f " + shellQuote(pendingPath()) + " " +
         shellQuote(firedPath()) + "; logger -t zyt-update 'update not confirmed: rolled back'; else " + undo +
         "mv -f " + shellQuote(pendingPath()) + " " + shellQuote(rollbackFailedPath()) +
         "; logger -t zyt-update 'update not confirmed: the rollback failed'; fi; systemctl restart zyt-api";
}

void cleanupOldSnapshots(size_t keep) {
  std::vector<std::string> names;
  if (readDir(backupDir(), names) || names.size() <= keep) return;
  std::vector<std::pair<fs::file_time_type, std::string>> dated;
  for (const auto& n : names) {
    std::error_code ec;
    const auto t = fs::last_write_time(backupDir() + "/" + n, ec);
    if (!ec) dated.emplace_back(t, n);
  }
  std::sort(dated.begin(), dated.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < dated.size(); ++i) (void)removeAll(backupDir() + "/" + dated[i].second);
}

UpdateHistory readHistory() {
  std::string text;
  UpdateHistory h;
  if (readFile(updateHistoryPath(), text) || json::unmarshal(text, h)) return {};
  return h;
}

void recordHistory(const std::string& from, const std::string& to, const std::string& outcome,
                   const std::string& detail, const std::string& snapshot) {
  static std::mutex historyMu;
  std::lock_guard lock(historyMu);
  UpdateHistory h = readHistory();
  auto entries = json::Slice<UpdateHistoryEntry>::emptyList();
  entries.push_back({.timestamp = nowRFC3339(),
                     .from_version = from,
                     .to_version = to,
                     .outcome = outcome,
                     .detail = detail,
                     .snapshot_path = snapshot});
  for (auto& e : h.entries) {
    if (entries.size() >= 50) break;
    entries.push_back(std::move(e));
  }
  h.entries = std::move(entries);
  (void)writeFile(updateHistoryPath(), json::marshalIndent(h), 0644);
}

Error applyUpdate(std::string& installed) {
  std::lock_guard lock(updateLock);
  const UpdateState st = updateStateCopy();
  if (!st.manifest) return Error("no manifest cached; check first");
  const ReleaseManifest m = *st.manifest;
  const std::string from = st.current_version;
  const std::string target = m.current_version;
  if (target == from) return errorf("already at version {}", from);
  // Both versions name the snapshot directory; the manifest's text becomes
  // paths, URLs and arguments below.
  if (Error err = validateManifest(m)) return err;
  if (!isReleaseVersion(from)) return errorf("invalid installed version {}", text::quote(from));

  setInstallStatus(true, "starting");
  struct ClearStatus {
    ~ClearStatus() { setInstallStatus(false, ""); }
  } clearStatus;
  auto failed = [&](const std::string& outcome, const std::string& detail,
                    const std::string& snapshot, Error err) {
    recordHistory(from, target, outcome, detail, snapshot);
    return err;
  };

  if (Error err = runPreflight(m.preflight)) {
    return failed("failed", "preflight: " + err.message(), "",
                  Error("preflight failed: " + err.message()));
  }

  setInstallStatus(true, "downloading");
  const std::string archive = stagingDir() + "/incoming.tar.gz";
  const std::string sig = archive + ".minisig";
  // A half-done pair is of no use to a later install either.
  struct RemoveDownloads {
    std::string a, s;
    ~RemoveDownloads() {
      (void)removeFile(a);
      (void)removeFile(s);
    }
  } removeDownloads{archive, sig};
  if (Error err = mkdirAll(stagingDir(), 0755)) {
    return failed("failed", "download: " + err.message(), "", err);
  }
  if (Error err = downloadFile(m.tarball.url, archive)) {
    return failed("failed", "download: " + err.message(), "", err);
  }
  if (Error err = downloadFile(m.tarball.minisign_sig_url, sig)) {
    return failed("failed", "download: " + err.message(), "", err);
  }

  setInstallStatus(true, "verifying signature");
  if (Error err = minisignVerify(archive, sig)) {
    return failed("failed", "minisign: " + err.message(), "",
                  Error("signature invalid: " + err.message()));
  }

  setInstallStatus(true, "verifying checksum");
  std::string got;
  if (Error err = sha256OfFile(archive, got)) {
    return failed("failed", "sha256: " + err.message(), "", err);
  }
  if (text::toLower(m.tarball.sha256) != got) {
    const std::string text = fmt::format("sha mismatch want={} got={}", m.tarball.sha256, got);
    return failed("failed", text, "", Error(text));
  }

  setInstallStatus(true, "snapshotting current install");
  const std::string snapshot = backupDir() + "/" + fmt::format("{}-to-{}", from, target);
  if (Error err = snapshotInstall(snapshot)) {
    return failed("failed", "snapshot: " + err.message(), "", err);
  }

  setInstallStatus(true, "extracting");
  const std::string unpack = stagingDir() + "/" + target;
  (void)removeAll(unpack);
  if (Error err = mkdirAll(unpack, 0755)) {
    return failed("failed", "stage mkdir: " + err.message(), snapshot, err);
  }
  if (const RunResult r = tools::run("tar", {"-xzf", archive, "-C", unpack}, kUnbounded);
      r.error) {
    return failed("failed", "extract: " + r.error.message() + " " + r.out, snapshot,
                  Error("extract: " + r.error.message()));
  }

  if (const auto bad = irregularPayloadMember(unpack)) {
    return failed("failed", "payload: " + *bad, snapshot, Error(*bad));
  }

  for (const auto& mig : m.schema_migrations) {
    setInstallStatus(true, "running migration " + mig.id);
    const std::string script = unpack + "/" + mig.script_path;
    if (!exists(script)) {
      return failed("failed", "missing migration " + mig.id, snapshot,
                    errorf("migration script missing: {}", script));
    }
    if (!insideDir(script, unpack)) {
      return failed("failed", "migration " + mig.id + ": script outside the release", snapshot,
                    errorf("migration script outside the release: {}", script));
    }
    // A migration may run the package tools: not beside another package run,
    // and, holding their lock, within their deadline.
    std::lock_guard packages(aptLock);
    const auto deadline = packageToolDeadline.load();
    const auto started = std::chrono::steady_clock::now();
    if (const RunResult r = tools::run("bash", {script}, {.combinedOutput = true, .timeout = deadline});
        r.error) {
      const std::string why =
          std::chrono::steady_clock::now() - started >= deadline
              ? "timed out after " +
                    text::formatDuration(std::chrono::nanoseconds(deadline).count())
              : r.error.message();
      return failed("failed", "migration " + mig.id + ": " + why + " " + r.out, snapshot,
                    Error("migration failed: " + why));
    }
  }

  setInstallStatus(true, "installing");
  removeStagedItems();
  if (Error err = installFromStaging(unpack, target)) {
    removeStagedItems();
    return failed("rolled_back", "install: " + err.message(), snapshot,
                  Error("install failed, rolled back: " + err.message()));
  }

  setInstallStatus(true, "restarting services");
  Error swapErr = swapStaged();
  if (!swapErr) {
    const UpdatePending pending{
        .from_version = from, .to_version = target, .snapshot_path = snapshot};
    (void)removeFile(firedPath());
    (void)removeFile(rollbackFailedPath());
    if (Error err = writeFile(pendingPath(), json::marshalIndent(pending), 0644)) {
      swapErr = wrapError("write pending record", err);
    } else if (Error err = armUpdateTimer()) {
      (void)removeFile(pendingPath());
      swapErr = wrapError("arm rollback timer", err);
    }
  }
  if (swapErr) {
    // A failed swap put everything back itself; a failed step after it finds
    // the ".prev" items and moves them back.
    const Error back = rollbackFromSnapshot(snapshot);
    removeStagedItems();
    if (back) {
      return failed("failed", "restart: " + swapErr.message() + "; rollback: " + back.message(), snapshot,
                    Error("restart failed, not rolled back: " + swapErr.message() + "; " + back.message()));
    }
    return failed("rolled_back", "restart: " + swapErr.message(), snapshot,
                  Error("restart failed, rolled back: " + swapErr.message()));
  }
  // The restarted process confirms the swap (confirmPendingUpdate); until
  // then the timer holds the way back.
  scheduleRestart();
  installed = target;
  return {};
}

void confirmPendingUpdate() {
  UpdatePending p;
  std::string text;
  if (!readFile(rollbackFailedPath(), text)) {
    (void)json::unmarshal(text, p);
    recordHistory(p.from_version, p.to_version, "failed",
                  "smoke: " + smokeTimeoutText(kSmokeLimit) + "; rollback: an item could not be moved back",
                  p.snapshot_path);
    (void)removeFile(rollbackFailedPath());
    logLine("update: the restarted service never confirmed and the previous release could not be put back");
    return;
  }
  if (!readFile(firedPath(), text)) {
    (void)json::unmarshal(text, p);
    recordHistory(p.from_version, p.to_version, "rolled_back",
                  "smoke: " + smokeTimeoutText(kSmokeLimit), p.snapshot_path);
    (void)removeFile(firedPath());
    logLine("update: the restarted service never confirmed; the previous release is back");
    return;
  }
  if (readFile(pendingPath(), text)) return;
  if (json::unmarshal(text, p)) {
    (void)removeFile(pendingPath());
    return;
  }
  std::lock_guard lock(updateLock);
  setInstallStatus(true, "smoke testing (90s)");
  const Error err = smokeTest();
  cancelUpdateTimer();
  (void)removeFile(pendingPath());
  if (!err) {
    cleanupOldSnapshots(3);
    recordHistory(p.from_version, p.to_version, "success", "upgrade complete", p.snapshot_path);
    setInstallStatus(false, "");
    return;
  }
  if (const Error back = rollbackFromSnapshot(p.snapshot_path)) {
    recordHistory(p.from_version, p.to_version, "failed",
                  "smoke: " + err.message() + "; rollback: " + back.message(), p.snapshot_path);
    setInstallStatus(false, "FAILED: smoke test failed, not rolled back: " + err.message() + "; " +
                                back.message());
    return;
  }
  recordHistory(p.from_version, p.to_version, "rolled_back", "smoke: " + err.message(),
                p.snapshot_path);
  setInstallStatus(false, "FAILED: smoke test failed, rolled back: " + err.message());
  scheduleRestart();
}

}  // namespace zyt::system

ZYT_JSON_INSTANTIATE(zyt::system::UpdateHistoryEntry);
ZYT_JSON_INSTANTIATE(zyt::system::UpdateHistory);
ZYT_JSON_INSTANTIATE(zyt::system::UpdatePending);
