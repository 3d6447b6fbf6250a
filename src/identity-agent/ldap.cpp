#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "identity-agent/ldap.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "platform/tools.h"
#include "platform/utf8.h"

namespace zyt::agent {

namespace {

constexpr size_t kMaxUserName = 256;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64Decode(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    const int v = base64Value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return std::nullopt;
  }
  return out;
}

// Joins folded lines (a continuation starts with one blank) and turns
// "name:: base64" into "name: value".
std::vector<std::string> unfold(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& raw : text::split(out, "\n")) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == ' ' && !lines.empty() && !lines.back().empty()) {
      lines.back() += line.substr(1);
      continue;
    }
    lines.push_back(std::move(line));
  }
  for (auto& line : lines) {
    const auto colon = line.find("::");
    if (colon == std::string::npos || colon == 0 || line.find(':') != colon) continue;
    auto value = base64Decode(text::trimSpace(std::string_view(line).substr(colon + 2)));
    if (value) line = line.substr(0, colon) + ": " + *value;
  }
  return lines;
}

// A file holding exactly the password, mode 0600, in a directory of its own
// that only this process can enter; both are gone when the object ends.
class PasswordFile {
 public:
  ~PasswordFile() {
    file_ = TempFile();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Error create(std::string_view password) {
    std::string tmpl = tempDir() + "/zyt-identity-agent-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return errorf("mkdtemp {}: {}", tmpl, errnoText(errno));
    dir_ = tmpl;
    if (auto err = TempFile::create(dir_, "pass-*", file_)) return err;
    if (auto err = file_.write(password)) return err;
    return file_.close();
  }
  const std::string& path() const { return file_.path(); }

 private:
  std::string dir_;
  TempFile file_;
};

}  // namespace

std::string ldapEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '(': out += "\\28"; break;
      case ')': out += "\\29"; break;
      case '*': out += "\\2a"; break;
      case '\\': out += "\\5c"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

LdifAnswer parseLdif(std::string_view out, std::string_view groupAttr) {
  LdifAnswer a;
  // Attribute names are ASCII, so an ASCII fold compares them without
  // shifting byte positions in the value that follows.
  const std::string prefix = std::string(groupAttr) + ":";
  for (const auto& line : unfold(out)) {
    if (startsWithFold(line, "dn:")) {
      if (a.entries++ == 0) a.dn = std::string(text::trimSpace(std::string_view(line).substr(3)));
      continue;
    }
    if (!startsWithFold(line, prefix)) continue;
    const auto value = text::trimSpace(std::string_view(line).substr(prefix.size()));
    for (const auto& part : text::split(value, ",")) {
      if (startsWithFold(part, "cn=")) {
        a.groups.push_back(part.substr(3));
        break;
      }
    }
  }
  return a;
}

bool acceptableUserName(std::string_view name) {
  if (name.size() > kMaxUserName) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t r = 0;
    const size_t n = utf8::decode(name, i, r);
    if (n == 0) return false;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    i += n;
  }
  return true;
}

bool acceptableAttribute(std::string_view attr) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto word = [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '-'; };
  if (attr.empty() || !alpha(attr.front())) return false;
  bool optionStart = false;  // just after a ";": an option needs one character
  for (char c : attr.substr(1)) {
    if (c == ';') {
      if (optionStart) return false;
      optionStart = true;
    } else if (word(c)) {
      optionStart = false;
    } else {
      return false;
    }
  }
  return !optionStart;
}

std::optional<std::vector<std::string>> ldapAuth(const std::string& user,
                                                 const std::string& password,
                                                 const inspection::Identity& cfg) {
  if (cfg.ldap_url.empty() || password.empty()) return std::nullopt;
  if (!acceptableAttribute(cfg.group_attr)) {
    logf("login refused: group_attr {} is not an attribute name", text::quote(cfg.group_attr));
    return std::nullopt;
  }
  const std::string esc = ldapEscape(user);
  std::vector<std::string> args = {"-x", "-H", cfg.ldap_url, "-b", cfg.ldap_base_dn, "-LLL"};
  PasswordFile bindPass;
  if (!cfg.ldap_bind_user.empty()) {
    if (auto err = bindPass.create(cfg.ldap_bind_pass)) {
      logf("password file: {}", err.message());
      return std::nullopt;
    }
    args.insert(args.end(), {"-D", cfg.ldap_bind_user, "-y", bindPass.path()});
  }
  args.insert(args.end(),
              {"(|(uid=" + esc + ")(sAMAccountName=" + esc + "))", "dn", cfg.group_attr});
  RunResult search = tools::run("ldapsearch", std::move(args));
  if (search.error) {
    logf("ldapsearch (search): {}", search.error.message());
    return std::nullopt;
  }
  const LdifAnswer found = parseLdif(search.out, cfg.group_attr);
  if (found.entries > 1) {
    logf("login refused: user={}: {} entries", text::quote(user), found.entries);
    return std::nullopt;
  }
  // The root entry's empty DN would bind anonymously and prove nothing.
  if (found.dn.empty()) return std::nullopt;

  PasswordFile userPass;
  if (auto err = userPass.create(password)) {
    logf("password file: {}", err.message());
    return std::nullopt;
  }
  RunResult bind =
      tools::run("ldapsearch", {"-x", "-H", cfg.ldap_url, "-D", found.dn, "-y", userPass.path(), "-b",
                                found.dn, "-s", "base", "-LLL", "(objectClass=*)", "dn"});
  if (bind.error) return std::nullopt;
  return found.groups;
}

}  // namespace zyt::agent
