// The flat read of a stored document against the value tree: every text it
// takes builds the tree parseWhole builds, and decodes into the records with
// the same values and the same errors; what it cannot hold one to one it
// declines, and the tree decides.
#include "platform/json_tape.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/firewall_v2.h"
#include "model/restore_registry.h"
#include "platform/files.h"
#include "platform/json_value.h"
#include "platform/text.h"

namespace zyt::json {
namespace {

TEST(JsonTape, TakesWhatTheTreeHoldsOneToOneAndDeclinesTheRest) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {" \n\t{ \"a\" : [ ] , \"b\" : { } }\r\n", true},
      {R"("just a string")", true},
      {"-0", true},
      {"[0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]", true},
      {"[1.5, -2.25e3, 1E-7, 0.1]", true},
      {R"({"esc\"aped":"tab\there \u00e9 \u003c\/ \\ end","\u0041":"key escaped"})", true},
      {R"(["é", "日本", "\ud83d\ude00 is a pair"])", false},  // a surrogate pair: the library's
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"k":1,"j":2,"k":3}})", false},
      {R"([{"k":1,"j":2},{"k":1,"j":2},{"k":1,"k":2}])", false},
      {"{\"bad\":\"\xff\"}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {R"({"a":01})", false},
      {"[" + std::string(600, '[') + std::string(600, ']') + "]", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      // Stops inside the eight bytes read at once, after wide characters too.
      {R"(["ééé\"x", "abcdefgh\u00e9ij", "abcdéfghijklmnop\\q", "1234567é"])", true},
      {"[\"abcdéfg\x01\"]", false},
      {"[\"ab\xc3\xa9" "cd\xc3\"]", false},
  };
  for (const Case& c : cases) {
    Tape tape;
    const bool taken = tape.read(c.text);
    EXPECT_EQ(taken, c.taken) << c.text.substr(0, 80);
    if (!taken) continue;
    Value tree;
    ASSERT_FALSE(parseWhole(c.text, tree)) << c.text;
    EXPECT_EQ(tape.build(tape.root()).dump(), tree.dump()) << c.text;
    // Kinds as the decoders read them.
    EXPECT_EQ(detail::kindOf(tape.root()), detail::kindOf(tree)) << c.text;
  }
}

// A reader of some keys builds from the tape what the picking parse builds
// of the text: members at the picked depths, arrays there empty, the rest
// whole.
TEST(JsonTape, PicksWhatThePickingParseKeeps) {
  const std::string text =
      R"({"vpn":{"wg":{"k":1},"list":[1,2],"n":3},"VPN":{"x":true},"other":[{"a":1}],"s":"t",)"
      R"("a":{"x":{"deep":[1,{"y":2}]},"y":4}})";
  const auto is = [](std::string name) { return KeyFilter([name](std::string_view k) { return k == name; }); };
  const auto spelt = [](std::string name) {
    return KeyFilter([name](std::string_view k) { return detail::equalFoldKey(k, name); });
  };
  const KeyFilter any = [](std::string_view) { return true; };
  const std::vector<std::vector<KeyFilter>> cases = {
      {},          {is("vpn")},       {spelt("vpn")},    {spelt("vpn"), is("wg")}, {any, any},
      {is("a"), is("x")}, {is("other")}, {is("s"), any}, {is("none")},
  };
  Tape tape;
  ASSERT_TRUE(tape.read(text));
  for (size_t i = 0; i < cases.size(); ++i) {
    Value fromText;
    ASSERT_FALSE(parseWholePicking(text, cases[i], fromText)) << i;
    EXPECT_EQ(tape.buildPicking(tape.root(), cases[i]).dump(), fromText.dump()) << "case " << i;
  }
}

// A value of `doc` at each place in it, for the variants below.
void forEachPlace(Value& v, const std::function<void(Value& at, const std::string& where)>& each,
                  const std::string& where = "") {
  each(v, where);
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) forEachPlace(v[i], each, where + "/" + std::to_string(i));
  } else if (v.is_object()) {
    for (auto& [k, member] : v.items()) forEachPlace(member, each, where + "/" + k);
  }
}

// The firewall section decoded strictly from `text` both ways: the error, or
// the record as written back.
std::string decodedByTree(const std::string& text) {
  Value v;
  if (Error e = parseWhole(text, v)) return "parse: " + e.message();
  firewall::FirewallConfigV2 cfg;
  if (Error e = appliance::decodeSectionStrict(v, cfg)) return "error: " + e.message();
  return marshal(cfg);
}
std::string decodedByTape(const std::string& text, bool& taken) {
  Tape tape;
  taken = tape.read(text);
  if (!taken) return {};
  firewall::FirewallConfigV2 cfg;
  if (Error e = appliance::decodeSectionStrict(tape.root(), cfg)) return "error: " + e.message();
  return marshal(cfg);
}

// Every place of the full section holding each kind of value in turn, and
// every key spelt in capitals: the two decodings agree on all of them.
TEST(JsonTape, DecodesTheSectionAsTheTreeDoesAtEveryPlace) {
  std::string fixture;
  ASSERT_FALSE(readFile(std::string(ZYT_SOURCE_DIR) + "/tests/fixtures/firewall_full.json", fixture));
  Value doc;
  ASSERT_FALSE(parseWhole(fixture, doc));
  const std::vector<Value> substitutes = {
      Value("text"), Value(-1), Value(1.5), Value(18446744073709551615ull), Value(3),
      Value(nullptr), Value::array(), Value::object(), Value(true), Value("2026-01-01T00:00:00Z"),
      Value::parse(R"([1,"a"])"), Value::parse(R"({"kind":"alias","name":"x"})"),
  };
  std::vector<std::string> paths;
  forEachPlace(doc, [&](Value&, const std::string& where) { paths.push_back(where); });
  ASSERT_GT(paths.size(), 200u) << "the fixture holds every field";
  size_t variants = 0, errors = 0;
  const auto compare = [&](const std::string& text, const std::string& what) {
    bool taken = false;
    const std::string byTape = decodedByTape(text, taken);
    ASSERT_TRUE(taken) << what;
    const std::string byTree = decodedByTree(text);
    EXPECT_EQ(byTape, byTree) << what;
    ++variants;
    if (byTree.starts_with("error: ")) ++errors;
  };
  compare(doc.dump(), "the fixture");
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    for (const Value& sub : substitutes) {
      Value variant = doc;
      variant[Value::json_pointer(path)] = sub;
      compare(variant.dump(), path + " = " + sub.dump());
    }
  }
  // Keys matched without regard to case.
  forEachPlace(doc, [&](Value& at, const std::string& where) {
    if (!at.is_object()) return;
    for (const auto& [k, member] : at.items()) {
      Value variant = doc;
      Value& obj = where.empty() ? variant : variant[Value::json_pointer(where)];
      Value moved = obj[k];
      obj.erase(k);
      obj[text::toUpper(k)] = moved;
      compare(variant.dump(), where + "/" + k + " in capitals");
    }
  });
  EXPECT_GT(errors, variants / 4) << "the variants reach the type errors";
}

// A repeated key is left to the tree, whose last value wins: the restore
// check comes to the same through either road.
TEST(JsonTape, ARepeatedKeyIsTheTreesToDecide) {
  const std::string text = R"({"version":2,"rules":[],"version":"two"})";
  bool taken = true;
  decodedByTape(text, taken);
  EXPECT_FALSE(taken);
  EXPECT_EQ(decodedByTree(text),
            "error: json: cannot unmarshal string into Go struct field FirewallConfigV2.version of type int64");
}

}  // namespace
}  // namespace zyt::json
