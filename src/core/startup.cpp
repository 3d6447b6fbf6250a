#include "core/startup.h"

#include "platform/log.h"
#include "platform/tasks.h"

namespace zyt::core {

StartupStep seedStep(std::string logText, std::function<Error()> fn) {
  return {StartupStep::Kind::Seed, std::move(logText), std::move(fn), {}};
}

StartupStep runStep(std::string name, std::function<void()> fn) {
  return {StartupStep::Kind::Run, std::move(name), {}, std::move(fn)};
}

StartupStep taskStep(std::string name, std::function<void()> fn) {
  return {StartupStep::Kind::Task, std::move(name), {}, std::move(fn)};
}

void runStartup(const std::vector<StartupStep>& steps) {
  for (const StartupStep& s : steps) {
    switch (s.kind) {
      case StartupStep::Kind::Seed:
        if (!s.seed) break;
        if (auto err = s.seed()) logf("{}: {}", s.name, err.message());
        break;
      case StartupStep::Kind::Run:
        if (s.run) s.run();
        break;
      case StartupStep::Kind::Task:
        if (s.run) spawnTask(s.name, s.run);
        break;
    }
  }
}

}  // namespace zyt::core
