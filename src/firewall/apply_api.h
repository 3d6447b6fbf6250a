#pragma once
// The routes of the confirmed apply: start an apply, confirm a pending one,
// show the pending record. The work is in confirmed_apply.h and apply.h.
#include <httplib.h>

namespace zyt::firewall {

// POST /api/firewall/apply (no body).
void handleFirewallApply(const httplib::Request& req, httplib::Response& res);
// POST /api/firewall/confirm.
void handleFirewallConfirm(const httplib::Request& req, httplib::Response& res);
// /api/firewall/pending, any method.
void handleFirewallPending(const httplib::Request& req, httplib::Response& res);

}  // namespace zyt::firewall
