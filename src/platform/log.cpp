#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/text.h"

namespace zyt {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Callers hold the mutex. A short write to a pipe or terminal is finished
// under the same lock, so another line still cannot slip in between.
void emit(std::string_view text) {
  if (auto& sink = logSink()) {
    sink(text);
    return;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = text::logTimestamp(text::nowUnixNano());
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  emit(line);
}

void logRaw(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(logMutex());
  emit(text);
}

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace zyt
