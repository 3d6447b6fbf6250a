#pragma once
// The small text builders of the rule compiler: the match of one endpoint in
// one family, the day and hour matches of a schedule window, comments,
// user-group set names, interface lists, and the labels used in messages.
// The analyses call renderEndpoint to predict exactly what the compiler
// writes, so its results (ok flag included) are a contract.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/alias_sets.h"
#include "model/endpoint.h"
#include "firewall/compiler/iface_resolver.h"
#include "model/object_records.h"
#include "firewall/compiler/render_report.h"
#include "platform/error.h"
#include "platform/set_names.h"
#include "platform/text.h"

namespace zyt::firewall {

// Alias name → alias, as a render or an analysis built it.
using AliasMap = objects::AliasMap;

// ---- alias families ------------------------------------------------------
struct AliasFamilies {
  bool v4 = false;
  bool v6 = false;
};

// The families of entries: a family counts when at least one of its entries
// parses as an address or network, that is, when the alias's set of that
// family is written.
AliasFamilies aliasEntryFamilies(const std::vector<std::string>& entries);

// The family test outside a render (the analyses): the alias's effective
// entries as the alias resolution has them now (resolution errors ignored,
// the entries found still count).
AliasFamilies resolveAliasFamilies(const objects::Alias& alias);

// What a render knows of its aliases beyond their records: the families of
// the entries resolved before it began, and the set each alias's set was
// merged into. The compiler never resolves an alias itself.
struct RenderAliases {
  std::map<std::string, AliasFamilies> families;  // alias name → families
  const AliasSetDedup* dedup = nullptr;           // may be null
};

// Whether the alias has entries of the family ("ip", anything else meaning
// "ip6"): from `known` inside a render (an alias it does not list has none),
// resolved afresh when `known` is null.
bool aliasHasFamily(const objects::Alias& alias, std::string_view family,
                    const RenderAliases* known = nullptr);

// ---- endpoints -----------------------------------------------------------
// The match text; refused (silently) when the endpoint has nothing to match
// in the family.
using EndpointExpr = Built<std::string>;

// The nft match of one endpoint. `key` is "saddr" or "daddr", `family` "ip"
// or "ip6". ok with a text: a match to write; ok with the empty text: no
// restriction (kind "any" only); not ok: nothing to match in this family,
// and the caller writes no line without it. Inside a render,
// `known` answers the alias questions and its set de-duplication renames
// alias references; the analyses pass null.
// Address values are written as given, except forms nft cannot read: an
// IPv4-mapped address in "ip" is written dotted (a mapped network with its
// prefix on the 32-bit scale), an IPv6 text with a dotted tail in its
// canonical form, and a prefix length without leading zeros.
EndpointExpr renderEndpoint(const Endpoint& ep, std::string_view key, std::string_view family,
                            bool invert, const AliasMap& aliases, const IfaceResolver& resolver,
                            const RenderAliases* known = nullptr);

// "IPv6" for "ip6", "IPv4" for anything else.
std::string famLabel(std::string_view family);
// "This Firewall", "Loopback", "Interface address (eth0)",
// "Interface network (eth0)", or the kind itself.
std::string endpointKindLabel(const Endpoint& ep);

// ---- time windows --------------------------------------------------------
// 0 "Sunday" .. 6 "Saturday"; any other number "Sunday".
std::string dayName(int64_t day);

// The day and hour matches of one window: one text, or two when the window
// crosses midnight (each half on the same days), or the day part alone when a
// time is missing; with 1 to 6 days listed there is a day part. Times go
// inside double quotes, so a window whose two times are not both "HH:MM"
// (a hand-edited file) is refused with an error and `out` left empty: the
// caller reports the rule and writes no line for it.
[[nodiscard]] Error renderWindowExprs(const objects::ScheduleWindow& window,
                                      std::vector<std::string>& out);

// ---- log text ---------------------------------------------------------------
// A value written into a log line as plain text (rule ids, descriptions,
// interface names): escaped as text::quote escapes it, without the quotes, so a
// line feed or another control character from the file can never start a
// forged log line.
std::string logText(std::string_view value);

// ---- names and comments --------------------------------------------------
// A comment nft accepts whatever the text: a double quote becomes a single
// quote, other control characters and backslashes a blank; at most 100
// bytes (a cut that may split a character), then shortened at a character
// boundary until text::quote of it holds at most 128 characters between its
// quotes, nft's limit.
std::string sanitizeComment(std::string_view text);

// Shared with the identity agent, which fills the same sets.
using ::zyt::sanitizeSetName;

// Interface names double-quoted and joined by ", " ("eth0", "wg0"); an empty
// list gives the empty text. nft reads no escapes inside quotes, so every
// name must pass validIfaceName: the first that does not is named in the
// error and `out` is left empty.
[[nodiscard]] Error quoteJoin(const std::vector<std::string>& names, std::string& out);

}  // namespace zyt::firewall
