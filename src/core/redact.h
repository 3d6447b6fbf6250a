#pragma once
// Records as replies and log lines show them: written as the record layer
// writes them, except that every field marked json::kSecret is left out, at
// any depth. Files keep them.
#include <string>

#include "core/reply.h"
#include "platform/error.h"
#include "platform/json_redact.h"
#include "platform/write_precondition.h"

namespace zyt::core {

using json::encodeRedacted;
using json::marshalRedacted;

// The stored state of the settings record `member` of a section, as its page
// shows it, for the tag a save is checked against: a secret is not hashed
// into the tag, and a save that leaves it out keeps it anyway.
template <class Section, class Rec>
StoredState redactedState(Error (*read)(Section&), Rec Section::*member) {
  return [read, member](std::string& out) {
    Section s;
    if (Error err = read(s)) return err;
    out = marshalRedacted(s.*member);
    return Error();
  };
}

// A settings page that shows what its engine counts: the record as shown,
// then its "stats".
template <class Rec, class Stats>
api::Reply settingsWithStats(const Rec& record, const Stats& stats) {
  std::string more;
  json::Writer w(more);
  w.beginObject();
  w.key("stats");
  json::encodeTo(w, stats);
  w.endObject();
  return api::Reply::jsonText(200, api::withKeys(marshalRedacted(record), more));
}

}  // namespace zyt::core
