#pragma once
// The DNS-security flags (block DNS over HTTPS, block DNS over TLS): stored
// under "dns_security" of the firewall section and served; nothing renders
// from them. The public resolver list is counted for the web interface only.
#include <array>
#include <cstddef>
#include <string_view>

namespace zyt::objects {

inline constexpr std::array<std::string_view, 28> dohResolversV4 = {
    "8.8.4.0/24",      "8.8.8.0/24",      "1.0.0.0/24",     "1.1.1.0/24",
    "104.16.248.249",  "104.16.249.249",  "162.159.36.1",   "162.159.46.1",
    "9.9.9.9",         "9.9.9.11",        "149.112.112.11", "149.112.112.112",
    "208.67.220.220",  "208.67.220.222",  "208.67.222.220", "208.67.222.222",
    "45.90.28.0/24",   "45.90.30.0/24",   "94.140.14.14",   "94.140.14.15",
    "94.140.15.15",    "94.140.15.16",    "77.88.8.1",      "77.88.8.8",
    "8.20.247.20",     "8.26.56.26",      "64.6.64.6",      "64.6.65.6",
};

inline constexpr std::array<std::string_view, 10> dohResolversV6 = {
    "2001:4860:4860::8888", "2001:4860:4860::8844", "2606:4700:4700::1111",
    "2606:4700:4700::1001", "2620:fe::fe",          "2620:fe::9",
    "2620:119:35::35",      "2620:119:53::53",      "2a10:50c0::ad1:ff",
    "2a10:50c0::ad2:ff",
};

inline constexpr size_t dohResolverCount = dohResolversV4.size() + dohResolversV6.size();

}  // namespace zyt::objects
