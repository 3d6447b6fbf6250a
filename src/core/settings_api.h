#pragma once
// Generic routes over a collection of named objects in a section of the
// configuration file (GET list, POST, PUT and DELETE "<id>"). Each change is
// one update cycle; every record a reply carries passes through the redaction
// step first. A settings record (one GET, one PUT) is written by hand, as a
// pair of plain handlers: its PUT is one update cycle, and its route row
// carries the record's redactedState so that "If-Match" guards the save.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/api.h"
#include "core/redact.h"
#include "core/router.h"
#include "platform/config_file.h"
#include "platform/json.h"

namespace zyt::core {

// prefix + a stamp of Unix nanoseconds, strictly increasing within the
// process, so two creations in the same nanosecond still get distinct ids.
std::string newId(std::string_view prefix);

// A new id that no item of `items` holds: a restored file may hold later stamps.
template <class Items>
std::string unusedId(const Items& items, std::string_view prefix) {
  std::string id;
  do {
    id = newId(prefix);
  } while (std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.id == id; }));
  return id;
}

template <class Section>
using SectionUpdate = std::function<config::UpdateResult<Section>(
    const std::function<config::Outcome(Section&)>&)>;

namespace detail {

// {"deleted": id}
std::string deletedReply(const std::string& id);

}  // namespace detail

// Items have a text "id" and "name".
template <class Section, class Item>
struct CollectionRules {
  std::string noun;      // "zone": "zone not found", "zone name already exists", ...
  std::string idPrefix;  // "zone_"
  std::string listKey;   // the GET reply's key for the list
  std::function<Error(Section&)> read;  // the strict read (api::readForPage)
  SectionUpdate<Section> update;
  json::Slice<Item> Section::*list = nullptr;
  std::function<Error(const Item&)> validate;  // 400 with its text
  bool uniqueNames = true;                     // 409 "NOUN name already exists"
  // Optional rules.
  std::function<void(json::Writer& reply)> moreListKeys;   // keys after the list
  std::function<void(Item& created)> onCreate;             // after the id is given
  std::function<void(const Section&, Item& created)> onCreateIn;  // the same, seeing the section
  std::function<void(Item& next, const Item& stored)> onReplace;  // what a replace keeps
  std::function<bool(const Item&)> builtin;                // 403 "cannot delete built-in NOUN"
  std::function<size_t(const Section&, const Item&)> usedBy;  // 409 "NOUN is used by N rule(s)"
  std::function<void(Section&, const std::string& from, const std::string& to)> rename;
  std::function<void(Section&, const Item& removed)> onDelete;  // after it is removed
  // Delete, after usedBy: a conflict other than rules naming the item (409
  // with the text; "" lets the delete go on).
  std::function<std::string(const Section&, const Item&)> heldBy;
  // Optional departures from the plain shape; the defaults keep it.
  std::string builtinMessage;     // "": "cannot delete built-in NOUN"
  bool builtinReadOnly = false;   // a replace of a built-in answers 403 too, before the body
  std::function<std::string(size_t)> usedByMessage;  // unset: "NOUN is used by N rule(s)"
  std::string nameExistsMessage;  // "": "NOUN name already exists"
  // Create only, inside the cycle before the name check: 400 with its text.
  std::function<Error(const Section&, const Item&)> validateAgainst;
  // The same for a replace, whatever replaceChecks says, before the name check.
  std::function<Error(const Section&, const Item&)> replaceAgainst;
  // What a replace checks: everything, the name alone, or nothing (stored as sent).
  enum class ReplaceChecks { All, NameOnly, None };
  ReplaceChecks replaceChecks = ReplaceChecks::All;
  bool listGet = true;            // false: the list path has no GET (or one of its own)
  bool create = true;             // false: the list path's POST is a route of its own
  bool itemGet = false;           // GET PATH/<id> answers the item
  std::string missingIdMessage;   // set: an empty id answers 400 with it, for every method
  // Keys after the list (and moreListKeys) taken from the same read.
  std::function<void(json::Writer& reply, const Section&)> moreListKeysFrom;
};

namespace detail {

template <class Item>
auto findById(json::Slice<Item>& items, const std::string& id) {
  return std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.id == id; });
}

template <class Item>
bool nameTaken(const json::Slice<Item>& items, const std::string& name, const Item* except) {
  return std::any_of(items.begin(), items.end(),
                     [&](const Item& i) { return &i != except && i.name == name; });
}

}  // namespace detail

// GET PATH lists; POST PATH creates (201); PUT PATH/<id> replaces the whole
// item; DELETE PATH/<id> removes it; any other method on PATH/<id> answers
// 404 for an unknown id before 405 (with itemGet, GET answers the item).
// Replace and delete look the item up inside their own cycle, so an unknown
// id answers 404 before the body is judged.
template <class Section, class Item>
std::vector<Route> collectionRoutes(const std::string& path, CollectionRules<Section, Item> rules) {
  const std::string notFound = rules.noun + " not found";
  const std::string nameExists = rules.nameExistsMessage.empty()
                                     ? rules.noun + " name already exists"
                                     : rules.nameExistsMessage;
  const std::string builtinMessage = rules.builtinMessage.empty()
                                         ? "cannot delete built-in " + rules.noun
                                         : rules.builtinMessage;
  // Every item route asks this first.
  auto missingId = [rules](const api::Request& req) -> std::optional<api::Failure> {
    if (rules.missingIdMessage.empty() || !req.param("id").empty()) return std::nullopt;
    return api::invalid(rules.missingIdMessage);
  };

  auto list = [rules](const api::Request&) -> api::Result {
    Section s;
    if (auto failure = api::readForPage(rules.read, s)) return *failure;
    std::string text;
    json::Writer w(text);
    w.beginObject();
    w.key(rules.listKey);
    encodeRedacted(w, s.*rules.list);
    if (rules.moreListKeys) rules.moreListKeys(w);
    if (rules.moreListKeysFrom) rules.moreListKeysFrom(w, s);
    w.endObject();
    return api::Reply::jsonText(200, std::move(text));
  };

  auto create = [rules, nameExists](const api::Request& req) -> api::Result {
    Item item = req.decode<Item>();
    if (auto err = rules.validate(item)) return api::invalid(err.message());
    const auto r = rules.update([&](Section& s) {
      json::Slice<Item>& items = s.*rules.list;
      if (rules.validateAgainst) {
        if (auto err = rules.validateAgainst(s, item)) {
          return config::refuse(FailureKind::Invalid, err.message());
        }
      }
      if (rules.uniqueNames && detail::nameTaken<Item>(items, item.name, nullptr)) {
        return config::refuse(FailureKind::Conflict, nameExists);
      }
      std::string id;
      item.id = unusedId(items, rules.idPrefix);
      if (rules.onCreate) rules.onCreate(item);
      if (rules.onCreateIn) rules.onCreateIn(s, item);
      items.push_back(item);
      return config::write();
    });
    if (auto failure = api::updateFailure(r)) return *failure;
    return api::Reply::jsonText(201, marshalRedacted(item));
  };

  auto replace = [rules, notFound, nameExists, builtinMessage,
                  missingId](const api::Request& req) -> api::Result {
    if (auto failure = missingId(req)) return *failure;
    const std::string id = req.param("id");
    Item body;
    const bool badBody = !req.tryDecode(body);
    Item stored;
    const auto r = rules.update([&](Section& s) {
      json::Slice<Item>& items = s.*rules.list;
      const auto it = detail::findById(items, id);
      if (it == items.end()) return config::refuse(FailureKind::NotFound, notFound);
      if (rules.builtinReadOnly && rules.builtin && rules.builtin(*it)) {
        return config::refuse(FailureKind::Forbidden, builtinMessage);
      }
      if (badBody) return config::refuse(FailureKind::Invalid, "invalid body");
      Item next = body;
      next.id = it->id;
      if (rules.onReplace) rules.onReplace(next, *it);
      if (rules.replaceAgainst) {
        if (auto err = rules.replaceAgainst(s, next)) {
          return config::refuse(FailureKind::Invalid, err.message());
        }
      }
      using Checks = typename CollectionRules<Section, Item>::ReplaceChecks;
      if (rules.replaceChecks != Checks::None && rules.uniqueNames &&
          detail::nameTaken(items, next.name, &*it)) {
        return config::refuse(FailureKind::Conflict, nameExists);
      }
      if (rules.replaceChecks == Checks::All) {
        if (auto err = rules.validate(next)) {
          return config::refuse(FailureKind::Invalid, err.message());
        }
      }
      const std::string oldName = it->name;
      *it = next;
      if (rules.rename && next.name != oldName) rules.rename(s, oldName, next.name);
      stored = std::move(next);
      return config::write();
    });
    if (auto failure = api::updateFailure(r)) return *failure;
    return api::Reply::jsonText(200, marshalRedacted(stored));
  };

  auto remove = [rules, notFound, builtinMessage,
                 missingId](const api::Request& req) -> api::Result {
    if (auto failure = missingId(req)) return *failure;
    const std::string id = req.param("id");
    const auto r = rules.update([&](Section& s) {
      json::Slice<Item>& items = s.*rules.list;
      const auto it = detail::findById(items, id);
      if (it == items.end()) return config::refuse(FailureKind::NotFound, notFound);
      if (rules.builtin && rules.builtin(*it)) {
        return config::refuse(FailureKind::Forbidden, builtinMessage);
      }
      if (rules.usedBy) {
        if (const size_t n = rules.usedBy(s, *it); n > 0) {
          return config::refuse(FailureKind::Conflict,
                                rules.usedByMessage
                                    ? rules.usedByMessage(n)
                                    : fmt::format("{} is used by {} rule(s)", rules.noun, n));
        }
      }
      if (rules.heldBy) {
        if (std::string held = rules.heldBy(s, *it); !held.empty()) {
          return config::refuse(FailureKind::Conflict, std::move(held));
        }
      }
      const Item removed = *it;
      items.erase(it);
      if (rules.onDelete) rules.onDelete(s, removed);
      return config::write();
    });
    if (auto failure = api::updateFailure(r)) return *failure;
    return api::Reply::jsonText(200, detail::deletedReply(id));
  };

  auto other = [rules, notFound, missingId](const api::Request& req) -> api::Result {
    if (auto failure = missingId(req)) return *failure;
    const std::string id = req.param("id");
    Section s;
    if (auto failure = api::readForPage(rules.read, s)) return *failure;
    const auto it = detail::findById(s.*rules.list, id);
    if (it == (s.*rules.list).end()) return api::notFound(notFound);
    if (rules.itemGet && req.method() == "GET") {
      return api::Reply::jsonText(200, marshalRedacted(*it));
    }
    return api::methodNotAllowed();
  };

  const std::string item = path + "/<id>";
  std::vector<Route> routes;
  if (rules.listGet) routes.push_back({"GET", path, list});
  if (rules.create) routes.push_back({"POST", path, create});
  routes.push_back({"PUT", item, replace});
  routes.push_back({"DELETE", item, remove});
  routes.push_back({std::string(kAnyMethod), item, other});
  return routes;
}

}  // namespace zyt::core

// The routes of one record's rules are compiled once, in the unit that
// defines those rules: its header names them at global scope with
//   ZYT_COLLECTION_ROUTES_EXTERN(Section, Item);
// and its .cpp compiles them with the _INSTANTIATE form of the same macro.
#define ZYT_COLLECTION_ROUTES_EXTERN(S, I)                    \
  extern template std::vector<zyt::core::Route> zyt::core::collectionRoutes<S, I>( \
      const std::string&, zyt::core::CollectionRules<S, I>)
#define ZYT_COLLECTION_ROUTES_INSTANTIATE(S, I)        \
  template std::vector<zyt::core::Route> zyt::core::collectionRoutes<S, I>( \
      const std::string&, zyt::core::CollectionRules<S, I>)
