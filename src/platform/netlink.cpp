#include "platform/netlink.h"
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/sha256.h"

namespace zyt {

namespace {

// A netlink socket closed however its reader leaves.
class NetlinkSocket {
 public:
  explicit NetlinkSocket(int protocol)
      : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {}
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends the dump request `req` over `fd` and hands every reply message to
// `onMessage` up to the kernel's end. False when the socket fails, the
// kernel answers with an error, or (`refuseCut`) the dump was cut by a change.
bool dumpOver(int fd, std::string_view req, bool refuseCut,
              const std::function<void(const nlmsghdr*)>& onMessage) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return false;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // A datagram larger than the buffer would be cut short: ask for its size first.
    const ssize_t want = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (want < 0 && errno == EINTR) continue;
    if (want <= 0) return false;
    if (static_cast<size_t>(want) > buf.size()) buf.resize(static_cast<size_t>(want));
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (refuseCut && (h->nlmsg_flags & NLM_F_DUMP_INTR)) return false;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // A dump of the elements of a set that is gone, or the like.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      onMessage(h);
    }
  }
}

// The attributes of a message after its nfgenmsg.
std::string_view payload(const nlmsghdr* h) {
  const unsigned head = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
  if (h->nlmsg_len < head) return {};
  return {reinterpret_cast<const char*>(h) + head, h->nlmsg_len - head};
}

// Calls `each` (type without flags, value) for every attribute.
void forEachAttr(std::string_view attrs, const std::function<void(uint16_t, std::string_view)>& each) {
  while (attrs.size() >= NLA_HDRLEN) {
    nlattr a{};
    std::memcpy(&a, attrs.data(), sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > attrs.size()) return;
    each(a.nla_type & NLA_TYPE_MASK, attrs.substr(NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    attrs.remove_prefix(std::min<size_t>(NLA_ALIGN(a.nla_len), attrs.size()));
  }
}

// A 32-bit attribute in network order; nothing when it is not there.
std::optional<uint32_t> be32Attr(std::string_view attrs, uint16_t type) {
  std::optional<uint32_t> value;
  forEachAttr(attrs, [&](uint16_t t, std::string_view v) {
    if (t == type && v.size() == 4) {
      uint32_t raw = 0;
      std::memcpy(&raw, v.data(), 4);
      value = ntohl(raw);
    }
  });
  return value;
}

}  // namespace

bool netlinkDump(uint16_t type, const std::function<void(const nlmsghdr*)>& onMessage) {
  const NetlinkSocket sock(NETLINK_ROUTE);
  const int fd = sock.fd();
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
  return dumpOver(fd, {reinterpret_cast<const char*>(&req), req.hdr.nlmsg_len}, false, onMessage);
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
  const NetlinkSocket sock(NETLINK_NETFILTER);
  const int fd = sock.fd();
  if (fd < 0) return std::nullopt;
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
    const std::optional<uint32_t> id = be32Attr(payload(h), NFTA_GEN_ID);
    if (!id) return std::nullopt;
    out.id = *id;
    return out;
  }
  return std::nullopt;
}

namespace {

// One nf_tables dump of `msg` in the inet family over the netfilter socket
// `fd`, the request carrying the string attributes `attrs`; every reply
// message to `onMessage`. False when the socket fails, the kernel answers
// with an error, or the ruleset changed during the dump. One socket serves
// every dump: the kernel sizes a dump's buffers by the reads it has seen.
bool nftDump(int fd, uint16_t msg, const std::vector<std::pair<uint16_t, std::string>>& attrs,
             const std::function<void(const nlmsghdr*)>& onMessage) {
  std::string req(NLMSG_LENGTH(sizeof(nfgenmsg)), '\0');
  for (const auto& [type, value] : attrs) {
    const size_t at = req.size();
    const size_t len = NLA_HDRLEN + value.size() + 1;
    req.resize(at + NLA_ALIGN(len), '\0');
    nlattr a{static_cast<uint16_t>(len), type};
    std::memcpy(req.data() + at, &a, sizeof a);
    std::memcpy(req.data() + at + NLA_HDRLEN, value.c_str(), value.size() + 1);
  }
  nlmsghdr hdr{};
  hdr.nlmsg_len = static_cast<uint32_t>(req.size());
  hdr.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg);
  hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  hdr.nlmsg_seq = 1;
  std::memcpy(req.data(), &hdr, sizeof hdr);
  nfgenmsg gen{};
  gen.nfgen_family = NFPROTO_INET;
  gen.version = NFNETLINK_V0;
  std::memcpy(req.data() + NLMSG_HDRLEN, &gen, sizeof gen);
  return dumpOver(fd, req, true, onMessage);
}

std::string_view stringAttr(std::string_view attrs, uint16_t type) {
  std::string_view out;
  forEachAttr(attrs, [&](uint16_t t, std::string_view v) {
    if (t == type) out = v.substr(0, v.find('\0'));
  });
  return out;
}

// The running state within an expression's data, by the expression's name.
bool runningExprAttr(std::string_view expr, uint16_t type) {
  if (expr == "counter" || expr == "last") return true;
  if (expr == "quota") return type == NFTA_QUOTA_CONSUMED;
  if (expr == "connlimit") return type == NFTA_CONNLIMIT_COUNT;
  return false;
}

// What a nested attribute holds, for the attributes around it: the kernel
// need not flag its nests, so which ones are walked is said here.
enum class Holds { Bytes, Expression, Expressions };
using Skip = std::function<bool(uint16_t)>;
using Inner = std::function<Holds(uint16_t)>;

void plain(uint16_t type, std::string_view v, std::string& out) {
  out += static_cast<char>(type & 0xff);
  out += static_cast<char>(type >> 8);
  const auto n = static_cast<uint32_t>(v.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(v);
}

// The attributes, one level, without those `skip` names; those `inner`
// says hold expressions are walked as such, the rest taken as they are.
void canonical(std::string_view attrs, std::string& out, const Skip& skip = {},
               const Inner& inner = {});

// One expression: its name, and its data without the running state.
void expression(std::string_view attrs, std::string& out) {
  const std::string_view name = stringAttr(attrs, NFTA_EXPR_NAME);
  out += '(';
  forEachAttr(attrs, [&](uint16_t type, std::string_view v) {
    if (type == NFTA_EXPR_DATA) {
      out += 'D';
      canonical(v, out, [name](uint16_t t) { return runningExprAttr(name, t); });
    } else {
      plain(type, v, out);
    }
  });
  out += ')';
}

void canonical(std::string_view attrs, std::string& out, const Skip& skip, const Inner& inner) {
  out += '{';
  forEachAttr(attrs, [&](uint16_t type, std::string_view v) {
    if (skip && skip(type)) return;
    switch (inner ? inner(type) : Holds::Bytes) {
      case Holds::Expression:
        plain(type, "", out);
        expression(v, out);
        break;
      case Holds::Expressions:
        plain(type, "", out);
        forEachAttr(v, [&](uint16_t, std::string_view e) { expression(e, out); });
        break;
      case Holds::Bytes:
        plain(type, v, out);
        break;
    }
  });
  out += '}';
}

}  // namespace

// The number of elements newer kernels give with a set (after the set's
// backend type): the elements' own digest counts them.
constexpr uint16_t kSetElementCount = NFTA_SET_EXPRESSIONS + 2;

std::optional<TablesDigest> nftTablesDigest(const std::vector<std::string>& names) {
  const NetlinkSocket sock(NETLINK_NETFILTER);
  const int fd = sock.fd();
  if (fd < 0) return std::nullopt;
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::set<std::string_view> wanted(names.begin(), names.end());
  std::string all;
  std::vector<std::string> sets;
  std::set<std::pair<std::string, std::string>> live;
  // Each kind of object, those of the named tables only, in the kernel's order.
  struct Kind {
    uint16_t msg;
    uint16_t tableAttr;
    Skip skip;
    Inner inner;
  };
  const Kind kinds[] = {
      {NFT_MSG_GETTABLE, NFTA_TABLE_NAME, {}, {}},
      {NFT_MSG_GETCHAIN, NFTA_CHAIN_TABLE, [](uint16_t t) { return t == NFTA_CHAIN_COUNTERS; }, {}},
      {NFT_MSG_GETRULE, NFTA_RULE_TABLE, {},
       [](uint16_t t) { return t == NFTA_RULE_EXPRESSIONS ? Holds::Expressions : Holds::Bytes; }},
      {NFT_MSG_GETSET, NFTA_SET_TABLE, [](uint16_t t) { return t == kSetElementCount; },
       [](uint16_t t) {
         return t == NFTA_SET_EXPR          ? Holds::Expression
                : t == NFTA_SET_EXPRESSIONS ? Holds::Expressions
                                            : Holds::Bytes;
       }},
      {NFT_MSG_GETOBJ, NFTA_OBJ_TABLE, {}, {}},
      {NFT_MSG_GETFLOWTABLE, NFTA_FLOWTABLE_TABLE, {}, {}},
  };
  for (const Kind& k : kinds) {
    all += static_cast<char>(k.msg);
    const bool ok = nftDump(fd, k.msg, {}, [&](const nlmsghdr* h) {
      const std::string_view attrs = payload(h);
      if (!wanted.contains(stringAttr(attrs, k.tableAttr))) return;
      if (k.msg == NFT_MSG_GETSET) {
        std::string table(stringAttr(attrs, NFTA_SET_TABLE));
        std::string name(stringAttr(attrs, NFTA_SET_NAME));
        const uint32_t flags = be32Attr(attrs, NFTA_SET_FLAGS).value_or(0);
        if (flags & (NFT_SET_TIMEOUT | NFT_SET_EVAL)) live.emplace(table, name);
        // An anonymous set is bound to its rule, and the kernel refuses to
        // change a bound one's elements: they are those it was made with,
        // and its handle, in the structure, tells it from any set made
        // since. Asking for them took a dump each, thousands at 10,000 rules.
        if (!(flags & NFT_SET_ANONYMOUS)) sets.push_back(std::move(table) + '\0' + std::move(name));
      }
      all += '[';
      if (k.msg == NFT_MSG_GETOBJ) {
        // A stateful object's data is its running state for the types that
        // count; for the others, what it was given.
        const uint32_t type = be32Attr(attrs, NFTA_OBJ_TYPE).value_or(0);
        const std::string_view name = type == NFT_OBJECT_COUNTER ? "counter"
                                      : type == NFT_OBJECT_QUOTA ? "quota"
                                      : type == NFT_OBJECT_CONNLIMIT ? "connlimit"
                                                                     : "";
        forEachAttr(attrs, [&](uint16_t t, std::string_view v) {
          if (t == NFTA_OBJ_DATA) {
            plain(t, "", all);
            canonical(v, all, [name](uint16_t d) { return runningExprAttr(name, d); });
          } else {
            plain(t, v, all);
          }
        });
      } else {
        canonical(attrs, all, k.skip, k.inner);
      }
      all += ']';
    });
    if (!ok) return std::nullopt;
  }
  TablesDigest out;
  out.structure = sha256sum(all);
  out.live = std::move(live);
  std::string elems;
  for (const std::string& set : sets) {
    const size_t cut = set.find('\0');
    elems.clear();
    const bool ok = nftDump(
        fd, NFT_MSG_GETSETELEM,
        {{NFTA_SET_ELEM_LIST_TABLE, set.substr(0, cut)}, {NFTA_SET_ELEM_LIST_SET, set.substr(cut + 1)}},
        [&](const nlmsghdr* h) {
          forEachAttr(payload(h), [&](uint16_t t, std::string_view v) {
            if (t != NFTA_SET_ELEM_LIST_ELEMENTS) return;
            forEachAttr(v, [&](uint16_t, std::string_view elem) {
              canonical(
                  elem, elems, [](uint16_t e) { return e == NFTA_SET_ELEM_EXPIRATION; },
                  [](uint16_t e) {
                    return e == NFTA_SET_ELEM_EXPR          ? Holds::Expression
                           : e == NFTA_SET_ELEM_EXPRESSIONS ? Holds::Expressions
                                                            : Holds::Bytes;
                  });
            });
          });
        });
    if (!ok) return std::nullopt;
    out.elements[{set.substr(0, cut), set.substr(cut + 1)}] = sha256sum(elems);
  }
  return out;
}

}  // namespace zyt
