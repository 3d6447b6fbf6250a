#include "appliance/resolver_restore.h"

#include <cctype>
#include <set>

#include "model/restore_registry.h"
#include "platform/files.h"
#include "platform/netaddr.h"
#include "platform/root.h"
#include "platform/text.h"

namespace zyt::appliance {

namespace {

// The words of one line as the resolver's lexer splits them: blanks apart,
// quotes kept whole, "#" outside quotes ending the line.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '#') break;
    if (c == '"' || c == '\'') {
      quote = c;
      cur += c;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (any) out.push_back(std::move(cur));
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(std::move(cur));
  return out;
}

// "name:" is a directive; so is "name:value" glued together, which the
// resolver would read some other way than this check.
bool directiveWord(const std::string& w, std::string& name) {
  const size_t colon = w.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(w[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(w[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  name = w.substr(0, colon);
  return true;
}

std::string normalLine(std::string_view line) { return text::join(words(line), " "); }

struct Directive {
  std::string name;
  std::vector<std::string> values;  // the words up to the next directive on its line
};

std::vector<Directive> directivesOf(std::string_view text) {
  std::vector<Directive> out;
  for (const std::string& line : text::split(text, "\n")) {
    bool open = false;
    for (const std::string& w : words(line)) {
      std::string name;
      if (directiveWord(w, name)) {
        out.push_back({name, {}});
        open = true;
      } else if (open) {
        out.back().values.push_back(w);
      }
    }
  }
  return out;
}

// The writers put the resolver on given addresses for given networks; no
// page makes it answer on every address or to the whole address space.
std::string openerOf(const Directive& d) {
  if (d.values.empty()) return {};
  const std::string v(text::trim(d.values[0], "\""));
  if (d.name == "interface") {
    const auto ip = net::parseIP(v.substr(0, v.find('@')));
    if (ip && ip->isUnspecified()) return "every address: no page of the appliance writes it";
  }
  if (d.name == "access-control" && d.values.size() >= 2 && d.values[1].starts_with("allow")) {
    net::CIDR c;
    if (!net::parseCIDR(v, c) && c.net.ones == 0) return "the whole address space: no page of the appliance writes it";
  }
  return {};
}

}  // namespace

std::vector<std::string> resolverDirectives(std::string_view text) {
  std::vector<std::string> out;
  for (Directive& d : directivesOf(text)) out.push_back(std::move(d.name));
  return out;
}

std::string refusedResolverDirective(const std::string& name, const std::string& text, std::string& why) {
  std::string live;
  if (!readFile(sysPath("/" + name), live) && live == text) return {};
  if (name == "etc/unbound/unbound.conf") {
    std::set<std::string> base;
    for (const std::string& l : text::split(kResolverBaseFile, "\n")) base.insert(normalLine(l));
    for (const std::string& l : text::split(text, "\n")) {
      const std::string n = normalLine(l);
      if (n.empty() || base.count(n) != 0) continue;
      const std::vector<std::string> d = resolverDirectives(l);
      why = "not a line of the image's resolver configuration";
      return d.empty() ? text::quote(n) : d.front();
    }
    return {};
  }
  std::set<std::string> allowed;
  for (const auto& [path, sample] : resolverFileForms()) {
    if (path != "/" + name) continue;
    for (std::string& d : resolverDirectives(sample)) allowed.insert(std::move(d));
  }
  for (const Directive& d : directivesOf(text)) {
    // The clause every writer opens with holds nothing by itself.
    if (d.name != "server" && allowed.count(d.name) == 0) {
      why = "not a directive the appliance writes in this file";
      return d.name;
    }
    if (std::string opens = openerOf(d); !opens.empty()) {
      why = std::move(opens);
      return d.name;
    }
  }
  return {};
}

}  // namespace zyt::appliance
