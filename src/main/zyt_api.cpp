#include <signal.h>

#include "core/service.h"
#include "core/sighup.h"

int main() {
  // Before any thread exists, so that only the watcher ever takes SIGHUP.
  zyt::core::blockSighup();
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);
  zyt::core::StartupSteps steps;
  return zyt::core::runApi(steps);
}
