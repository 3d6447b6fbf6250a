#pragma once
// The start-up sequence of a program: an ordered list of named steps, built
// by the program itself. Every step runs to its end before the next starts;
// a seed's failure is logged as "TEXT: error" and start-up goes on; only a
// failure to listen ends the process. From the first seed to the end of the
// last, the configuration file is held (config::holdDocument): read once, and
// written once after the last seed when a step changed it; a failure of that
// write is logged as each changing seed's own.
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zyt::core {

struct StartupStep {
  enum class Kind {
    Seed,  // logged on failure
    Run,   // runs here, reports nothing
    Task,  // runs as a task of its own (spawnTask); start-up does not wait
  };
  Kind kind = Kind::Run;
  std::string name;  // Seed: the text of its log line; otherwise the task's name
  std::function<Error()> seed;
  std::function<void()> run;
};

StartupStep seedStep(std::string logText, std::function<Error()> fn);
StartupStep runStep(std::string name, std::function<void()> fn);
StartupStep taskStep(std::string name, std::function<void()> fn);

void runStartup(const std::vector<StartupStep>& steps);

}  // namespace zyt::core
