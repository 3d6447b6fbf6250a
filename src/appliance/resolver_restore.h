#pragma once
// What the resolver's main file may hold when a restore brings it back: the
// lines of the image's base configuration, or the very file the appliance
// holds now. The service's own includes are their writers' to judge
// (model/restore_registry.h).
#include <string>
#include <string_view>
#include <vector>

namespace zyt::appliance {

// The image's resolver configuration, as it ships: no account switch or
// chroot, the service's drop-ins and its threat list. Its paths are the
// appliance's own; a service under a root reads them under that root.
inline constexpr std::string_view kResolverBaseFile =
    "# The resolver of ZYT OS: the service's drop-ins and its threat list.\n"
    "server:\n"
    "    chroot: \"\"\n"
    "    username: \"\"\n"
    "    directory: \"/etc/unbound\"\n"
    "include: \"/etc/unbound/unbound.conf.d/*.conf\"\n"
    "include: \"/etc/unbound/zyt-threat-domains.conf\"\n";

// The resolver's directives (keywords without their ":") in `text`, in
// order, comments left out.
std::vector<std::string> resolverDirectives(std::string_view text);

// Empty when the main file may hold `text`; else the directive (or line)
// refused, and `why`.
std::string refusedResolverDirective(const std::string& text, std::string& why);

}  // namespace zyt::appliance
