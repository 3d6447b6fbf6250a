#pragma once
// A feed's entries as the parser hands them on, kept in order.
#include <string_view>

#include "inspection/threat_feeds.h"

namespace zyt::inspection {

struct ParsedFeed final : FeedEntries {
  TextList domains;
  TextList addresses;
  TextList urls;
  void domain(std::string_view name) override { domains.push_back(name); }
  void address(std::string_view text) override { addresses.push_back(text); }
  void url(std::string_view url) override { urls.push_back(url); }
};

}  // namespace zyt::inspection
