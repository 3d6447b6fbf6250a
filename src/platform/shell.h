#pragma once
// Quoting for the few commands that must go through /bin/sh (the rollback
// timer's command, test stand-ins): every inserted value passes here.
#include <string>
#include <string_view>

namespace zyt {

// A word /bin/sh reads back as exactly `s`: left bare when it holds only
// characters the shell never splits or expands, single-quoted otherwise
// (an inner "'" written as '\''). The empty word is ''.
std::string shellQuote(std::string_view s);

}  // namespace zyt
