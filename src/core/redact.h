#pragma once
// Records as replies and log lines show them: written as the record layer
// writes them, except that every field marked json::kSecret is left out, at
// any depth. Files keep them.
#include "platform/json_redact.h"

namespace zyt::core {

using json::encodeRedacted;
using json::marshalRedacted;

}  // namespace zyt::core
