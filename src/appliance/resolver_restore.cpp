#include "appliance/resolver_restore.h"

#include <cctype>
#include <set>

#include "platform/files.h"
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

}  // namespace

std::vector<std::string> resolverDirectives(std::string_view text) {
  std::vector<std::string> out;
  for (Directive& d : directivesOf(text)) out.push_back(std::move(d.name));
  return out;
}

std::string refusedResolverDirective(const std::string& text, std::string& why) {
  std::string live;
  if (!readFile(sysPath("/etc/unbound/unbound.conf"), live) && live == text) return {};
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

}  // namespace zyt::appliance
