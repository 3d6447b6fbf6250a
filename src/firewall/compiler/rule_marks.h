#pragma once
// The statements that end a rule line (marks, DSCP rewrite, logging,
// counting, IPS queueing, verdict) and the layout of the 32-bit packet mark
// that the user table's features share.
//
// A rule line is built as: the family pin, matches ..., limitParts, the time
// window, statementsFirst, statementsSecond, statementsTail, the comment:
// every statement acts only on packets that all the matches select.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/object_records.h"
#include "firewall/compiler/render_report.h"
#include "firewall/value_lists.h"

namespace zyt::firewall {

// ---- packet mark layout --------------------------------------------------
// Bits 16-17: the verdict of the last matching non-quick rule, read by the
// tests that close every chain.
inline constexpr uint32_t kVerdictMarkMask = 0x30000;
inline constexpr uint32_t kVerdictMarkPass = 0x10000;
inline constexpr uint32_t kVerdictMarkBlock = 0x20000;  // block and reject
inline constexpr uint32_t kVerdictMarkKeep = ~kVerdictMarkMask;  // 0xfffcffff
// Bits 18-23: traffic-shaper pipe number, list index + 1 (1..62).
inline constexpr uint32_t kPipeMarkMask = 0xfc0000;
inline constexpr int kPipeMarkShift = 18;
inline constexpr size_t kPipeMarkPipesMax = 62;
// Bits 24-27: tag 1..15.
inline constexpr uint32_t kTagMarkMask = 0xf000000;
inline constexpr int kTagMarkShift = 24;
// Bits 0-15: a gateway's fwmark, 0x1000..0x1fff, which policy routing reads
// under this mask; gateway and reply-to marks set these bits alone.
inline constexpr uint32_t kGatewayMarkMin = 0x1000;
inline constexpr uint32_t kGatewayMarkMax = 0x1fff;
inline constexpr uint32_t kGatewayMarkBits = 0xffff;
inline constexpr uint32_t kGatewayMarkKeep = ~kGatewayMarkBits;  // 0xffff0000
static_assert((kGatewayMarkBits & (kVerdictMarkMask | kPipeMarkMask | kTagMarkMask)) == 0);
static_assert((kGatewayMarkMax & ~kGatewayMarkBits) == 0);

// The connection mark keeps a reply-to gateway's fwmark in its gateway bits
// and the gateway a connection was first routed by in the bits above.
inline constexpr int kRouteFollowCtShift = 16;
inline constexpr uint32_t kRouteFollowCtBits = kGatewayMarkBits << kRouteFollowCtShift;

// "meta mark set mark and 0xffff0000 or 0x1001": the gateway's bits only.
std::string gatewayMarkStatement(uint32_t fwmark);

// One of 0x1000000 .. 0xf000000: FNV-1a 32 of the name, mod 15, plus one,
// in the tag bits. Different tags may share a mark.
uint32_t tagMark(std::string_view name);

struct PipeMark {
  uint32_t mark = 0;
  bool found = false;
  bool beyond = false;  // listed, but past the pipes a mark can number
};
// The first pipe of inspection.qos.pipes whose name, or else id, is `ref`;
// a pipe beyond the 62nd has no mark. Whether shaping is on is not asked.
PipeMark qosMarkForPipe(const FirewallConfigV2& cfg, std::string_view ref);

// Gateway name → gateway; of two with one name the later wins.
std::map<std::string, objects::GatewayDef> gatewaysMap(
    const std::vector<objects::GatewayDef>& gateways);

// "zytto_600": the ct timeout object declared for a state timeout.
std::string stateTimeoutObjName(int64_t seconds);

// DSCP values are written unquoted: validDscpValue of value_lists.h.

// The statements of a group, or no line with the refusal of the rule field at
// fault; the caller notes the refusal in the render report and logs it.
using StatementParts = LineParts;

// ---- connection and rate limits ------------------------------------------
// A pass rule acts while within the limit ("ct count 20",
// "limit rate 5/second"), a block or reject rule beyond it ("ct count over
// 20", "limit rate over 5/second"). Each gives the empty text when unset.
// The smaller of max_states and max_src_conn among those above zero.
std::string connLimitPart(const FirewallRuleV2& rule);
// max_src_conn_rate per second.
std::string rateLimitPart(const FirewallRuleV2& rule);
// max_established: a second count.
std::string establishedLimitPart(const FirewallRuleV2& rule);
// The three above that are set, in that order.
std::vector<std::string> limitParts(const FirewallRuleV2& rule);

// ---- statement groups ----------------------------------------------------
// Priority, state timeout, tag mark: zero to three parts.
std::vector<std::string> statementsFirst(const FirewallRuleV2& rule);

// DSCP rewrite, gateway mark, reply-to marks, outbound then inbound shaper
// mark: zero to five parts. `family` is "ip" or "ip6". Refused when
// set_dscp is not a DSCP value, gateway or reply_to names no configured
// gateway, or a shaper field names no pipe that has a mark.
// `gateways` is gatewaysMap of the configuration's gateways (GatewayFacts
// holds it for a render).
StatementParts statementsSecond(const FirewallRuleV2& rule, std::string_view family,
                                const FirewallConfigV2& cfg,
                                const std::map<std::string, objects::GatewayDef>& gateways);

// Log, counter, then the verdict (or the non-quick verdict mark), with the
// IPS queue last: nft allows nothing after a queue statement, so the queue
// stands for the verdict of quick rules and follows the non-quick mark.
// Block and reject rules are not queued: a queued packet that the IPS engine
// lets through (or that nothing reads, given "bypass") would be accepted
// instead of dropped. `effectiveProtocol` decides whether synproxy applies.
// Refused when the log prefix would carry an action that is not one of the
// known four (it is written inside double quotes, where nft reads no
// escapes).
StatementParts statementsTail(const FirewallRuleV2& rule, std::string_view effectiveProtocol);

}  // namespace zyt::firewall
