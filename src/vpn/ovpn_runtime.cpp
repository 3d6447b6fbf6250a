#include "vpn/ovpn_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/host_tools.h"
#include "platform/tools.h"
#include "vpn/ovpn_pki_store.h"
#include "vpn/ovpn_render.h"
#include "platform/json_codec.h"

namespace zyt::vpn {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline; false on time-out or failure.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Error connectUnix(const std::string& path, Clock::time_point deadline, Fd& out) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return Error("socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  out.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (out.fd < 0) return Error(errnoText(errno));
  if (::connect(out.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return Error(errnoText(errno));
  if (!waitFor(out.fd, POLLOUT, deadline)) return Error("i/o timeout");
  int soErr = 0;
  socklen_t len = sizeof(soErr);
  ::getsockopt(out.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) return Error(errnoText(soErr));
  return {};
}

const std::map<std::string, std::string>& ovpnStatusColumns() {
  static const std::map<std::string, std::string> m{
      {"common name", "cn"},         {"real address", "real"},      {"virtual address", "vaddr"},
      {"virtual ipv6 address", "vaddr6"}, {"bytes received", "rx"}, {"bytes sent", "tx"},
      {"connected since (time_t)", "since_t"}, {"connected since", "since"}, {"username", "user"},
      {"data channel cipher", "cipher"}};
  return m;
}

int64_t toInt(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

int64_t localSeconds(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return 0;
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

}  // namespace

std::string firstLineWithPrefix(std::string_view text, std::string_view prefix) {
  for (const auto& l : text::split(text, "\n"))
    if (l.rfind(prefix, 0) == 0) return l;
  return std::string(text);
}

Error ovpnMgmt(std::string_view instance, std::string_view command, std::string& answer) {
  answer.clear();
  if (command.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return Error("management command must be a single line");
  const std::string path = ovpnMgmtSockFor(instance);
  Fd conn;
  if (connectUnix(path, Clock::now() + std::chrono::seconds(3), conn))
    return errorf("the OpenVPN management socket is not available ({}) — is the server running?", path);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  const std::string line = std::string(command) + "\n";
  for (size_t sent = 0; sent < line.size();) {
    if (!waitFor(conn.fd, POLLOUT, deadline)) return errorf("write {}: i/o timeout", path);
    const ssize_t n = ::send(conn.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errorf("write {}: {}", path, errnoText(errno));
    }
    sent += static_cast<size_t>(n);
  }
  std::string buf;
  Error readErr;
  bool done = false;
  while (!done) {
    size_t nl;
    while (!done && (nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
      if (!l.empty() && l[0] == '>') continue;
      answer += l + "\n";
      if (l == "END" || l.rfind("SUCCESS:", 0) == 0 || l.rfind("ERROR:", 0) == 0) done = true;
    }
    if (done) break;
    if (!waitFor(conn.fd, POLLIN, deadline)) {
      readErr = errorf("read {}: i/o timeout", path);
      break;
    }
    char chunk[4096];
    const ssize_t n = ::recv(conn.fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      readErr = n == 0 ? Error("EOF") : errorf("read {}: {}", path, errnoText(errno));
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (readErr && answer.empty()) return readErr;
  if (answer.find("ERROR:") != std::string::npos)
    return Error(std::string(text::trimSpace(firstLineWithPrefix(answer, "ERROR:"))));
  return {};
}

Error ovpnKillClient(std::string_view instance, std::string_view commonName) {
  if (!ovpnValidClientName(commonName))
    return Error("refusing to send an invalid common name to the management interface");
  // Quoted: the interface reads only the first word of a bare name.
  std::string answer;
  if (auto err = ovpnMgmt(instance, "kill \"" + std::string(commonName) + "\"", answer)) return err;
  if (answer.find("SUCCESS:") != std::string::npos) return {};
  return Error(std::string(text::trimSpace(answer)));
}

std::vector<OVPNClientStatus> parseOVPNStatus(std::string_view text, const std::vector<OVPNClient>& clients) {
  std::map<std::string, std::string> ids;
  for (const auto& c : clients) ids[text::toLower(c.name)] = c.id;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<OVPNClientStatus> out;
  std::map<std::string, size_t> cols;
  bool haveCols = false;
  std::string sep = "\t";
  for (auto line : text::split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("HEADER", 0) == 0) {
      const std::string s =
          (line.find('\t') == std::string::npos && line.find(',') != std::string::npos) ? "," : "\t";
      const auto f = text::split(line, s);
      if (f.size() < 3 || f[1] != "CLIENT_LIST") continue;
      cols.clear();
      for (size_t i = 2; i < f.size(); ++i) {
        const auto it = ovpnStatusColumns().find(text::toLower(text::trimSpace(f[i])));
        if (it != ovpnStatusColumns().end()) cols.emplace(it->second, i - 2);
      }
      haveCols = true;
      sep = s;
      continue;
    }
    if (line.rfind("CLIENT_LIST", 0) != 0 || !haveCols) continue;
    const auto f = text::split(line, sep);
    if (f.size() < 2) continue;
    auto val = [&](const char* key) -> std::string {
      const auto it = cols.find(key);
      if (it == cols.end() || it->second + 1 >= f.size()) return "";
      return std::string(text::trimSpace(f[it->second + 1]));
    };
    OVPNClientStatus s;
    s.common_name = val("cn");
    if (s.common_name.empty()) continue;
    s.real_address = val("real");
    s.virtual_address = val("vaddr");
    s.virtual_ipv6 = val("vaddr6");
    s.bytes_received = toInt(val("rx"));
    s.bytes_sent = toInt(val("tx"));
    const int64_t sinceT = toInt(val("since_t"));
    s.connected_since = sinceT > 0 ? sinceT : localSeconds(val("since"));
    s.connected_secs = s.connected_since > 0 ? now - s.connected_since : 0;
    if (const auto it = ids.find(text::toLower(s.common_name)); it != ids.end()) s.client_id = it->second;
    s.data_cipher = val("cipher");
    s.username = val("user");
    if (s.username == "UNDEF") s.username.clear();
    out.push_back(std::move(s));
  }
  return out;
}

Error ovpnReadStatus(std::string_view instance, const std::vector<OVPNClient>& clients,
                     std::vector<OVPNClientStatus>& out) {
  std::string text;
  if (auto err = readFile(ovpnStatusPathFor(instance), text)) return err;
  out = parseOVPNStatus(text, clients);
  return {};
}

OVPNServiceState ovpnServiceState(std::string_view instance) {
  OVPNServiceState s;
  // Another instance's unit would answer for it.
  if (ovpnCheckInstance(instance)) return {.unit = "", .active = "unknown", .enabled = "unknown"};
  s.unit = "openvpn-server@" + std::string(instance);
  s.active = systemdActive(s.unit);
  const RunResult r = tools::run("systemctl", {"is-enabled", s.unit}, {.combinedOutput = true});
  s.enabled = std::string(text::trimSpace(r.out));
  if (s.enabled.empty()) s.enabled = "unknown";
  return s;
}

}  // namespace zyt::vpn

ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNClientStatus);
ZYT_JSON_INSTANTIATE(zyt::vpn::OVPNServiceState);
