#pragma once
// Generic routes over a section of the configuration file: a settings record
// (GET, PUT) and a collection of named objects (GET list, POST, PUT and
// DELETE "<id>"). Each change is one update cycle; every record a reply
// carries passes through the redaction step first.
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

// What a settings PUT's afterSave sees.
template <class Section, class Rec>
struct SavedSettings {
  const Rec& before;       // the record as it was stored
  const Rec& stored;       // the record as written
  const Section& written;  // the whole section as written
};

template <class Section, class Rec>
struct SettingsRules {
  std::function<Error(Section&)> read;  // the strict read (api::readForPage)
  SectionUpdate<Section> update;
  std::function<Rec&(Section&)> record;
  // Optional rules.
  // 400 with its text; it may complete the record first (defaults for what
  // the body leaves unset).
  std::function<Error(Rec&)> validate;
  // After a successful write, outside the update cycle: what a save sets
  // going (an apply, a reload), writing the keys it adds to the PUT's reply.
  // A Failure it returns is the reply instead; the write stays.
  std::function<std::optional<api::Failure>(const SavedSettings<Section, Rec>&, json::Writer& reply)>
      afterSave;
  // Optional departures from the plain shape; the defaults keep it.
  // The body replaces the record instead of being applied onto it, and is
  // validated before the cycle; `keep` then carries over, inside the cycle,
  // what the stored record keeps (counters, keys).
  bool replaceWhole = false;
  std::function<void(Rec& next, const Rec& stored)> keep;
  std::function<void(json::Writer& reply)> moreKeys;  // GET: keys after the record's
  bool answerSaved = false;  // PUT answers {"saved":true} and afterSave's keys, not the record
  bool sortedReply = false;  // with answerSaved: every key of that reply in sorted order
  bool get = true;           // false: the path's GET is a route of its own
};

namespace detail {

// `object` with the keys of `more` (both compact JSON objects) after its own.
std::string withKeys(std::string object, const std::string& more);
// The same object with its keys in byte order, as a generic value is written.
std::string sortedKeys(const std::string& object);
// {"deleted": id}
std::string deletedReply(const std::string& id);

}  // namespace detail

// GET answers the record; PUT applies the body onto the stored record (keys
// it leaves out keep their values, so a secret the reply left out survives),
// validates, writes, runs afterSave and answers the record as stored, plus
// afterSave's keys. SettingsRules' departures change these steps as they say.
template <class Section, class Rec>
std::vector<Route> settingsRoutes(const std::string& path, SettingsRules<Section, Rec> rules) {
  auto get = [rules](const api::Request&) -> api::Result {
    Section s;
    if (auto failure = api::readForPage(rules.read, s)) return *failure;
    std::string text = marshalRedacted(rules.record(s));
    if (rules.moreKeys) {
      std::string more;
      json::Writer w(more);
      w.beginObject();
      rules.moreKeys(w);
      w.endObject();
      text = detail::withKeys(std::move(text), more);
    }
    return api::Reply::jsonText(200, std::move(text));
  };
  auto put = [rules](const api::Request& req) -> api::Result {
    // A body that cannot be decoded changes nothing.
    Rec body = req.decode<Rec>();
    if (rules.replaceWhole && rules.validate) {
      if (auto err = rules.validate(body)) return api::invalid(err.message());
    }
    Rec before, stored;
    const auto r = rules.update([&](Section& s) {
      Rec& rec = rules.record(s);
      before = rec;
      if (rules.replaceWhole) {
        if (rules.keep) rules.keep(body, rec);
        rec = body;
      } else {
        if (json::decodeFirst(req.body(), rec)) return config::refuse(400, "invalid body");
        if (rules.validate) {
          if (auto err = rules.validate(rec)) return config::refuse(400, err.message());
        }
      }
      stored = rec;
      return config::write();
    });
    if (auto failure = api::updateFailure(r)) return *failure;
    std::string more;
    json::Writer w(more);
    w.beginObject();
    if (rules.afterSave) {
      if (auto failure = rules.afterSave({before, stored, r.written}, w)) return *failure;
    }
    w.endObject();
    if (rules.answerSaved && rules.sortedReply) {
      return api::Reply::jsonText(200, detail::sortedKeys(detail::withKeys(R"({"saved":true})", more)));
    }
    return api::Reply::jsonText(
        200, detail::withKeys(rules.answerSaved ? R"({"saved":true})" : marshalRedacted(stored), more));
  };
  // The record as a reply shows it: a secret is not hashed into the tag, and
  // a PUT that leaves it out keeps it anyway.
  StoredState state = [rules](std::string& out) {
    Section s;
    if (Error err = rules.read(s)) return err;
    out = marshalRedacted(rules.record(s));
    return Error();
  };
  std::vector<Route> routes;
  if (rules.get) routes.push_back({"GET", path, get});
  routes.push_back({"PUT", path, put, Access::Session, kDefaultBodyLimit, std::move(state)});
  return routes;
}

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
        if (auto err = rules.validateAgainst(s, item)) return config::refuse(400, err.message());
      }
      if (rules.uniqueNames && detail::nameTaken<Item>(items, item.name, nullptr)) {
        return config::refuse(409, nameExists);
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
      if (it == items.end()) return config::refuse(404, notFound);
      if (rules.builtinReadOnly && rules.builtin && rules.builtin(*it)) {
        return config::refuse(403, builtinMessage);
      }
      if (badBody) return config::refuse(400, "invalid body");
      Item next = body;
      next.id = it->id;
      if (rules.onReplace) rules.onReplace(next, *it);
      if (rules.replaceAgainst) {
        if (auto err = rules.replaceAgainst(s, next)) return config::refuse(400, err.message());
      }
      using Checks = typename CollectionRules<Section, Item>::ReplaceChecks;
      if (rules.replaceChecks != Checks::None && rules.uniqueNames &&
          detail::nameTaken(items, next.name, &*it)) {
        return config::refuse(409, nameExists);
      }
      if (rules.replaceChecks == Checks::All) {        if (auto err = rules.validate(next)) return config::refuse(400, err.message());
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
      if (it == items.end()) return config::refuse(404, notFound);
      if (rules.builtin && rules.builtin(*it)) return config::refuse(403, builtinMessage);
      if (rules.usedBy) {
        if (const size_t n = rules.usedBy(s, *it); n > 0) {
          return config::refuse(409, rules.usedByMessage
                                         ? rules.usedByMessage(n)
                                         : fmt::format("{} is used by {} rule(s)", rules.noun, n));
        }
      }
      if (rules.heldBy) {
        if (std::string held = rules.heldBy(s, *it); !held.empty()) {
          return config::refuse(409, std::move(held));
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
    return api::Failure(405, "method not allowed");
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
//   ZYT_COLLECTION_ROUTES_EXTERN(Section, Item);  (or ZYT_SETTINGS_ROUTES_EXTERN)
// and its .cpp compiles them with the _INSTANTIATE form of the same macro.
#define ZYT_COLLECTION_ROUTES_EXTERN(S, I)                    \
  extern template std::vector<zyt::core::Route> zyt::core::collectionRoutes<S, I>( \
      const std::string&, zyt::core::CollectionRules<S, I>)
#define ZYT_COLLECTION_ROUTES_INSTANTIATE(S, I)        \
  template std::vector<zyt::core::Route> zyt::core::collectionRoutes<S, I>( \
      const std::string&, zyt::core::CollectionRules<S, I>)
#define ZYT_SETTINGS_ROUTES_EXTERN(S, R)                    \
  extern template std::vector<zyt::core::Route> zyt::core::settingsRoutes<S, R>( \
      const std::string&, zyt::core::SettingsRules<S, R>)
#define ZYT_SETTINGS_ROUTES_INSTANTIATE(S, R)        \
  template std::vector<zyt::core::Route> zyt::core::settingsRoutes<S, R>( \
      const std::string&, zyt::core::SettingsRules<S, R>)
