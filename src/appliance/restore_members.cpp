#include "appliance/restore_members.h"

#include <climits>

#include <algorithm>

#include <fmt/core.h>

#include "appliance/backup.h"
#include "platform/text.h"

namespace zyt::appliance {

namespace {

constexpr std::string_view kServiceFiles[] = {
    "etc/zyt/filter/dns_blocklist.json",
    "etc/zyt/filter/sni_blocklist.json",
    "etc/zyt/filter/http_blocklist.json",
    "etc/zyt/filter/categories.json",
    "etc/zyt/filter/squid-blocked-exts.txt",
    "etc/zyt/filter/squid-blocked-mimes.txt",
    "etc/zyt/setup.json",
    "etc/zyt/config.json.pre-v2-fw.bak",
    "etc/unbound/zyt-threat-domains.conf",
    "etc/unbound/zyt-fqdn-alias-block.conf",
    "etc/unbound/unbound.conf.d/zyt.conf",
    "etc/unbound/unbound.conf.d/zyt-vpn.conf",
    "etc/unbound/unbound.conf.d/zyt-openvpn.conf",
};

constexpr std::string_view kAccountFiles[] = {"etc/zyt/config.json", "etc/zyt/admin.json",
                                              "etc/zyt/interfaces.conf"};

bool serviceFile(std::string_view name) {
  return std::find(std::begin(kServiceFiles), std::end(kServiceFiles), name) != std::end(kServiceFiles);
}

// `tar -C root .` writes "./etc/zyt/..." and "./" itself.
std::string withoutDotPrefix(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name == "." ? std::string() : name;
}

// "etc", "etc/network", ...: directories above the backed-up paths, which
// such an archive holds too; the restore leaves them as they are.
bool aboveBackedUpPath(const std::string& name) {
  for (std::string_view p : systemBackupPaths) {
    if (p.size() > name.size() && underPath(p, name)) return true;
  }
  return false;
}

// What may stand under etc/zyt: the files its writers own, and the image's
// trust keys (never restored).
bool zytNameOwned(const std::string& name, bool dir) {
  if (dir) return name == "etc/zyt" || name == "etc/zyt/filter" || underPath(name, kReleaseKeysDir);
  if (underPath(name, kReleaseKeysDir)) return true;
  if (std::find(std::begin(kAccountFiles), std::end(kAccountFiles), name) != std::end(kAccountFiles)) return true;
  return name == kBackupNoticePath || serviceFile(name);
}

// Relative, clean, and the notice or at or under a backed-up path.
bool memberNameAllowed(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  for (const std::string& part : text::split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  if (name == kBackupNoticePath) return true;
  return std::any_of(systemBackupPaths.begin(), systemBackupPaths.end(),
                     [&name](std::string_view p) { return underPath(name, p); });
}

// No component past NAME_MAX, and the whole within PATH_MAX both in the
// scratch it is unpacked into and where it goes: a member past either could
// never be unpacked.
bool nameFits(const std::string& name, const MemberPlaces& places) {
  for (const std::string& part : text::split(name, "/")) {
    if (part.size() > NAME_MAX) return false;
  }
  // The stage's copies and the file sets' siblings are a few bytes longer.
  constexpr size_t kSlack = 32;
  return std::max(places.live.size(), places.unpacked.size()) + name.size() + kSlack < PATH_MAX;
}

MemberListing refused(std::string why) {
  MemberListing l;
  l.refusal = std::move(why);
  return l;
}

std::string memberRefusal(const std::string& name, std::string_view why) {
  return "archive member " + text::quote(name) + ": " + std::string(why);
}

}  // namespace

bool underPath(std::string_view name, std::string_view dir) {
  return name == dir || (name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/');
}

std::span<const std::string_view> serviceFileNames() { return kServiceFiles; }

std::span<const std::string_view> accountFileNames() { return kAccountFiles; }

bool fileOnlyName(const std::string& name) {
  if (name == kBackupNoticePath || name == "etc/kea/kea-dhcp4.conf") return true;
  if (std::find(std::begin(kAccountFiles), std::end(kAccountFiles), name) != std::end(kAccountFiles)) return true;
  for (std::string_view p : systemBackupPaths) {
    if (name == p && (p == "etc/nftables.conf" || p.starts_with("etc/systemd/"))) return true;
  }
  return serviceFile(name);
}

MemberListing listMembers(std::string_view names, std::string_view longListing, const MemberPlaces& places,
                          uint64_t unpackedLimit) {
  std::vector<std::string> nameLines = text::split(names, "\n");
  std::vector<std::string> typeLines = text::split(longListing, "\n");
  if (!nameLines.empty() && nameLines.back().empty()) nameLines.pop_back();
  if (!typeLines.empty() && typeLines.back().empty()) typeLines.pop_back();
  if (nameLines.size() != typeLines.size()) return refused("not a valid tar.gz");

  MemberListing out;
  // A sparse member's stream holds only its map: its listed size is what
  // it unpacks to.
  uint64_t unpackedSize = 0;
  for (size_t i = 0; i < nameLines.size(); ++i) {
    const std::string& listed = nameLines[i];
    const char type = typeLines[i].empty() ? '?' : typeLines[i][0];
    if (type != '-' && type != 'd') {
      return refused(memberRefusal(listed, "only regular files and directories are restored"));
    }
    const std::vector<std::string> cols = text::fields(typeLines[i]);
    uint64_t size = 0;
    if (cols.size() < 3 || text::parseUint(cols[2], 10, 64, size)) return refused("not a valid tar.gz");
    unpackedSize += size;
    if (unpackedSize > unpackedLimit) {
      return refused(fmt::format("archive unpacks to more than {} MiB", unpackedLimit >> 20));
    }
    std::string name = listed;
    if (type == 'd' && name.ends_with("/")) name.pop_back();
    name = withoutDotPrefix(name);
    if (type == 'd' && (name.empty() || aboveBackedUpPath(name))) continue;
    if (!memberNameAllowed(name)) return refused(memberRefusal(listed, "outside the backed-up paths"));
    if (!nameFits(name, places)) {
      return refused(memberRefusal(listed, "name longer than a file of the appliance can have"));
    }
    if (underPath(name, "etc/zyt") && !zytNameOwned(name, type == 'd') && !(type == 'd' && fileOnlyName(name))) {
      return refused(memberRefusal(listed, "no file of the appliance has this name"));
    }
    if (underPath(name, kReleaseKeysDir)) continue;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (fileOnlyName(name.substr(0, slash))) {
        return refused(memberRefusal(name.substr(0, slash), "the appliance has a file there"));
      }
    }
    out.members.push_back({name, type == 'd'});
  }
  return out;
}

}  // namespace zyt::appliance
