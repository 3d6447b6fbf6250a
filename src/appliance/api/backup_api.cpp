#include "appliance/api/backup_api.h"

#include <fmt/core.h>

#include "appliance/backup.h"
#include "appliance/status/host.h"
#include "appliance/power.h"
#include "appliance/restore.h"
#include "model/config_store.h"
#include "objects/missing_references.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/multipart.h"

namespace zyt::appliance {

namespace {

// A file of the archive the appliance kept as it has it.
struct KeptReply {
  std::string file, why;
  static constexpr std::string_view jsonName = "keptFile";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("file", &KeptReply::file), json::field("why", &KeptReply::why)};
  }
};

struct RestoreReply {
  bool restored = true;
  std::string filename;
  int64_t entries = 0;
  std::string note;
  // The files written, each as its owner renders it, and those the
  // appliance kept.
  json::Slice<std::string> files;
  json::Slice<KeptReply> kept;
  json::Slice<std::string> warnings;  // follow-up steps that failed; the restore stands
  // Rules that name objects the restored configuration lacks: the next
  // render leaves them out or without that match.
  json::Slice<objects::MissingReference> missing_objects;
  static constexpr std::string_view jsonName = "restoreReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("restored", &RestoreReply::restored),
                      json::field("filename", &RestoreReply::filename),
                      json::field("entries", &RestoreReply::entries),
                      json::field("note", &RestoreReply::note),
                      json::field("restored_files", &RestoreReply::files),
                      json::field("kept", &RestoreReply::kept),
                      json::field("warnings", &RestoreReply::warnings, json::kOmitEmpty),
                      json::field("missing_objects", &RestoreReply::missing_objects,
                                  json::kOmitEmpty)};
  }
};

// One file part of a multipart/form-data body, `content` a view into it;
// false when the body does not parse. `found` tells whether the field was
// there.
bool multipartFile(std::string_view body, std::string_view contentType, std::string_view field,
                   bool& found, std::string& filename, std::string_view& content) {
  found = false;
  const auto parts = parseFormParts(body, contentType);
  if (!parts) return false;
  for (const FormPart& p : *parts) {
    if (p.name != field || !p.hasFilename) continue;
    found = true;
    filename = p.filename;
    content = p.content;
    break;
  }
  return true;
}

struct PowerRequest {
  std::string action, confirm;
  static constexpr std::string_view jsonName = "powerRequest";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("action", &PowerRequest::action),
                      json::field("confirm", &PowerRequest::confirm)};
  }
};

struct PowerReply {
  std::string note, action;
  static constexpr std::string_view jsonName = "powerReply";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("note", &PowerReply::note),
                      json::field("action", &PowerReply::action)};
  }
};

}  // namespace

api::Result handleSystemBackup(const api::Request&) {
  // Whole before the status goes out: a failure is a 500 with its cause,
  // never a cut archive under a 200.
  std::string archive;
  if (Error e = makeBackup(archive)) return api::internal(e.message());
  api::Reply reply = api::Reply::bytes(200, std::move(archive), "application/gzip");
  reply.header("Content-Disposition",
               "attachment; filename=\"" + backupFileName(text::nowUnixNano() / 1000000000) + "\"");
  return reply;
}

api::Result handleSystemRestore(const api::Request& req) {
  bool found = false;
  std::string filename;
  std::string_view upload;
  if (!multipartFile(req.body(), req.header("Content-Type"), "backup", found, filename, upload)) {
    return api::invalid("invalid multipart");
  }
  if (!found) return api::invalid("missing 'backup' field");
  const RestoreOutcome o = restoreBackup(upload);
  if (o.failure) {
    if (!o.log.empty()) return api::Failure{*o.failure, o.error, "log", o.log};
    return api::Failure{*o.failure, o.error};
  }
  RestoreReply r;
  r.filename = filename;
  r.entries = o.entries;
  r.note = "Restored. Restart services manually or via the Services page to pick up changes.";
  if (!o.kept.empty()) {
    r.note += fmt::format(" {} file{} of the archive {} kept as this appliance has {}; see \"kept\".",
                          o.kept.size(), o.kept.size() == 1 ? "" : "s", o.kept.size() == 1 ? "was" : "were",
                          o.kept.size() == 1 ? "it" : "them");
  }
  r.files = json::Slice<std::string>(o.restored);
  for (const KeptFile& k : o.kept) r.kept.push_back({k.file, k.why});
  r.warnings = json::Slice<std::string>(o.warnings);
  firewall::FirewallConfigV2 cfg;
  if (o.firewall) {
    r.missing_objects =
        json::Slice<objects::MissingReference>(objects::savedOrAppliedMissingReferences(*o.firewall));
  } else if (Error err = firewall::readFirewallConfigForUpdate(cfg)) {
    r.warnings.push_back("the restored firewall section could not be read to check its rules' "
                         "objects: " + err.message());
  } else {
    r.missing_objects =
        json::Slice<objects::MissingReference>(objects::savedOrAppliedMissingReferences(cfg));
  }
  return api::Reply::json(200, r);
}

api::Result handleSystemPower(const api::Request& req) {
  const auto body = req.decode<PowerRequest>();
  // A host name that cannot be had confirms nothing, not even an empty text.
  const std::string host = applianceHostname();
  if (host.empty() || body.confirm != host) {
    return api::invalid("confirmation does not match hostname");
  }
  const std::string verb = powerVerb(body.action);
  if (verb.empty()) return api::invalid("action must be reboot or shutdown");
  schedulePower(verb);
  PowerReply r;
  r.note = "Issued. Box will be unreachable shortly.";
  r.action = body.action;
  return api::Reply::json(200, r);
}

api::Result handleSystemTime(const api::Request&) { return api::Reply::json(200, readClock()); }

}  // namespace zyt::appliance
