#include "objects/api/aliases_api.h"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "core/router.h"
#include "core/settings_api.h"
#include "model/config_store.h"
#include "objects/alias_resolution.h"
#include "objects/api/apply_warning.h"
#include "objects/aliases.h"
#include "objects/applied_rules.h"
#include "objects/url_tables.h"
#include "firewall/quiet_reapply.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_value.h"

namespace zyt::objects {

namespace {

using firewall::FirewallConfigV2;

constexpr std::string_view kRefreshSuffix = "/refresh";
const std::string kNotFound = "alias not found";
const std::string kNameExists = "alias name already exists";

Alias* findAlias(FirewallConfigV2& cfg, const std::string& id) {
  const auto it = std::find_if(cfg.aliases.begin(), cfg.aliases.end(),
                               [&](const Alias& a) { return a.id == id; });
  return it == cfg.aliases.end() ? nullptr : &*it;
}

bool nameTaken(const FirewallConfigV2& cfg, const std::string& name, const Alias* except) {
  return std::any_of(cfg.aliases.begin(), cfg.aliases.end(),
                     [&](const Alias& a) { return &a != except && a.name == name; });
}

// {"refreshed": name, KEY: count}, in that order.
std::string refreshedText(const std::string& name, std::string_view key, int64_t count) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("refreshed");
  w.string(name);
  w.key(key);
  w.integer(count);
  w.endObject();
  return text;
}

api::Result listAliases() {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const objects::FqdnCacheMembers cache = objects::fqdnCacheSnapshot();
  json::Map<int64_t> resolved = json::Map<int64_t>::emptyMap();
  for (const Alias& a : cfg.aliases) {
    if (a.type != "fqdn") continue;
    const auto it = cache.find(a.name);
    resolved[a.name] = it == cache.end() ? 0 : static_cast<int64_t>(it->second.size());
  }
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("aliases");
  json::encodeTo(w, cfg.aliases);
  w.key("fqdn_resolved");
  json::encodeTo(w, resolved);
  w.key("valid_types");
  json::encodeTo(w, objects::listedAliasTypes);
  w.endObject();
  return api::Reply::jsonText(200, std::move(text));
}

api::Result createAlias(const api::Request& req) {
  Alias alias;
  if (!req.tryDecode(alias)) return api::invalid("invalid body");
  if (Error err = objects::validateAlias(alias)) return api::invalid(err.message());
  if (nameTaken(firewall::readFirewallConfigV2(), alias.name, nullptr)) {
    return api::conflict(kNameExists);
  }
  alias.builtin = false;
  if (alias.type == "url_table") {
    // Fetched before the update cycle: a slow list must not hold other writers.
    size_t found = 0;
    if (Error err = objects::populateURLTable(alias, found)) {
      return api::Failure(502, "could not fetch URL table: " + err.message());
    }
    if (found == 0) {
      return api::invalid("the URL returned no valid IPs or CIDRs — a url_table must point at a "
                          "blocklist of addresses (one IP/CIDR per line), not at a website");
    }
  }
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    // Another request may have taken the name during the download.
    if (nameTaken(cfg, alias.name, nullptr)) {
      return config::refuse(FailureKind::Conflict, kNameExists);
    }
    alias.id = core::unusedId(cfg.aliases, "alias_");
    cfg.aliases.push_back(alias);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, saved = json::marshal(alias)] {
    return objects::warnedReply(201, "alias", saved, reapply.outcome());
  });
}

api::Result getAlias(const std::string& id) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const Alias* a = findAlias(cfg, id);
  if (a == nullptr) return api::notFound(kNotFound);
  return api::Reply::json(200, *a);
}

api::Result replaceAlias(const api::Request& req, const std::string& id) {
  Alias body;
  const bool badBody = !req.tryDecode(body);
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    Alias* stored = findAlias(cfg, id);
    if (stored == nullptr) return config::refuse(FailureKind::NotFound, kNotFound);
    if (badBody) return config::refuse(FailureKind::Invalid, "invalid body");
    if (stored->builtin) {
      return config::refuse(FailureKind::Forbidden, "built-in aliases are read-only");
    }
    body.id = stored->id;
    body.builtin = false;
    if (nameTaken(cfg, body.name, stored)) {
      return config::refuse(FailureKind::Conflict, kNameExists);
    }
    if (Error err = objects::validateAlias(body)) {
      return config::refuse(FailureKind::Invalid, err.message());
    }
    if (Error err = objects::validateURLTableAddresses(body)) {
      return config::refuse(FailureKind::Invalid, err.message());
    }
    const std::string oldName = stored->name;
    *stored = body;
    if (body.name != oldName) objects::renameAliasInRules(cfg.rules, oldName, body.name);
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, saved = json::marshal(body)] {
    return objects::warnedReply(200, "alias", saved, reapply.outcome());
  });
}

api::Result deleteAlias(const std::string& id) {
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    Alias* stored = findAlias(cfg, id);
    if (stored == nullptr) return config::refuse(FailureKind::NotFound, kNotFound);
    if (stored->builtin) {
      return config::refuse(FailureKind::Forbidden, "cannot delete built-in alias");
    }
    const std::string name = stored->name;
    const size_t users = objects::rulesNamingSavedOrApplied(
        cfg, [&](const auto& rules) { return objects::rulesReferencingAlias(rules, name); });
    if (users > 0) {
      return config::refuse(FailureKind::Conflict,
                            fmt::format("alias {} is used by {} rule(s); update or remove them first",
                                        text::quote(stored->name), users));
    }
    cfg.aliases.erase(cfg.aliases.begin() + (stored - cfg.aliases.data()));
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  json::Value reply = json::Value::object();
  reply["deleted"] = id;
  const firewall::QuietReapplyTicket reapply;
  return core::finishWhen(reapply, [reapply, text = json::marshal(reply)] {
    return objects::warnedObject(200, text, reapply.outcome());
  });
}

// Stores new entries for the alias by id; it may have gone meanwhile.
api::Result saveEntries(const std::string& id, const json::Slice<std::string>& entries) {
  std::string name;
  const auto r = firewall::updateFirewallConfig([&](FirewallConfigV2& cfg) {
    Alias* stored = findAlias(cfg, id);
    if (stored == nullptr) return config::refuse(FailureKind::NotFound, kNotFound);
    stored->entries = entries;
    name = stored->name;
    return config::write();
  });
  if (auto failure = api::updateFailure(r)) return *failure;
  return api::Reply::jsonText(
      200, refreshedText(name, "entry_count", static_cast<int64_t>(entries.size())));
}

api::Result refreshAlias(const std::string& id) {
  if (id.empty()) return api::invalid("bad path");
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  const Alias* found = findAlias(cfg, id);
  if (found == nullptr) return api::notFound(kNotFound);
  const Alias alias = *found;

  if (alias.builtin) {
    for (const objects::BuiltinAlias& b : objects::builtinAliases) {
      if (b.refreshedList.empty() || alias.name != b.name) continue;
      std::vector<std::string> lines;
      if (Error err = objects::readLineList(sysPath(b.refreshedList), lines)) {
        return api::internal(fmt::format("{} file: {}", b.name, err.message()));
      }
      return saveEntries(id, lines);
    }
  }
  if (alias.type == "url_table") {
    if (alias.entries.empty()) return api::invalid("url_table needs a URL in first entry");
    Alias next = alias;
    size_t count = 0;
    if (Error err = objects::populateURLTable(next, count)) {
      return api::internal("fetch failed: " + err.message());
    }
    return saveEntries(id, next.entries);
  }
  if (alias.type == "fqdn") {
    const int64_t ips = objects::refreshFQDN(alias.name);
    const firewall::QuietReapplyTicket reapply;
    return core::finishWhen(reapply, [reapply, text = refreshedText(alias.name, "resolved_ips", ips)] {
      return objects::warnedObject(200, text, reapply.outcome());
    });
  }
  return api::invalid("alias not refreshable");
}

// The subtree below the list path: an item path ("<id>") or a refresh path
// ("<id>/refresh"); the id is used as it stands.
struct AliasPath {
  std::string id;
  bool refresh = false;
};

AliasPath aliasPath(const api::Request& req) {
  AliasPath p{req.param("id")};
  if (p.id.size() >= kRefreshSuffix.size() && p.id.ends_with(kRefreshSuffix)) {
    p.id.resize(p.id.size() - kRefreshSuffix.size());
    p.refresh = true;
  }
  return p;
}

// A method the item path does not serve: the id is looked up first.
api::Result otherOnItem(const std::string& id) {
  FirewallConfigV2 cfg;
  if (auto failure = api::readForPage(firewall::readFirewallConfigForUpdate, cfg)) return *failure;
  if (findAlias(cfg, id) == nullptr) return api::notFound(kNotFound);
  return api::methodNotAllowed();
}

// Runs `serve` for an item path; a refresh path takes POST alone, refused
// before its id is looked at.
template <class Serve>
api::Result onItem(const api::Request& req, Serve serve) {
  const AliasPath p = aliasPath(req);
  if (p.refresh) return api::methodNotAllowed();
  if (p.id.empty()) return api::invalid("missing alias id");
  return serve(p.id);
}

}  // namespace

api::Result handleFirewallAliasesGET(const api::Request&) { return listAliases(); }

api::Result handleFirewallAliasesPOST(const api::Request& req) { return createAlias(req); }

api::Result handleFirewallAliasGET(const api::Request& req) {
  return onItem(req, [](const std::string& id) { return getAlias(id); });
}

api::Result handleFirewallAliasPUT(const api::Request& req) {
  return onItem(req, [&req](const std::string& id) { return replaceAlias(req, id); });
}

api::Result handleFirewallAliasDELETE(const api::Request& req) {
  return onItem(req, [](const std::string& id) { return deleteAlias(id); });
}

api::Result handleFirewallAliasPOST(const api::Request& req) {
  const AliasPath p = aliasPath(req);
  if (p.refresh) return refreshAlias(p.id);
  if (p.id.empty()) return api::invalid("missing alias id");
  return otherOnItem(p.id);
}

api::Result handleFirewallAliasOther(const api::Request& req) {
  return onItem(req, [](const std::string& id) { return otherOnItem(id); });
}

}  // namespace zyt::objects
