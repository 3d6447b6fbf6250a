#pragma once
// The checks a restored configuration file must pass before it may replace
// the live one: one entry per top-level section of the table
// (model/restore_registry.h), each decoding the section strictly and running
// the validator of the API that stores it. This layer judges "firewall" and
// "interfaces"; the layers above add their sections at start.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/firewall_v2.h"
#include "model/restore_registry.h"
#include "platform/config_file.h"
#include "platform/json.h"
#include "platform/json_tape.h"
#include "platform/mapped_file.h"

namespace zyt::appliance {

// A configuration file's text: one JSON object whose every section of the
// table passes its check, where it has one; keys of no section come back as
// they stand. On a refusal `key` names the key (empty when the text itself
// is refused).
Error checkRestoredConfig(std::string_view text, std::string& key);

// What the check of a configuration file that passed parsed and decoded, for
// the steps after the restore.
// A configuration file that passed the check, as the check read it: flat,
// its value tree built on the first reader's demand, or the tree the check
// parsed when it could not read it flat.
class RestoredDocument final : public config::ReplacedDocument {
 public:
  explicit RestoredDocument(MappedFile file) : file_(std::move(file)), text_(file_.view()) {}
  explicit RestoredDocument(std::string text) : owned_(std::move(text)), text_(owned_) {}
  RestoredDocument(const RestoredDocument&) = delete;
  RestoredDocument& operator=(const RestoredDocument&) = delete;

  std::shared_ptr<const json::Value> whole() const override;
  void picked(std::span<const json::KeyFilter> levels, json::Value& out) const override;

 private:
  friend Error checkConfigText(std::shared_ptr<RestoredDocument>, std::string&, struct RestoredConfig&);
  MappedFile file_;    // the text, mapped
  std::string owned_;  // or given as a string
  std::string_view text_;
  json::Tape tape_;    // over text_; empty when the check parsed the tree
  std::shared_ptr<const json::Value> built() const;
  mutable std::mutex building_;
  mutable std::mutex mu_;  // tree_
  mutable std::shared_ptr<const json::Value> tree_;
};

struct RestoredConfig {
  bool checked = false;  // a file passed
  std::vector<std::string> sections;  // its top-level keys, in file order
  // Its "firewall" section, when it holds one.
  std::shared_ptr<const firewall::FirewallConfigV2> firewall;
  std::shared_ptr<const RestoredDocument> document;
};
Error checkRestoredConfig(MappedFile text, std::string& key, RestoredConfig& kept);

}  // namespace zyt::appliance
