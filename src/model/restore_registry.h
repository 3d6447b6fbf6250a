#pragma once
// The sections a restored configuration file may hold, each with the check
// it must pass before it may replace the live one, and the steps that follow
// a restore. The subsystems that store a section add its check (see
// registerRestoreSection) and their steps; the restore itself runs them
// (appliance/restore_sections.h, appliance/restore.h).
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json_value.h"

namespace zyt::appliance {

using RestoreSectionCheck = std::function<Error(const json::Value& section)>;

// Adds or replaces the check of `section`; an empty check restores the
// section as it stands. The table starts with the image's "system",
// unchecked.
void registerRestoreSection(std::string section, RestoreSectionCheck check);
// The sections a restore takes, in byte order.
std::vector<std::string> restoreSectionNames();
// Whether a restore takes `section`; its check goes to `check`.
bool findRestoreSection(const std::string& section, RestoreSectionCheck& check);

// Run in turn after every successful restore, by the layers above that must
// bring their state in step with the restored files (the wizard, the VPN
// daemons). A failure is logged and reported; the restore stands.
using RestoreFollowUp = std::function<Error()>;
// Adds `fn` under `name`, or replaces the step of that name in its place.
void registerRestoreFollowUp(std::string name, RestoreFollowUp fn);
// The steps in the order their names were first registered.
std::vector<std::pair<std::string, RestoreFollowUp>> restoreFollowUps();

// The resolver's files the service writes: each file (appliance path) with
// its text as its writer makes it from sample values. A restored copy of
// such a file may hold the directives of that text and no others.
using ResolverFileForm = std::function<std::string()>;
void registerResolverFileForm(std::string path, ResolverFileForm sample);
// Every registered file with its sample text, by path.
std::vector<std::pair<std::string, std::string>> resolverFileForms();

// The owner of a file a restore may write: the writer that writes it there.
// `take` decodes the archive's copy into the writer's record, checks it as
// the page that edits it does, and renders what the writer would write from
// that record; a copy it cannot decode is refused with the line (1-based, 0
// for the file as a whole) and why.
struct OwnerRefusal {
  int line = 0;
  std::string why;
  explicit operator bool() const { return !why.empty(); }
};
using OwnerTake = std::function<OwnerRefusal(std::string_view text, std::string& rendered)>;
struct RestoreOwner {
  std::string path;   // relative to "/"; "dir/*" for every file directly in dir
  std::string owner;  // who writes it, as a reply names it
  // Empty: the appliance's own copy stays and the file is named in the
  // reply's "kept", with `keptWhy`.
  OwnerTake take;
  std::string keptWhy;
  mode_t mode = 0644;
  std::string group;  // empty: the group of the copy it replaces
  // A file of the image rather than of the service: an archive without it
  // leaves the appliance's copy.
  bool image = false;
};
// Adds or replaces the owner of `o.path`.
void registerRestoreOwner(RestoreOwner o);
// The owners the layers registered, by path.
std::vector<RestoreOwner> registeredRestoreOwners();
// A decoder for a writer whose whole output follows from its record: the
// archive's copy must be `rendered` byte for byte; otherwise the first line
// that differs, and why.
OwnerRefusal sameAsRendered(std::string_view text, std::string_view rendered, std::string_view writer);

// The mode the writer of a section of the configuration file gives the whole
// file (its secrets make it stricter than the file's own); 0777 for a
// section without one.
void registerSectionFileMode(std::string section, mode_t mode);
mode_t sectionFileMode(const std::string& section);

// The record decoded from `v` (a Value, or a TapeValue with
// platform/json_tape.h) with every key known and every value of the right
// type: the strict decoding the checks share.
template <class T, class V>
Error decodeSectionStrict(const V& v, T& out);

namespace detail {
// The first of `keys` (an object's) that `known` lacks, compared as the
// decoder does.
Error unknownKeys(const std::vector<std::string_view>& keys, const std::vector<std::string_view>& known);
}  // namespace detail

template <class T, class V>
Error decodeSectionStrict(const V& v, T& out) {
  if (json::detail::kindOf(v) != json::detail::Kind::Object)
    return Error(std::string("expected an object, got ") + json::detail::jsonKind(v));
  std::vector<std::string_view> known;
  T::jsonFields().apply([&known](const auto&... f) { (known.push_back(f.key), ...); });
  std::vector<std::string_view> keys;
  for (size_t i = 0, n = json::detail::sizeOf(v); i < n; ++i) keys.push_back(json::detail::keyAt(v, i));
  if (Error e = detail::unknownKeys(keys, known)) return e;
  return json::decodeValue(v, out);
}

}  // namespace zyt::appliance
