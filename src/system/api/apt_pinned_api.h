#pragma once
// Routes of the pinned package view, its apply and its history.
#include "core/api.h"

namespace zyt::system {

api::Result handleAPTStatus(const api::Request& req);
api::Result handleAPTApply(const api::Request& req);
api::Result handleAPTHistory(const api::Request& req);

}  // namespace zyt::system
