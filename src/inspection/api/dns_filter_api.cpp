#include "inspection/api/dns_filter_api.h"

#include "inspection/dns_filter.h"
#include "inspection/filter_scripts.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/root.h"
#include "platform/json_tape.h"
#include "platform/json_value.h"

namespace zyt::inspection {

namespace {

struct ListSaveBody {
  std::string kind;
  std::vector<std::string> items;

  static constexpr std::string_view jsonName = "listSaveBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("kind", &ListSaveBody::kind),
                      json::field("items", &ListSaveBody::items)};
  }
};

struct CategoriesBody {
  std::vector<std::string> enabled;

  static constexpr std::string_view jsonName = "categoriesBody";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("enabled", &CategoriesBody::enabled)};
  }
};

json::Value stringList(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

api::Result SavedReply(size_t count) {
  json::Value reply = json::Value::object();
  reply["saved"] = static_cast<int64_t>(count);
  return api::Reply::json(200, reply);
}

// A script run as a reply: the time under `timeKey` and its output, or 500
// with the failure and the output.
api::Result scriptReply(tools::ProgramName script, const char* timeKey) {
  const RunResult r = runFilterScript(script);
  if (r.error) return api::Failure{500, r.error.message(), "log", r.out};
  json::Value reply = json::Value::object();
  reply[timeKey] = text::formatRFC3339(text::nowUnixNano());
  reply["log"] = r.out;
  return api::Reply::json(200, reply);
}

}  // namespace

api::Result handleFilterListsGET(const api::Request&) {
  json::Value reply = json::Value::object();
  for (const auto& k : validKinds) reply[std::string(k.kind)] = stringList(readFilterList(k));
  return api::Reply::json(200, reply);
}

api::Result handleFilterListsPUT(const api::Request& req) {
  // The plain form is read flat; any other goes through the decoder.
  ListSaveBody body;
  std::vector<std::string_view> items;
  json::Tape tape;
  if (!decodePlainListSave(req.body(), tape, body.kind, items)) {
    body = req.decode<ListSaveBody>();
    items.assign(body.items.begin(), body.items.end());
  }
  const FilterKind* kind = findKind(body.kind);
  if (kind == nullptr) return api::invalid("invalid kind");
  std::string store;
  const auto kept = cleanFilterItems(kind->kind, items, store);
  if (auto err = writeFilterList(*kind, kept)) return api::internal(err.message());
  return SavedReply(kept.size());
}

api::Result handleFilterApply(const api::Request&) {
  return scriptReply(kFilterApplyScript, "applied");
}

api::Result handleFilterStatus(const api::Request&) {
  json::Value counts = json::Value::object();
  for (const auto& k : validKinds) {
    counts[std::string(k.kind)] = static_cast<int64_t>(readFilterList(k).size());
  }
  std::string lastApplied;
  if (readFile(sysPath("/var/lib/zyt/filter/last-applied"), lastApplied)) lastApplied.clear();
  json::Value services = json::Value::object();
  services["squid"] = filterUnitState("squid");
  services["unbound"] = filterUnitState("unbound");
  json::Value reply = json::Value::object();
  reply["counts"] = counts;
  reply["last_applied"] = std::string(text::trimSpace(lastApplied));
  reply["services"] = services;
  return api::Reply::json(200, reply);
}

api::Result handleFilterCategoriesGET(const api::Request&) {
  json::Value available = json::Value::array();
  for (const auto& c : availableCategories()) {
    available.push_back({{"id", c.id}, {"label", c.label}, {"description", c.description}});
  }
  json::Value status;  // null until the category script has written its state
  std::string text;
  if (!readFile(sysPath("/var/lib/zyt/filter/categories-status.json"), text)) {
    json::Value parsed;
    if (!json::parseWhole(text, parsed)) status = std::move(parsed);
  }
  json::Value reply = json::Value::object();
  reply["available"] = available;
  reply["enabled"] = stringList(readEnabledCategories());
  reply["status"] = status;
  return api::Reply::json(200, reply);
}

api::Result handleFilterCategoriesPUT(const api::Request& req) {
  const auto body = req.decode<CategoriesBody>();
  std::vector<std::string> kept;
  for (const auto& id : body.enabled) {
    if (!isAvailableCategory(id)) continue;
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  if (auto err = writeEnabledCategories(kept)) return api::internal(err.message());
  return SavedReply(kept.size());
}

api::Result handleFilterCategoriesRefresh(const api::Request&) {
  return scriptReply(kFilterCategoriesScript, "refreshed");
}

}  // namespace zyt::inspection
