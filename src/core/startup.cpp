#include "core/startup.h"

#include <algorithm>

#include "platform/config_file.h"
#include "platform/heap_release.h"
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
  const auto isSeed = [](const StartupStep& s) { return s.kind == StartupStep::Kind::Seed; };
  const auto firstSeed = std::find_if(steps.begin(), steps.end(), isSeed);
  const auto lastSeed = std::find_if(steps.rbegin(), steps.rend(), isSeed);
  // The seeds that changed the held file: its one write's failure is theirs.
  std::vector<const std::string*> changed;
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    const StartupStep& s = *it;
    if (it == firstSeed) config::holdDocument();
    switch (s.kind) {
      case StartupStep::Kind::Seed: {
        if (!s.seed) break;
        const uint64_t before = config::heldWrites();
        if (auto err = s.seed()) {
          logf("{}: {}", s.name, err.message());
        } else if (config::heldWrites() != before) {
          changed.push_back(&s.name);
        }
        break;
      }
      case StartupStep::Kind::Run:
        if (s.run) s.run();
        break;
      case StartupStep::Kind::Task:
        if (s.run) spawnTask(s.name, s.run);
        break;
    }
    if (lastSeed != steps.rend() && &s == &*lastSeed) {
      if (auto err = config::releaseDocument()) {
        for (const std::string* name : changed) logf("{}: {}", *name, err.message());
      }
      // What the decoding took goes back to the system, not to an idle heap.
      heap::releaseFreed();
    }
  }
}

}  // namespace zyt::core
