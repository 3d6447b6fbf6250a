#pragma once
// Real packets for tests that judge a loaded ruleset: a client namespace
// joined to the test's own by a veth pair, listeners on the test's side, and
// TCP connects and UDP datagrams sent from the client's side, to IPv4 or IPv6
// addresses. Nothing leaves the two namespaces.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zyt::test {

// Runs a tool (nft, ip) with `input` on its standard input, for 20 s at most.
RunResult runTool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt);
// Why a run failed, for a test's message.
std::string describe(const RunResult& r);

// A named namespace for the client ("ip netns add"), deleted with the object.
class ClientNetns {
 public:
  explicit ClientNetns(std::string name) : name_(std::move(name)) {}
  ~ClientNetns();
  ClientNetns(const ClientNetns&) = delete;
  ClientNetns& operator=(const ClientNetns&) = delete;

  // Makes the namespace; false (and why) where named namespaces cannot be made.
  bool add(std::string* why);
  // A veth pair: `localIf` with `localCidr` here, `clientIf` with
  // `clientCidr` in the client's namespace, both up, loopback up there too.
  bool link(const std::string& localIf, const std::string& localCidr,
            const std::string& clientIf, const std::string& clientCidr, std::string* why);
  // The client's default route, via `gateway` (an address of ours).
  bool routeVia(const std::string& gateway, std::string* why);

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Accepts and closes TCP connections on each port of `addr` until destroyed,
// noting the peer of each. open() makes the sockets in the caller's
// namespace, openIn() in the namespace at `netnsPath`.
class TcpListeners {
 public:
  bool open(const std::string& addr, const std::vector<int>& ports, std::string* why);
  bool openIn(const std::string& netnsPath, const std::string& addr,
              const std::vector<int>& ports, std::string* why);
  ~TcpListeners();

  // "198.51.100.1>8080" (peer address > our port) per connection accepted,
  // and forgets them. A connection is noted a moment after the client sees
  // it open, so this waits (briefly) for `expected` of them.
  std::vector<std::string> take(size_t expected);

 private:
  bool listen(const std::string& addr, const std::vector<int>& ports, std::string* why);
  void serve();

  std::vector<int> fds_;
  std::vector<int> ports_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// From inside the namespace at `netnsPath`, what a TCP connect to each port
// of `addr` sees: "open", "refused" (a reset or an ICMP error) or "timeout"
// (the SYN was dropped). A thread of our own enters the namespace, so no
// program is needed there. A failure to enter is reported under port 0.
std::map<int, std::string> connectFrom(const std::string& netnsPath, const std::string& addr,
                                       const std::vector<int>& ports);
// The same for one port; the failure to enter in place of the outcome.
std::string connectOne(const std::string& netnsPath, const std::string& addr, int port);

// Sends `count` datagrams of `size` bytes to `addr`:`port` from inside the
// namespace; "" when all were sent, otherwise what failed.
std::string sendUdpFrom(const std::string& netnsPath, const std::string& addr, int port,
                        int count, size_t size);

}  // namespace zyt::test
