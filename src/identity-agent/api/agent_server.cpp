#include "identity-agent/api/agent_server.h"

#include "core/login_api.h"
#include "identity-agent/ldap.h"
#include "identity-agent/settings.h"
#include "identity-agent/user_sets.h"

#include "platform/cross_origin.h"
#include "platform/failure_limiter.h"
#include "platform/text.h"
#include "platform/netaddr.h"
#include "platform/html.h"
#include "platform/log.h"
#include "platform/multipart.h"

namespace zyt::agent {

namespace {

constexpr size_t kBodyLimit = 64 * 1024;
constexpr std::chrono::milliseconds kReadWriteLimit{10000};

constexpr std::string_view kBadCredentials = "Invalid username or password.";
constexpr std::string_view kNotConnected = "You could not be connected; please try again";
constexpr std::string_view kNotSignedOut = "You could not be signed out; please try again";

// Room kept out of the request's limit for writing the reply.
constexpr std::chrono::milliseconds kReplyRoom{500};

// What a sign-in or sign-out may spend before its reply is due: the
// server's whole-request limit, less the room for writing the reply.
Deadline replyDeadline() {
  static const std::chrono::milliseconds limit = [] {
    core::HttpServerOptions o;
    o.requestTimeout = kReadWriteLimit;
    core::applyRequestTimeoutSetting(o);
    return o.requestTimeout;
  }();
  return std::chrono::steady_clock::now() + limit - std::min(kReplyRoom, limit / 4);
}

// The sign-out control: a form, since signing out is a POST alone.
constexpr std::string_view kSignOutForm = R"(<form method="post" action="/logout">
<button type="submit">Sign out</button>
</form>
)";

// The welcome page's look, shared by the sign-out page.
constexpr std::string_view kPlainPageStyle = R"(<style>
body{margin:0;padding-top:80px;text-align:center;background:#0F172A;color:#fff;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
h1{color:#22c55e}
button{padding:10px 24px;border:0;border-radius:8px;background:#E91E63;color:#fff;font-weight:bold;cursor:pointer}
</style>
)";

std::string signInPage(std::string_view error) {
  std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZYT OS — Sign in</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0F172A;color:#fff;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.card{background:#1e293b;padding:32px;border-radius:12px;width:320px}
h1{color:#E91E63;font-size:20px;margin:0 0 16px}
.err{color:#f87171;font-size:13px;margin:0 0 12px}
input{display:block;box-sizing:border-box;width:100%;margin:0 0 12px;padding:10px;border-radius:8px;border:1px solid #334155;background:#0F172A;color:#fff}
button{width:100%;padding:10px;border:0;border-radius:8px;background:#E91E63;color:#fff;font-weight:bold;cursor:pointer}
</style>
</head>
<body>
<div class="card">
<form method="post" action="/login">
<h1>ZYT OS — Sign in</h1>
)";
  if (!error.empty()) {
    page += R"(<p class="err">)";
    page += error;
    page += "</p>\n";
  }
  page += R"(<input type="text" name="username" placeholder="Username" autofocus required>
<input type="password" name="password" placeholder="Password" required>
<button type="submit">Sign in</button>
</form>
</div>
</body>
</html>
)";
  return page;
}

std::string plainPage(std::string_view title, std::string_view content) {
  std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
  page += title;
  page += "</title>\n";
  page += kPlainPageStyle;
  page += "</head>\n<body>\n";
  page += content;
  page += "</body>\n</html>\n";
  return page;
}

std::string welcomePage(std::string_view user) {
  return plainPage("ZYT OS — Connected", "<h1>You're connected.</h1>\n<p>Welcome, " +
                                             htmlEscape(user) + ".</p>\n" +
                                             std::string(kSignOutForm));
}

std::string signOutPage() { return plainPage("ZYT OS — Sign out", kSignOutForm); }

void replyHTML(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One urlencoded value; nullopt for a broken %-escape.
std::optional<std::string> unescapeForm(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> urlencodedValue(std::string_view text, std::string_view key) {
  for (const auto& pair : text::split(text, "&")) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto k = unescapeForm(std::string_view(pair).substr(0, eq));
    if (!k || *k != key) continue;
    auto v = eq == std::string::npos ? std::string() : unescapeForm(pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

// The posted form's value first, then the query's, as browsers and scripts
// may send either.
std::string formValue(const httplib::Request& req, const std::string& key) {
  const std::string type = req.get_header_value("Content-Type");
  if (text::toLower(text::trimSpace(type.substr(0, type.find(';')))) ==
      "application/x-www-form-urlencoded") {
    if (auto v = urlencodedValue(req.body, key)) return *v;
  } else if (const auto parts = parseFormParts(req.body, type)) {
    for (const FormPart& p : *parts) {
      if (p.name == key) return std::string(p.content);
    }
  }
  const auto q = req.target.find('?');
  if (q != std::string::npos) {
    if (auto v = urlencodedValue(std::string_view(req.target).substr(q + 1), key)) return *v;
  }
  return "";
}

}  // namespace

std::string clientIP(const httplib::Request& req) {
  if (auto ip = net::parseIP(req.remote_addr); ip && ip->is4()) return ip->str();
  return req.remote_addr;
}

void handleLogin(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    res.status = 303;
    res.set_header("Location", "/");
    return;
  }
  const inspection::Identity cfg = loadConfig();
  if (!cfg.enabled) {
    res.status = 503;
    res.set_content("identity disabled\n", "text/plain; charset=utf-8");
    return;
  }
  // Counted by the peer alone: LAN clients reach us directly, and a header
  // would let each guess claim a fresh address.
  const std::string ip = clientIP(req);
  const std::string user = formValue(req, "username");
  static FailureLimiter limiter;
  auto attempt = core::signInAttempt(limiter, ip, user, false);
  if (!attempt) return;  // answered once the account's delay is over
  if (!attempt->allowed()) {
    res.status = 429;
    res.set_header("Retry-After", std::to_string(attempt->retryAfterSeconds()));
    res.set_content(std::string(kTooManyFailures) + "\n", "text/plain; charset=utf-8");
    return;
  }
  const Deadline deadline = replyDeadline();
  const std::string password = formValue(req, "password");
  std::optional<std::vector<std::string>> groups;
  if (acceptableUserName(user)) groups = ldapAuth(user, password, cfg);
  if (!groups) {
    attempt->failed();
    replyHTML(res, 401, signInPage(kBadCredentials));
    return;
  }
  attempt->succeeded();
  // Told connected only when the firewall's sets hold the address.
  if (const auto failed = addToGroupSets(*groups, ip, deadline); !failed.empty()) {
    for (const SetFailure& f : failed) {
      logf("login failed: user={} ip={} set={}: {}", user, ip, f.set, f.error);
    }
    replyHTML(res, 503, signInPage(kNotConnected));
    return;
  }
  logf("login ok: user={} ip={} groups={}", user, ip, text::list(*groups));
  replyHTML(res, 200, welcomePage(user));
}

void handleLogout(const httplib::Request& req, httplib::Response& res) {
  // By POST alone, which the cross-origin refusal covers: an image or a link
  // on any page must not sign its visitor out. A GET shows the button.
  if (req.method == "GET") {
    replyHTML(res, 200, signOutPage());
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.set_header("Allow", "GET, POST");
    res.set_content("method not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  const std::string ip = clientIP(req);
  if (const auto failed = removeFromUserSets(ip, replyDeadline()); !failed.empty()) {
    for (const SetFailure& f : failed) {
      if (f.set.empty()) {
        logf("logout failed: ip={}: {}", ip, f.error);
      } else {
        logf("logout failed: ip={} set={}: {}", ip, f.set, f.error);
      }
    }
    res.status = 500;
    res.set_content(std::string(kNotSignedOut), "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content("Signed out.", "text/plain; charset=utf-8");
}

void handlePage(const httplib::Request&, httplib::Response& res) {
  replyHTML(res, 200, signInPage({}));
}

namespace {

core::HttpServerOptions serverOptions() {
  core::HttpServerOptions o;
  o.headerTimeout = o.requestTimeout = o.writeTimeout = kReadWriteLimit;
  o.bodyLimit = [](const httplib::Request&) { return kBodyLimit; };
  // LAN browsers reach the agent directly: each address is one host.
  o.maxPerAddress = core::kConnectionsPerAddress;
  // Sign-in asks the directory and sign-out runs nft; the pages answer at
  // once, and keep a worker while sign-ins wait on a slow directory.
  o.quick = [](const httplib::Request& req) {
    return !(req.method == "POST" && (req.path == "/login" || req.path == "/logout"));
  };
  core::applyRequestTimeoutSetting(o);
  return o;
}

}  // namespace

void handleRequest(const httplib::Request& req, httplib::Response& res) {
  // A page elsewhere on the LAN must not sign its visitors in or out.
  if (crossOriginWrite(req)) {
    res.status = 403;
    res.set_content(std::string(kCrossOriginRefusal) + "\n", "text/plain; charset=utf-8");
    return;
  }
  // Sign-in and sign-out act on the caller's address with no credential of
  // the caller's: a page re-pointed at us must not reach them either.
  if (req.method == "POST" && (req.path == "/login" || req.path == "/logout")) {
    if (foreignHost(req, applianceHostName())) {
      res.status = 403;
      res.set_content(std::string(kForeignHostRefusal) + "\n", "text/plain; charset=utf-8");
      return;
    }
  }
  if (req.path == "/login") return handleLogin(req, res);
  if (req.path == "/logout") return handleLogout(req, res);
  handlePage(req, res);
}

AgentServer::AgentServer() : server_(handleRequest, serverOptions()) {}

Error AgentServer::bind(const std::string& address) { return server_.bind(address); }

Error AgentServer::serve() { return server_.serve(); }

}  // namespace zyt::agent
