#include "platform/netlink.h"
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zyt {

bool netlinkDump(uint16_t type, const std::function<void(const nlmsghdr*)>& onMessage) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct Request {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.hdr.nlmsg_seq = 1;
  req.gen.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    ::close(fd);
    return false;
  }
  std::vector<char> buf(64 * 1024);
  bool ok = false;
  for (bool done = false; !done;) {
    // A datagram larger than the buffer would be cut short: ask for its size first.
    const ssize_t want = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (want < 0 && errno == EINTR) continue;
    if (want <= 0) break;
    if (static_cast<size_t>(want) > buf.size()) buf.resize(static_cast<size_t>(want));
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ok = true;
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      onMessage(h);
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::vector<KernelAddr>> kernelAddrs() {
  std::vector<KernelAddr> out;
  const bool ok = netlinkDump(RTM_GETADDR, [&out](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    const int alen = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
    if (alen == 0) return;
    const uint8_t* address = nullptr;
    const uint8_t* local = nullptr;
    auto rlen = static_cast<unsigned>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, rlen); a = RTA_NEXT(a, rlen)) {
      if (RTA_PAYLOAD(a) < static_cast<unsigned>(alen)) continue;
      if (a->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(a));
      if (a->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(a));
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const uint8_t* raw = local ? local : address;
    if (!raw) return;
    KernelAddr k;
    k.index = ifa->ifa_index;
    k.prefix = ifa->ifa_prefixlen;
    k.inet4 = alen == 4;
    k.ip = alen == 4 ? net::IP::v4(raw[0], raw[1], raw[2], raw[3]) : net::IP::fromBytes16(raw);
    out.push_back(k);
  });
  if (!ok) return std::nullopt;
  // The dump lists every IPv4 address before every IPv6 one; regroup per
  // interface, keeping the kernel's order inside each family.
  std::stable_sort(out.begin(), out.end(), [](const KernelAddr& a, const KernelAddr& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.inet4 && !b.inet4;
  });
  return out;
}

std::optional<std::vector<KernelLink>> kernelLinks() {
  std::vector<KernelLink> out;
  const bool ok = netlinkDump(RTM_GETLINK, [&out](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    KernelLink l{static_cast<uint32_t>(ifi->ifi_index), ifi->ifi_flags, {}};
    auto rlen = static_cast<unsigned>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, rlen); a = RTA_NEXT(a, rlen)) {
      if (a->rta_type != IFLA_IFNAME) continue;
      const auto* p = static_cast<const char*>(RTA_DATA(a));
      l.name.assign(p, strnlen(p, RTA_PAYLOAD(a)));
    }
    out.push_back(std::move(l));
  });
  if (!ok) return std::nullopt;
  std::sort(out.begin(), out.end(),
            [](const KernelLink& a, const KernelLink& b) { return a.index < b.index; });
  return out;
}

std::optional<RulesetGeneration> nftRulesetGeneration() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  RulesetGeneration out;
  socklen_t len = sizeof out.netns;
  if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &out.netns, &len) != 0) return std::nullopt;
  // The kernel answers at once; a second is plenty.
  const timeval limit{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct Request {
    nlmsghdr hdr;
    nfgenmsg gen;
  } req{};
  constexpr uint16_t kNewGen = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN;
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  req.hdr.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  req.hdr.nlmsg_seq = 1;
  req.gen.nfgen_family = AF_UNSPEC;
  req.gen.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[4096];
  ssize_t n = 0;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto left = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != kNewGen) continue;
    const unsigned head = NLMSG_ALIGN(sizeof(nfgenmsg));
    if (h->nlmsg_len < NLMSG_LENGTH(head)) return std::nullopt;
    const char* at = static_cast<const char*>(NLMSG_DATA(h)) + head;
    unsigned rest = h->nlmsg_len - NLMSG_LENGTH(head);
    while (rest >= sizeof(nlattr)) {
      const auto* a = reinterpret_cast<const nlattr*>(at);
      if (a->nla_len < sizeof(nlattr) || a->nla_len > rest) break;
      if ((a->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && a->nla_len >= NLA_HDRLEN + 4) {
        uint32_t id = 0;
        std::memcpy(&id, at + NLA_HDRLEN, sizeof id);
        out.id = ntohl(id);
        return out;
      }
      const unsigned step = NLA_ALIGN(a->nla_len);
      if (step >= rest) break;
      at += step;
      rest -= step;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zyt
