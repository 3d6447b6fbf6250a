#include "appliance/restore_members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance/backup.h"

namespace zyt::appliance {
namespace {

// One line of each listing, as tar prints them.
struct Listed {
  char type;  // '-', 'd', 'l', 'h', 'c', ...
  std::string name;
  uint64_t size = 0;
};

MemberListing listingOf(const std::vector<Listed>& entries, uint64_t limit = uint64_t{1} << 20) {
  std::string names, longListing;
  for (const Listed& e : entries) {
    names += e.name + "\n";
    const std::string mode = e.type == 'd' ? "rwxr-xr-x" : "rw-r--r--";
    longListing += std::string(1, e.type) + mode + " 0/0 " + std::to_string(e.size) + " 2026-12-17 22:30 " +
                   e.name + (e.type == 'l' ? " -> /etc/shadow" : "") + "\n";
  }
  const std::string live = "/srv/root/", unpacked = "/tmp/zyt-restore-x/root/";
  return listMembers(names, longListing, {.live = live, .unpacked = unpacked}, limit);
}

TEST(RestoreMembers, EveryPlaceABackupHoldsIsTaken) {
  // The names come from the tables the backup and the writers keep.
  std::vector<Listed> entries;
  std::vector<Member> expected;
  const auto add = [&](std::string name, bool dir) {
    entries.push_back({dir ? 'd' : '-', dir ? name + "/" : name, 10});
    expected.push_back({name, dir});
  };
  for (std::string_view p : systemBackupPaths) {
    const std::string path(p);
    add(path, !fileOnlyName(path));
    // Below the image's directories, any file; below "etc/zyt" only the service's own.
    if (!fileOnlyName(path) && path != "etc/zyt") add(path + "/any.conf", false);
  }
  for (std::string_view f : serviceFileNames()) add(std::string(f), false);
  for (std::string_view f : accountFileNames()) add(std::string(f), false);
  add(std::string(kBackupNoticePath), false);
  add("etc/zyt/filter", true);
  const MemberListing got = listingOf(entries);
  EXPECT_EQ(got.refusal, "");
  EXPECT_EQ(got.members, expected);
}

TEST(RestoreMembers, WhatIsLeftOutAndHowNamesAreRead) {
  const MemberListing got = listingOf({{'d', "./"},
                                       {'d', "./etc/"},
                                       {'d', "./etc/network/"},
                                       {'d', "./etc/zyt/"},
                                       {'-', "./etc/zyt/config.json"},
                                       {'d', "etc/zyt/release-pubkeys/"},
                                       {'-', "etc/zyt/release-pubkeys/release.pub"}});
  EXPECT_EQ(got.refusal, "");
  EXPECT_EQ(got.members, (std::vector<Member>{{"etc/zyt", true}, {"etc/zyt/config.json", false}}));
}

TEST(RestoreMembers, ArchivesRefusedByNameKindOrSize) {
  const std::string longName = "etc/kea/" + std::string(300, 'a');
  const struct {
    const char* what;
    std::vector<Listed> entries;
    std::string refusal;
  } cases[] = {
      {"absolute", {{'-', "/etc/nftables.conf"}}, "archive member \"/etc/nftables.conf\": outside the backed-up paths"},
      {"dot-dot", {{'-', "etc/zyt/../../x"}}, "archive member \"etc/zyt/../../x\": outside the backed-up paths"},
      {"outside", {{'-', "usr/bin/zyt"}}, "archive member \"usr/bin/zyt\": outside the backed-up paths"},
      {"sibling of a path", {{'-', "etc/zytx/a"}}, "archive member \"etc/zytx/a\": outside the backed-up paths"},
      {"backslash", {{'-', "etc/kea/a\\b"}}, "archive member \"etc/kea/a\\\\b\": outside the backed-up paths"},
      {"symlink", {{'l', "etc/zyt/link"}},
       "archive member \"etc/zyt/link\": only regular files and directories are restored"},
      {"hard link", {{'h', "etc/zyt/admin.json"}},
       "archive member \"etc/zyt/admin.json\": only regular files and directories are restored"},
      {"device", {{'c', "etc/zyt/null"}},
       "archive member \"etc/zyt/null\": only regular files and directories are restored"},
      {"name nobody writes", {{'-', "etc/zyt/hooks/tool"}},
       "archive member \"etc/zyt/hooks/tool\": no file of the appliance has this name"},
      {"directory nobody makes", {{'d', "etc/zyt/hooks/"}},
       "archive member \"etc/zyt/hooks/\": no file of the appliance has this name"},
      {"below a file", {{'-', "etc/unbound/unbound.conf.d/zyt.conf/x"}},
       "archive member \"etc/unbound/unbound.conf.d/zyt.conf\": the appliance has a file there"},
      {"name too long", {{'-', longName}},
       "archive member \"" + longName + "\": name longer than a file of the appliance can have"},
      {"sizes past the bound", {{'-', "etc/kea/a", 600'000}, {'-', "etc/kea/b", 600'000}},
       "archive unpacks to more than 1 MiB"},
      {"the first refusal counts", {{'-', "usr/x"}, {'l', "etc/zyt/link"}},
       "archive member \"usr/x\": outside the backed-up paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MemberListing got = listingOf(c.entries);
    EXPECT_EQ(got.refusal, c.refusal);
    EXPECT_TRUE(got.members.empty());
  }
}

TEST(RestoreMembers, ListingsThatDisagreeAreNoArchive) {
  const MemberPlaces places{.live = "/", .unpacked = "/tmp/r/root/"};
  const std::string one = "etc/kea/a\n";
  for (const char* longListing : {"", "-rw-r--r-- 0/0 1 2026-12-17 22:30 etc/kea/a\n-rw-r--r-- 0/0 1 x y z\n",
                                  "-rw-r--r-- 0/0 big 2026-12-17 22:30 etc/kea/a\n", "-rw-r--r--\n"}) {
    SCOPED_TRACE(longListing);
    EXPECT_EQ(listMembers(one, longListing, places, 1 << 20).refusal, "not a valid tar.gz");
  }
}

}  // namespace
}  // namespace zyt::appliance
