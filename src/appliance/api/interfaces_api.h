#pragma once
// "/api/interfaces": the interface page. GET lists the interfaces with their
// live state and stored roles; PUT replaces the stored roles and labels,
// sets the built-in zones to the new roles and re-applies the firewall.
#include "core/api.h"

namespace zyt::appliance {

api::Result handleInterfacesGET(const api::Request& req);
api::Result handleInterfacesPUT(const api::Request& req);

}  // namespace zyt::appliance
