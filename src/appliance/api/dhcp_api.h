#pragma once
// "/api/dhcp/...": the DHCP state with the lease view, and the edits of the
// reservations and the pool, each followed by the image's DHCP apply script.
#include "core/api.h"

namespace zyt::appliance {

api::Result handleDHCPState(const api::Request& req);
api::Result handleDHCPReservationsGET(const api::Request& req);
api::Result handleDHCPReservationsPUT(const api::Request& req);
api::Result handleDHCPPool(const api::Request& req);

}  // namespace zyt::appliance
