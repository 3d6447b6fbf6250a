#pragma once
// The part every object collection of the firewall section shares: where it
// is read and written, its list, and the texts made from its noun.
#include <string>

#include "core/settings_api.h"
#include "model/config_store.h"

namespace zyt::objects {

template <class Item>
core::CollectionRules<firewall::FirewallConfigV2, Item> firewallCollection(
    std::string noun, std::string idPrefix, std::string listKey,
    json::Slice<Item> firewall::FirewallConfigV2::*list) {
  core::CollectionRules<firewall::FirewallConfigV2, Item> c;
  c.noun = std::move(noun);
  c.idPrefix = std::move(idPrefix);
  c.listKey = std::move(listKey);
  c.read = firewall::readFirewallConfigForUpdate;
  c.update = firewall::updateFirewallConfig;
  c.list = list;
  return c;
}

}  // namespace zyt::objects
