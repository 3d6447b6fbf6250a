#pragma once
// The reply of an object change saved but not taken into the kernel: the
// change stands, and the reply says why it is not live.
#include <string>
#include <string_view>

#include "core/api.h"
#include "platform/error.h"

namespace zyt::objects {

// `object` (compact JSON) alone when `applied` is none, else
// {"apply_warning": why, KEY: object}.
api::Reply warnedReply(int status, std::string_view key, std::string object,
                       const Error& applied);

// `object` (a compact JSON object) with "apply_warning" after its own keys
// when `applied` is an error.
api::Reply warnedObject(int status, std::string object, const Error& applied);

}  // namespace zyt::objects
