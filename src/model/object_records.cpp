#include "model/object_records.h"

#include <re2/re2.h>

namespace zyt::objects {

const RE2& aliasNameRegex() {
  static const RE2 re("^[a-z][a-z0-9_]{0,30}$");
  return re;
}

AliasMap aliasesMap(const std::vector<Alias>& aliases) {
  AliasMap m;
  for (const Alias& a : aliases) m.insert_or_assign(a.name, a);
  return m;
}

}  // namespace zyt::objects
