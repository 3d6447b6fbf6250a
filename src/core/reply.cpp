#include "core/reply.h"

#include <httplib.h>

#include "platform/json_value.h"

namespace zyt::api {

Reply Reply::error(const Failure& f) {
  json::Value v = json::Value::object();
  v["error"] = f.message;
  if (f.extra) v[f.extra->first] = f.extra->second;
  return json(f.status, v);
}

Reply Reply::empty(int status) {
  Reply r;
  r.status_ = status;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

void Reply::writeTo(httplib::Response& res) const {
  for (const auto& [k, v] : headers_) res.set_header(k, v);
  res.status = status_;
  if (chunks_) {
    auto next = chunks_;
    res.set_chunked_content_provider(contentType_, [next](size_t, httplib::DataSink& sink) {
      std::string chunk;
      if (!(*next)(chunk)) return false;
      if (chunk.empty()) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
    return;
  }
  if (!parts_.empty()) {
    size_t total = 0;
    for (const Part& p : parts_) total += p->size();
    res.set_content_provider(
        total, contentType_, [parts = parts_](size_t offset, size_t, httplib::DataSink& sink) {
          size_t at = 0;
          for (const Part& p : parts) {
            const size_t end = at + p->size();
            if (offset < end) {
              const size_t from = offset - at;
              detail::partInFlight() = &p;
              const bool ok = sink.write(p->data() + from, p->size() - from);
              detail::partInFlight() = nullptr;
              if (!ok) return false;
              offset = end;
            }
            at = end;
          }
          return true;
        });
    return;
  }
  if (!contentType_.empty()) res.set_content(body_, contentType_);
}

const Reply::Part*& detail::partInFlight() {
  thread_local const Reply::Part* part = nullptr;
  return part;
}

std::string withKeys(std::string object, const std::string& more) {
  if (more.size() <= 2) return object;
  object.pop_back();
  if (object.size() > 1) object.push_back(',');
  object.append(more, 1);
  return object;
}

}  // namespace zyt::api
