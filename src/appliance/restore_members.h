#pragma once
// The members of a restored archive, judged by name and kind alone: which the
// restore takes, which it leaves out, and which refuse the whole archive.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zyt::appliance {

// Trusted by the release install and laid down by the image alone: what an
// archive holds there is left out of the restore.
inline constexpr std::string_view kReleaseKeysDir = "etc/zyt/release-pubkeys";

struct Member {
  std::string name;  // as listed, without a leading "./" or a final "/"
  bool dir = false;
  bool operator==(const Member&) const = default;
};

// `name` is `dir` or lies below it.
bool underPath(std::string_view name, std::string_view dir);

// The files the service itself writes under the backed-up paths. An archive
// that holds the directory they sit in but not the file stands for an
// appliance without it.
std::span<const std::string_view> serviceFileNames();
// The configuration, account and interface-role files under "etc/zyt".
std::span<const std::string_view> accountFileNames();

// The names whose place the service writes as a file: a directory there is
// refused like any other file-or-directory mismatch.
bool fileOnlyName(const std::string& name);

// Where the members go: the live tree and the scratch tree they are unpacked
// into, each with its final "/". A member's path in either must fit.
struct MemberPlaces {
  std::string_view live;
  std::string_view unpacked;
};

struct MemberListing {
  // In listing order, without the directories above the backed-up paths
  // (left as they are) and the release keys (left out).
  std::vector<Member> members;
  std::string refusal;  // set when the archive is refused, with why
};

// The members of an archive from tar's listings of it: `names`, one a line as
// "--quoting-style=escape -tf" prints them, and `longListing`, the same
// members in the same order as "--numeric-owner -tvf" prints them (type,
// mode, owner, size, ...). Only regular files and directories are taken,
// each relative, clean and at or under a backed-up path or the notice, and
// under "etc/zyt" only the names of the appliance's own files; their listed
// sizes together stay within `unpackedLimit`.
MemberListing listMembers(std::string_view names, std::string_view longListing, const MemberPlaces& places,
                          uint64_t unpackedLimit);

}  // namespace zyt::appliance
