#include "model/restore_registry.h"

#include <map>

#include "platform/guarded.h"
#include "platform/text.h"
#include "platform/json_value.h"

namespace zyt::appliance {

namespace {

using Registry = std::map<std::string, RestoreSectionCheck>;

// An entry without a check is a section restored as it stands: "system"
// comes with the image and the service only reads it.
Guarded<Registry>& registry() {
  static Guarded<Registry> r(Registry{{"system", nullptr}});
  return r;
}

using FollowUps = std::vector<std::pair<std::string, RestoreFollowUp>>;

Guarded<FollowUps>& followUps() {
  static Guarded<FollowUps> list;
  return list;
}

}  // namespace

namespace detail {

Error unknownKeys(const std::vector<std::string_view>& keys, const std::vector<std::string_view>& known) {
  for (std::string_view key : keys) {
    bool found = false;
    for (std::string_view k : known) found = found || json::detail::equalFoldKey(k, key);
    if (!found) return Error("unknown key " + text::quote(key));
  }
  return {};
}

}  // namespace detail

void registerRestoreSection(std::string section, RestoreSectionCheck check) {
  registry().with([&](Registry& r) { r[std::move(section)] = std::move(check); });
}

std::vector<std::string> restoreSectionNames() {
  return registry().with([](const Registry& r) {
    std::vector<std::string> out;
    for (const auto& [name, check] : r) out.push_back(name);
    return out;
  });
}

bool findRestoreSection(const std::string& section, RestoreSectionCheck& check) {
  return registry().with([&](const Registry& r) {
    const auto it = r.find(section);
    if (it == r.end()) return false;
    check = it->second;
    return true;
  });
}

void registerRestoreFollowUp(std::string name, RestoreFollowUp fn) {
  followUps().with([&](FollowUps& list) {
    for (auto& [n, f] : list) {
      if (n == name) {
        f = std::move(fn);
        return;
      }
    }
    list.emplace_back(std::move(name), std::move(fn));
  });
}

std::vector<std::pair<std::string, RestoreFollowUp>> restoreFollowUps() {
  return followUps().copy();
}

namespace {

Guarded<std::map<std::string, ResolverFileForm>>& resolverForms() {
  static Guarded<std::map<std::string, ResolverFileForm>> forms;
  return forms;
}

}  // namespace

void registerResolverFileForm(std::string path, ResolverFileForm sample) {
  resolverForms().with([&](auto& f) { f[std::move(path)] = std::move(sample); });
}

std::vector<std::pair<std::string, std::string>> resolverFileForms() {
  std::vector<std::pair<std::string, ResolverFileForm>> forms = resolverForms().with(
      [](const auto& f) { return std::vector<std::pair<std::string, ResolverFileForm>>(f.begin(), f.end()); });
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [path, sample] : forms) out.emplace_back(path, sample());
  return out;
}

namespace {

Guarded<std::map<std::string, mode_t>>& sectionModes() {
  static Guarded<std::map<std::string, mode_t>> modes;
  return modes;
}

}  // namespace

void registerSectionFileMode(std::string section, mode_t mode) {
  sectionModes().with([&](auto& m) { m[std::move(section)] = mode; });
}

mode_t sectionFileMode(const std::string& section) {
  return sectionModes().with([&](const auto& m) -> mode_t {
    const auto it = m.find(section);
    return it == m.end() ? 0777 : it->second;
  });
}

namespace {

Guarded<std::map<std::string, RestoreOwner>>& owners() {
  static Guarded<std::map<std::string, RestoreOwner>> o;
  return o;
}

}  // namespace

void registerRestoreOwner(RestoreOwner o) {
  owners().with([&](auto& m) {
    std::string path = o.path;
    m[std::move(path)] = std::move(o);
  });
}

std::vector<RestoreOwner> registeredRestoreOwners() {
  return owners().with([](const auto& m) {
    std::vector<RestoreOwner> out;
    for (const auto& [path, o] : m) out.push_back(o);
    return out;
  });
}

OwnerRefusal sameAsRendered(std::string_view text, std::string_view rendered, std::string_view writer) {
  if (text == rendered) return {};
  const std::vector<std::string> got = text::split(text, "\n"), want = text::split(rendered, "\n");
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const std::string why = i < want.size() && i < got.size()
                              ? "not a line " + std::string(writer) + " writes here (it writes " +
                                    text::quote(want[i]) + ")"
                          : i < got.size() ? "a line past the end of what " + std::string(writer) + " writes"
                                           : "the file ends before what " + std::string(writer) + " writes";
  return {static_cast<int>(i) + 1, why};
}

}  // namespace zyt::appliance
