#include "support/file_events.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace zyt::test {

FileEvents::FileEvents(const std::string& dir, std::string name)
    : fd_(inotify_init1(IN_NONBLOCK)), name_(std::move(name)) {
  // Closes keep two opens from merging into one event.
  inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_CLOSE | IN_MOVED_TO);
}

FileEvents::~FileEvents() { ::close(fd_); }

FileEvents::Counts FileEvents::take() {
  Counts c;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len && std::string_view(e->name) == name_) {
        c.opens += (e->mask & IN_OPEN) != 0;
        c.replaced += (e->mask & IN_MOVED_TO) != 0;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return c;
}

}  // namespace zyt::test
