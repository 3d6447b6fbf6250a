#pragma once
// One line per event on standard error, "2006/01/02 15:04:05 message" in
// local time, written with a single write so lines never interleave.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zyt {

void logLine(std::string_view message);
// Written as given, without the date prefix (the tagged security-layer lines).
void logRaw(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture lines here; the sink receives each complete line as written
// (prefix included, final newline included). Pass nullptr to restore stderr.
// The sink runs under the log lock, one line at a time; it must not log.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace zyt
