#include "objects/api/apply_warning.h"

#include "core/reply.h"
#include "platform/json.h"

namespace zyt::objects {

namespace {

std::string warningObject(const Error& applied) {
  std::string text = "{\"apply_warning\":";
  json::appendQuoted(text, applied.message());
  text += '}';
  return text;
}

}  // namespace

api::Reply warnedReply(int status, std::string_view key, std::string object,
                       const Error& applied) {
  if (!applied) return api::Reply::jsonText(status, std::move(object));
  std::string text = warningObject(applied);
  text.pop_back();
  text += ',';
  json::appendQuoted(text, key);
  text += ':';
  text += object;
  text += '}';
  return api::Reply::jsonText(status, std::move(text));
}

api::Reply warnedObject(int status, std::string object, const Error& applied) {
  if (applied) object = api::withKeys(std::move(object), warningObject(applied));
  return api::Reply::jsonText(status, std::move(object));
}

}  // namespace zyt::objects
