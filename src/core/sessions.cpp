#include "core/sessions.h"

#include <functional>
#include <vector>

#include <httplib.h>

#include "platform/files.h"
#include "platform/written_files.h"
#include "platform/text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/root.h"

namespace zyt::core {

namespace {

// It holds live credentials: never more readable than its owner.
const WrittenFile& kSessionsDecl = declareWrittenFile(kSessionsFile, 0600);

struct SessionDTO {
  std::string id;
  std::string username;
  std::string role;
  json::Time expires;
  static constexpr std::string_view jsonName = "sessionDTO";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("id", &SessionDTO::id),
                      json::field("username", &SessionDTO::username),
                      json::field("role", &SessionDTO::role),
                      json::field("expires", &SessionDTO::expires)};
  }
};

bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void forEachCookieValue(std::string_view cookieHeader, std::string_view name,
                        const std::function<bool(std::string_view)>& f) {
  std::string_view rest = trimBlanks(cookieHeader);
  while (true) {
    const size_t semi = rest.find(';');
    std::string_view part = trimBlanks(rest.substr(0, semi));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      const std::string_view n = part.substr(0, eq);
      const std::string_view v =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      bool ok = !n.empty();
      for (unsigned char c : n) ok = ok && isTokenByte(c);
      if (ok && n == name) {
        // Compared as sent: a quoted or otherwise dressed-up token is not the token.
        bool valid = true;
        for (unsigned char c : v) valid = valid && validCookieValueByte(c);
        if (valid && !f(v)) return;
      }
    }
    if (semi == std::string_view::npos) return;
    rest = rest.substr(semi + 1);
  }
}

std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name) {
  std::optional<std::string> first;
  forEachCookieValue(cookieHeader, name, [&](std::string_view v) {
    first.emplace(v);
    return false;
  });
  return first;
}

std::vector<std::string> requestCookies(const httplib::Request& req, std::string_view name) {
  // Each value in full: the library's accessor ends it at the first NUL.
  std::vector<std::string> values;
  const auto [first, last] = req.headers.equal_range("Cookie");
  for (auto h = first; h != last; ++h) {
    forEachCookieValue(h->second, name, [&](std::string_view v) {
      values.emplace_back(v);
      return true;
    });
  }
  return values;
}

std::optional<std::string> requestCookie(const httplib::Request& req, std::string_view name) {
  const auto [first, last] = req.headers.equal_range("Cookie");
  for (auto h = first; h != last; ++h) {
    if (auto v = cookieValue(h->second, name)) return v;
  }
  return std::nullopt;
}

int64_t SessionStore::now() const { return clock_ ? clock_() : text::nowUnixNano(); }

std::optional<SessionRec> SessionStore::find(std::string_view token) const {
  const int64_t t = now();
  return sessions_.read([&](const auto& table) -> std::optional<SessionRec> {
    const auto it = table.find(std::string(token));
    if (it == table.end() || t > it->second.expires) return std::nullopt;
    return it->second;
  });
}

std::optional<SessionRec> SessionStore::current(const httplib::Request& req) const {
  return currentOf(requestCookies(req, kSessionCookie));
}

std::optional<SessionRec> SessionStore::currentOf(const std::vector<std::string>& tokens) const {
  // Every one is tried: a page of a sibling host may set one of the same
  // name for the parent domain, which the browser sends first.
  for (const std::string& token : tokens) {
    if (auto s = find(token)) return s;
  }
  return std::nullopt;
}

std::string SessionStore::create(const std::string& username, const std::string& role) {
  const std::string token = randomHex(24);
  const int64_t expires = now() + kSessionLifetimeNs;
  sessions_.write([&](auto& table) { table[token] = SessionRec{username, role, expires}; });
  save();
  return token;
}

void SessionStore::destroy(std::string_view token) {
  sessions_.write([&](auto& table) { table.erase(std::string(token)); });
  save();
}

void SessionStore::save() {
  std::lock_guard saveLock(saveMu_);
  json::Slice<SessionDTO> list = json::Slice<SessionDTO>::emptyList();
  const int64_t t = now();
  sessions_.read([&](const auto& table) {
    for (const auto& [token, rec] : table) {
      if (rec.expires < t) continue;
      list.push_back({token, rec.username, rec.role, json::Time{rec.expires}});
    }
  });
  const std::string text = json::marshal(list);
  (void)mkdirAll(sysPath("/var/lib/zyt"), 0755);  // a failure shows in the write
  const std::string path = sysPath(kSessionsFile);
  if (auto err = replaceFile(path, text, ReplaceOptions{.mode = kSessionsDecl.mode, .tmpPath = path + ".tmp"})) {
    logf("sessions: {}", err.message());
  }
}

void SessionStore::load() {
  std::string text;
  if (readFile(sysPath(kSessionsFile), text)) return;
  json::Slice<SessionDTO> list;
  if (json::unmarshal(text, list)) return;
  const int64_t t = now();
  sessions_.write([&](auto& table) {
    for (const auto& dto : list) {
      if (!dto.expires.unixNano || *dto.expires.unixNano < t) continue;
      table[dto.id] = SessionRec{dto.username, dto.role, *dto.expires.unixNano};
    }
  });
}

void SessionStore::clear() {
  sessions_.write([](auto& table) { table.clear(); });
}

}  // namespace zyt::core
