#include "inspection/suricata_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "inspection/ips_engine.h"
#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"

namespace zyt::inspection {

namespace {

using namespace std::chrono_literals;

std::shared_mutex eveBufMu;
std::deque<ipsEvent> eveBuf;

// Lines of an open file from its current offset, each without its line
// feed (and one carriage return before it). `onLine` sees each line, or
// tooLong for one over `limit` bytes, and answers whether to go on; a last
// line without a line feed is passed only when `finalPartial`. Returns the
// number of bytes read through the last line feed handled.
int64_t scanLines(int fd, size_t limit, bool finalPartial,
                  const std::function<bool(std::string_view line, bool tooLong)>& onLine) {
  std::vector<char> buf(size_t{256} << 10);
  std::string carry;
  bool skipping = false;  // inside a line already reported too long
  int64_t read = 0, consumed = 0;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return onLine(line, false);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    while (start < chunk.size()) {
      const size_t lf = chunk.find('\n', start);
      const std::string_view piece =
          chunk.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
      if (!skipping && carry.size() + piece.size() > limit) {
        carry.clear();
        skipping = true;
        if (!onLine({}, true)) return consumed;
      }
      if (lf == std::string_view::npos) {
        if (!skipping) carry.append(piece);
        break;
      }
      const int64_t lineEnd = read + static_cast<int64_t>(lf) + 1;
      if (skipping) {
        skipping = false;
        consumed = lineEnd;
      } else if (carry.empty()) {
        consumed = lineEnd;
        if (!emit(piece)) return consumed;
      } else {
        carry.append(piece);
        consumed = lineEnd;
        const bool go = emit(carry);
        carry.clear();
        if (!go) return consumed;
      }
      start = lf + 1;
    }
    read += n;
  }
  if (finalPartial && !skipping && !carry.empty()) (void)emit(carry);
  return consumed;
}

bool keepable(std::string_view line) {
  // Most lines are flow and stats records: a line that cannot hold the two
  // kept types, even escaped, is not decoded at all.
  return line.find("alert") != std::string_view::npos ||
         line.find("drop") != std::string_view::npos ||
         line.find("\\u") != std::string_view::npos;
}

void keep(std::vector<ipsEvent>& batch) {
  if (batch.empty()) return;
  std::unique_lock lk(eveBufMu);
  for (ipsEvent& e : batch) eveBuf.push_back(std::move(e));
  while (eveBuf.size() > kEveBufferSize) eveBuf.pop_front();
  batch.clear();
}

RunResult run(std::vector<std::string> argv, bool combined = false) {
  RunOptions o;
  o.argv = std::move(argv);
  o.combinedOutput = combined;
  return runProcess(o);
}

}  // namespace

void EveTail::pass() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  if (st.st_size < pos_) pos_ = 0;
  if (st.st_size == pos_) return;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::lseek(fd, pos_, SEEK_SET) != pos_) {
    ::close(fd);
    return;
  }
  std::vector<ipsEvent> batch;
  const int64_t consumed =
      scanLines(fd, kEveLineLimit, false, [&](std::string_view line, bool tooLong) {
        if (tooLong || !keepable(line)) return true;
        ipsEvent e;
        if (json::unmarshal(line, e)) return true;
        if (e.event_type != "alert" && e.event_type != "drop") return true;
        batch.push_back(std::move(e));
        // Appended in bounded steps, so the buffer lock is never held long.
        if (batch.size() >= kEveBufferSize) keep(batch);
        return true;
      });
  keep(batch);
  ::close(fd);
  pos_ += consumed;
}

std::vector<ipsEvent> eveEvents() {
  std::shared_lock lk(eveBufMu);
  return {eveBuf.begin(), eveBuf.end()};
}

size_t eveBufferCount() {
  std::shared_lock lk(eveBufMu);
  return eveBuf.size();
}

void clearEveBufferForTest() {
  std::unique_lock lk(eveBufMu);
  eveBuf.clear();
}

void startEveTailer() {
  spawnTask("eve tail", [] {
    EveTail tail(sysPath(kEveLog));
    for (;;) {
      std::this_thread::sleep_for(2s);
      runGuarded("eve tail", [&] { tail.pass(); });
    }
  });
}

std::string suricataEffectiveMode() {
  const RunResult r = run({"sh", "-c", "ps -eo args= | grep '[s]uricata' | head -1"});
  if (r.error) return "";
  const std::string& line = r.out;
  if (line.find("-q ") != std::string::npos || line.find("--nfqueue") != std::string::npos) {
    return "ips";
  }
  if (line.find("af-packet") != std::string::npos) return "ids";
  return "";
}

bool ipsQueueHooked() { return !tools::nft({"list", "table", "inet", "zyt_ips"}).error; }

int64_t suricataRuleCount() {
  int64_t n = 0;
  for (const std::string_view f : {kSuricataRuleset, kCustomRulesFile, kSniRulesFile}) {
    const int fd = ::open(sysPath(f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)scanLines(fd, kEveLineLimit, true, [&](std::string_view line, bool tooLong) {
      if (tooLong) return false;
      const std::string_view t = go::trimSpace(line);
      if (!t.empty() && t.front() != '#') ++n;
      return true;
    });
    ::close(fd);
  }
  return n;
}

RestartInfo suricataRestartInfo() {
  RestartInfo info;
  const RunResult restarts = tools::systemctl({"show", "suricata", "-p", "NRestarts", "--value"});
  int64_t v = 0;
  if (!restarts.error && !go::atoi(go::trimSpace(restarts.out), v)) info.restarts = v;
  const RunResult pid = tools::systemctl({"show", "suricata", "-p", "MainPID", "--value"});
  const std::string p(go::trimSpace(pid.out));
  if (pid.error || p.empty() || p == "0") return info;
  const RunResult et = run({"ps", "-o", "etimes=", "-p", p});
  if (!et.error && !go::atoi(go::trimSpace(et.out), v)) info.uptimeSeconds = v;
  return info;
}

bool ipsCrashLooping(int64_t restarts, int64_t uptimeSeconds) {
  return restarts > 2 && uptimeSeconds >= 0 && uptimeSeconds < 120;
}

std::string ruleCategory(std::string_view line) {
  const size_t at = line.find("msg:\"");
  if (at == std::string_view::npos) return "other";
  const std::string_view rest = line.substr(at + 5);
  const std::string_view msg = rest.substr(0, rest.find('"'));
  if (msg.empty()) return "other";
  // The first two blank-separated pieces, as a split into at most three.
  const size_t first = msg.find(' ');
  if (first == std::string_view::npos) return "other";
  const std::string_view tail = msg.substr(first + 1);
  const std::string_view second = tail.substr(0, tail.find(' '));
  std::string cat(msg.substr(0, first));
  cat.push_back(' ');
  cat.append(second);
  return cat;
}

RuleStats ruleStatsOf(std::string_view text) {
  RuleStats s;
  std::unordered_map<std::string, catStats> cats;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kEveLineLimit) break;
    if (line.empty()) continue;
    const bool commented = line.front() == '#';
    if (commented && line.find("alert") == std::string_view::npos) continue;
    catStats& c = cats[ruleCategory(line)];
    ++c.total;
    ++s.total;
    if (!commented) {
      ++c.enabled;
      ++s.enabled;
    }
  }
  s.categories.reserve(cats.size());
  for (auto& [name, c] : cats) {
    c.name = name;
    s.categories.push_back(std::move(c));
  }
  std::stable_sort(s.categories.begin(), s.categories.end(),
                   [](const catStats& a, const catStats& b) { return a.enabled > b.enabled; });
  if (s.categories.size() > 60) s.categories.resize(60);
  return s;
}

}  // namespace zyt::inspection
