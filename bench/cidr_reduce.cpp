// Reduces an address list file, one entry per line, to the minimal CIDR list
// on standard output, through the reduction the compiler uses; the whole
// process is what scripts/bench-reduce times against a reference tool.
//   cidr_reduce [--families] FILE
// With --families the entries are split by family first and each family is
// reduced on its own, IPv4 first, as an alias's two sets are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/alias_sets.h"
#include "platform/cidr.h"

namespace {

bool readFile(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

void appendLines(std::string& out, const std::vector<std::string>& items) {
  for (const std::string& s : items) {
    out += s;
    out += '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool families = argc == 3 && std::strcmp(argv[1], "--families") == 0;
  if (argc != 2 && !families) {
    std::fputs("usage: cidr_reduce [--families] FILE\n", stderr);
    return 2;
  }
  std::string text;
  if (!readFile(argv[argc - 1], text)) {
    std::perror(argv[argc - 1]);
    return 1;
  }
  std::vector<std::string> entries;
  entries.reserve(text.size() / 14);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    entries.emplace_back(text.data() + pos, end - pos);
    pos = end + 1;
  }

  std::string out;
  out.reserve(text.size() + text.size() / 4);
  if (families) {
    const zyt::firewall::AddrFamilies fam = zyt::firewall::splitAddrEntries(entries);
    appendLines(out, zyt::dedupeOverlapCIDRs(fam.v4));
    appendLines(out, zyt::dedupeOverlapCIDRs(fam.v6));
  } else {
    appendLines(out, zyt::dedupeOverlapCIDRs(entries));
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
