// Reduces an address list file, one entry per line, to the minimal CIDR list
// on standard output; scripts/bench-reduce times the whole process against a
// reference tool.
//   cidr_reduce [--strings | --families] FILE
// By default the lines are handed to reduceCIDRs as views into the mapped
// file and the blocks are written as they come. --strings goes through
// dedupeOverlapCIDRs with a string per entry and per block, as the alias-set
// rendering does; --families also splits the entries by family first and
// reduces each family on its own, IPv4 first, as an alias's two sets are.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/compiler/alias_sets.h"
#include "platform/cidr.h"

namespace {

// Standard output through one small buffer.
class Output {
 public:
  ~Output() { flush(); }
  void line(std::string_view s) {
    if (used_ + s.size() + 1 > sizeof buf_) flush();
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
    buf_[used_++] = '\n';
  }
  void flush() {
    for (size_t done = 0; done < used_;) {
      const ssize_t n = ::write(1, buf_ + done, used_ - done);
      if (n <= 0) {
        failed_ = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    used_ = 0;
  }
  bool failed() const { return failed_; }

 private:
  char buf_[1 << 16];
  size_t used_ = 0;
  bool failed_ = false;
};

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size() / 14);
  for (size_t pos = 0; pos < text.size();) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data())
                          : text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (argc < 2 || argc > 3 || (argc == 3 && mode != "--strings" && mode != "--families")) {
    std::fputs("usage: cidr_reduce [--strings | --families] FILE\n", stderr);
    return 2;
  }
  const char* path = argv[argc - 1];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(path);
    return 1;
  }
  std::string_view text;
  if (st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                       MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror(path);
      return 1;
    }
    text = std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
  }
  const std::vector<std::string_view> views = lines(text);

  Output out;
  if (mode.empty()) {
    zyt::reduceCIDRs(views, [&out](std::string_view block) { out.line(block); });
  } else {
    const std::vector<std::string> entries(views.begin(), views.end());
    auto write = [&out](const std::vector<std::string>& blocks) {
      for (const std::string& block : blocks) out.line(block);
    };
    if (mode == "--families") {
      const zyt::firewall::AddrFamilies fam = zyt::firewall::splitAddrEntries(entries);
      write(zyt::dedupeOverlapCIDRs(fam.v4));
      write(zyt::dedupeOverlapCIDRs(fam.v6));
    } else {
      write(zyt::dedupeOverlapCIDRs(entries));
    }
  }
  out.flush();
  return out.failed() ? 1 : 0;
}
