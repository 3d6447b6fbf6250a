#include "core/routes.h"

#include "core/login.h"

namespace zyt::core {

void registerRoutes(Router& r) {
  r.add("/api/login", handleLogin);
  r.add("/api/logout", handleLogout);
  r.add("/api/me", handleMe);
}

}  // namespace zyt::core
