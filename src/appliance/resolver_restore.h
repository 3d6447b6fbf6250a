#pragma once
// What a restored file of the resolver may hold: the directives the
// service's own writers produce in that file (model/restore_registry.h), or
// the lines of the image's base configuration. A file the appliance holds
// now, byte for byte, comes back as it is: putting it back changes nothing.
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

// Empty when `name` (an archive member under "etc/unbound") may hold
// `text`; else the directive refused, and `why`.
std::string refusedResolverDirective(const std::string& name, const std::string& text, std::string& why);

}  // namespace zyt::appliance
