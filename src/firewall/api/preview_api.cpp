#include "firewall/api/preview_api.h"

#include "firewall/preview.h"
#include "platform/json_codec.h"

namespace zyt::firewall {

namespace {

struct LiveReply {
  std::string ruleset;

  static constexpr std::string_view jsonName = "liveReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("ruleset", &LiveReply::ruleset)};
  }
};

}  // namespace

api::Result handleFirewallPreview(const api::Request&) {
  PreviewReply reply;
  if (Error err = previewSavedRuleset(reply)) return api::internal(err.message());
  return api::Reply::json(200, reply);
}

api::Result handleFirewallLive(const api::Request&) {
  LiveReply reply;
  if (Error err = liveRuleset(reply.ruleset)) return api::internal(err.message());
  return api::Reply::json(200, reply);
}

}  // namespace zyt::firewall
