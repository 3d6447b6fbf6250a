#pragma once
// The script the saved configuration compiles to with nft's verdict on it
// (nothing is loaded), and the kernel's whole ruleset.
#include <cstdint>
#include <string>

#include <vector>

#include "firewall/compiler/render_report.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zyt::firewall {

struct PreviewReply {
  std::string rendered_nft;
  int64_t rules_count = 0;  // every saved rule, enabled or not
  bool syntax_ok = false;
  std::string syntax_output;
  // The rules and NAT rules the script leaves out entirely, and why: a
  // script nft accepts can still be narrower than the saved policy.
  std::vector<RuleRenderRefusal> left_out;

  static constexpr std::string_view jsonName = "previewReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("rendered_nft", &PreviewReply::rendered_nft),
                      json::field("rules_count", &PreviewReply::rules_count),
                      json::field("syntax_ok", &PreviewReply::syntax_ok),
                      json::field("syntax_output", &PreviewReply::syntax_output),
                      json::field("left_out", &PreviewReply::left_out)};
  }
};

// Renders the saved configuration and has nft check the text an apply would
// load. An error (the reply's 500) when the stored section cannot be read or
// the temporary file cannot be created; a script nft refuses is a result.
Error previewSavedRuleset(PreviewReply& out);

// nft's listing of the whole ruleset; the error is that of running it.
Error liveRuleset(std::string& out);

}  // namespace zyt::firewall

ZYT_JSON_EXTERN(zyt::firewall::PreviewReply);
