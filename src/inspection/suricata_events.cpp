#include "inspection/suricata_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>

#include "inspection/ips_engine.h"
#include "platform/files.h"
#include "platform/guarded.h"
#include "platform/host_tools.h"
#include "platform/text.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/tasks.h"
#include "platform/tools.h"
#include "platform/json_codec.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

using namespace std::chrono_literals;

SharedGuarded<std::deque<IPSEvent>> eveBuf;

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

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips one JSON string starting at its opening quote; false when it has no
// end. `escaped` tells whether it held a backslash.
bool skipString(std::string_view s, size_t& i, bool& escaped) {
  escaped = false;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      ++i;
    }
  }
  return false;
}

// Skips one value (object, array, string, literal or number); false when
// the text ends first.
bool skipValue(std::string_view s, size_t& i) {
  bool escaped = false;
  if (i >= s.size()) return false;
  if (s[i] == '"') return skipString(s, i, escaped);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!skipString(s, i, escaped)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isJsonSpace(s[i])) ++i;
  return true;
}

bool equalsEventTypeKey(std::string_view k) {
  constexpr std::string_view want = "event_type";
  if (k.size() != want.size()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    const char c = k[i] >= 'A' && k[i] <= 'Z' ? static_cast<char>(k[i] - 'A' + 'a') : k[i];
    if (c != want[i]) return false;
  }
  return true;
}

// Most lines are flow and stats records. A quick walk over the top-level
// keys finds the event type without decoding the line; only a line that
// may be kept, or that the walk cannot judge (escaped or non-ASCII keys, an
// escaped or non-text type, broken text), is decoded in full.
bool mayKeep(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && isJsonSpace(s[i])) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return true;
  ++i;
  std::string_view type;
  bool found = false;
  ws();
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return true;
    const size_t keyStart = i + 1;
    bool escaped = false;
    if (!skipString(s, i, escaped) || escaped) return true;
    const std::string_view key = s.substr(keyStart, i - 1 - keyStart);
    for (const char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    ws();
    if (i >= s.size() || s[i] != ':') return true;
    ++i;
    ws();
    if (equalsEventTypeKey(key)) {
      if (i >= s.size() || s[i] != '"') return true;
      const size_t valStart = i + 1;
      if (!skipString(s, i, escaped) || escaped) return true;
      type = s.substr(valStart, i - 1 - valStart);
      found = true;
    } else if (!skipValue(s, i)) {
      return true;
    }
    ws();
    if (i >= s.size()) return true;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '}') return true;
    ++i;
    break;
  }
  ws();
  if (i != s.size()) return true;
  return found && (type == "alert" || type == "drop");
}

void keep(std::vector<IPSEvent>& batch) {
  if (batch.empty()) return;
  eveBuf.write([&](std::deque<IPSEvent>& buf) {
    for (IPSEvent& e : batch) buf.push_back(std::move(e));
    while (buf.size() > kEveBufferSize) buf.pop_front();
  });
  batch.clear();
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
  std::vector<IPSEvent> batch;
  const int64_t consumed =
      scanLines(fd, kEveLineLimit, false, [&](std::string_view line, bool tooLong) {
        if (tooLong || !mayKeep(line)) return true;
        IPSEvent e;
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

std::vector<IPSEvent> eveEvents() {
  return eveBuf.read(
      [](const std::deque<IPSEvent>& buf) { return std::vector<IPSEvent>(buf.begin(), buf.end()); });
}

size_t eveBufferCount() {
  return eveBuf.read([](const std::deque<IPSEvent>& buf) { return buf.size(); });
}

void clearEveBufferForTest() {
  eveBuf.write([](std::deque<IPSEvent>& buf) { buf.clear(); });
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

namespace {

// The engine unit's main process id, "" while it has none.
std::string suricataMainPID() {
  const RunResult r = tools::run("systemctl", {"show", "suricata", "-p", "MainPID", "--value"});
  std::string pid(text::trimSpace(r.out));
  if (r.error || pid == "0") pid.clear();
  return pid;
}

}  // namespace

bool suricataRunning() { return systemdActive("suricata") == "active"; }

std::string suricataEffectiveMode() {
  // The unit's own process: any other command line naming the engine (a tail
  // of its log, a rules update) says nothing about how it runs.
  const std::string pid = suricataMainPID();
  int64_t n = 0;
  if (pid.empty() || text::atoi(pid, n) || n <= 0) return "";
  std::string line;
  if (readFile(sysPath("/proc/" + pid + "/cmdline"), line)) return "";
  std::replace(line.begin(), line.end(), '\0', ' ');
  if (line.find("-q ") != std::string::npos || line.find("--nfqueue") != std::string::npos) {
    return "ips";
  }
  if (line.find("af-packet") != std::string::npos) return "ids";
  return "";
}

bool ipsQueueHooked() { return !tools::run("nft", {"list", "table", "inet", "zyt_ips"}).error; }

int64_t suricataRuleCount() {
  int64_t n = 0;
  for (const std::string_view f : {kSuricataRuleset, kCustomRulesFile, kSniRulesFile}) {
    const int fd = ::open(sysPath(f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)scanLines(fd, kEveLineLimit, true, [&](std::string_view line, bool tooLong) {
      if (tooLong) return false;
      const std::string_view t = text::trimSpace(line);
      if (!t.empty() && t.front() != '#') ++n;
      return true;
    });
    ::close(fd);
  }
  return n;
}

RestartInfo suricataRestartInfo() {
  RestartInfo info;
  const RunResult restarts = tools::run("systemctl", {"show", "suricata", "-p", "NRestarts", "--value"});
  int64_t v = 0;
  if (!restarts.error && !text::atoi(text::trimSpace(restarts.out), v)) info.restarts = v;
  const std::string p = suricataMainPID();
  if (p.empty()) return info;
  const RunResult et = tools::run("ps", {"-o", "etimes=", "-p", p});
  if (!et.error && !text::atoi(text::trimSpace(et.out), v)) info.uptimeSeconds = v;
  return info;
}

bool ipsCrashLooping(int64_t restarts, int64_t uptimeSeconds) {
  return restarts > 2 && uptimeSeconds >= 0 && uptimeSeconds < 120;
}

namespace {

// The first two pieces of a split at single blanks lie side by side in the
// message, so the category is a view into the line.
std::string_view categoryView(std::string_view line) {
  const size_t at = line.find("msg:\"");
  if (at == std::string_view::npos) return "other";
  const std::string_view rest = line.substr(at + 5);
  const std::string_view msg = rest.substr(0, rest.find('"'));
  const size_t first = msg.find(' ');
  if (first == std::string_view::npos) return "other";
  const size_t second = msg.find(' ', first + 1);
  return msg.substr(0, second);
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

// Adds rule lines one at a time; categories are looked up by view, so only a
// new category allocates.
class RuleCounter {
 public:
  void add(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    const bool commented = line.front() == '#';
    if (commented && line.find("alert") == std::string_view::npos) return;
    const std::string_view cat = categoryView(line);
    auto it = cats_.find(cat);
    if (it == cats_.end()) it = cats_.emplace(std::string(cat), CatStats{std::string(cat)}).first;
    ++it->second.total;
    ++stats_.total;
    if (!commented) {
      ++it->second.enabled;
      ++stats_.enabled;
    }
  }
  RuleStats finish() {
    for (auto& [name, c] : cats_) stats_.categories.push_back(std::move(c));
    std::stable_sort(stats_.categories.begin(), stats_.categories.end(),
                     [](const CatStats& a, const CatStats& b) { return a.enabled > b.enabled; });
    if (stats_.categories.size() > 60) stats_.categories.resize(60);
    return std::move(stats_);
  }

 private:
  RuleStats stats_;
  std::unordered_map<std::string, CatStats, ViewHash, std::equal_to<>> cats_;
};

}  // namespace

RuleStats ruleStatsOf(std::string_view text) {
  RuleCounter counter;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (line.size() > kEveLineLimit) break;
    counter.add(line);
  }
  return counter.finish();
}

Error ruleStatsOfFile(const std::string& path, RuleStats& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  RuleCounter counter;
  (void)scanLines(fd, kEveLineLimit, true, [&](std::string_view line, bool tooLong) {
    if (tooLong) return false;
    counter.add(line);
    return true;
  });
  ::close(fd);
  out = counter.finish();
  return {};
}

}  // namespace zyt::inspection

ZYT_JSON_INSTANTIATE(zyt::inspection::IPSEvent);
ZYT_JSON_INSTANTIATE(zyt::inspection::CatStats);
