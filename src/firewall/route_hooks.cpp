#include "firewall/route_hooks.h"

namespace zyt::firewall {

std::function<Error(const std::vector<objects::GatewayDef>&)> applyGatewayRoutesHook;
std::function<Error(const std::vector<objects::StaticRoute>&)> applyStaticRoutesHook;

}  // namespace zyt::firewall
