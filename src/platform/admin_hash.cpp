#include "platform/admin_hash.h"

#include "platform/text.h"

namespace zyt {

bool adminHashFormUsable(const std::string& hash) {
  const auto parts = text::splitN(hash, "$", 4);
  // Only the plain form can match: a rounds field would change the hash's meaning.
  return parts.size() == 4 && parts[0].empty() && parts[1] == "6" &&
         !parts[2].starts_with("rounds=");
}

}  // namespace zyt
