#include "platform/layer_table.h"

#include <string>

#include "platform/root.h"
#include "platform/text.h"
#include "platform/temp_file.h"
#include "platform/tools.h"

namespace zyt {

Error LayerTable::remove() const {
  const std::string f(family), n(name);
  const RunResult r = tools::run("nft", {"delete", "table", f, n}, {.combinedOutput = true});
  if (!r.error) return {};
  if (tools::run("nft", {"list", "table", f, n}).error) return {};
  return errorf("nft delete table {} {}: {}: {}", family, name, r.error.message(), text::trimSpace(r.out));
}

Error LayerTable::load(std::string_view script) const {
  return load([script](FileSink& out) { out.append(script); });
}

Error LayerTable::load(const TextProducer& script) const {
  TempFile file;
  if (Error err = TempFile::createAt(sysPath(scratch), 0644, file)) return err;
  if (Error err = file.write(script)) return err;
  if (Error err = file.close()) return err;
  const RunResult r = tools::run("nft", {"-f", file.path()}, {.combinedOutput = true});
  if (r.error) return errorf("{}: {}: {}", loadFailure, r.error.message(), r.out);
  return {};
}

}  // namespace zyt
