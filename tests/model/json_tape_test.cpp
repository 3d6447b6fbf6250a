// The flat read of a stored document against the value tree: every text it
// takes builds the tree parseWhole builds, and decodes into the records with
// the same values and the same errors; what it cannot hold one to one it
// declines, and the library's parse decides.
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
      {R"({"a":1,"a":2})", true},
      {R"({"x":{"k":1,"j":2,"k":3}})", true},
      {R"([{"k":1,"j":2},{"k":1,"j":2},{"k":1,"k":2}])", true},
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
    if (cases[i].empty()) continue;
    // Read with its top filter, the tape holds the members kept alone.
    Tape only;
    ASSERT_TRUE(only.read(text, true, &cases[i][0])) << i;
    EXPECT_EQ(only.buildPicking(only.root(), cases[i]).dump(), fromText.dump()) << "case " << i;
    EXPECT_EQ(detail::sizeOf(only.root()), fromText.size()) << "case " << i;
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

// A repeated key, exactly or in another case, is decoded each time in text
// order: a later scalar wins, a record takes the later members into the
// earlier ones, a list is replaced, a map's entry replaced whole, a generic
// value replaced and written with the last of its own repeats.
struct Leaf {
  int64_t a = 0;
  std::string s;
  static constexpr std::string_view jsonName = "Leaf";
  static constexpr auto jsonFields() { return Fields{field("a", &Leaf::a), field("s", &Leaf::s)}; }
};
struct Inner {
  int64_t a = 0;
  std::string s;
  Slice<int64_t> l;
  Leaf in;
  Map<Leaf> m;
  std::optional<Leaf> p;
  Value any;
  double f = 0;
  uint32_t u = 0;
  static constexpr std::string_view jsonName = "Inner";
  static constexpr auto jsonFields() {
    return Fields{field("a", &Inner::a),   field("s", &Inner::s), field("l", &Inner::l),
                  field("in", &Inner::in), field("m", &Inner::m), field("p", &Inner::p),
                  field("any", &Inner::any), field("f", &Inner::f), field("u", &Inner::u)};
  }
};
struct Doc {
  Inner fw;
  static constexpr std::string_view jsonName = "Doc";
  static constexpr auto jsonFields() { return Fields{field("fw", &Doc::fw)}; }
};

std::string outcome(const Error& e, const Inner& in) {
  return (e ? "error: " + e.message() + " | " : "") + marshal(in);
}

// Every reader that remains of a stored document, each giving the section
// "fw" as decoded (or the parse error); "" where the reader does not apply.
using Reader = std::function<std::string(const std::string& text)>;
const std::vector<std::pair<std::string, Reader>>& readers() {
  static const std::vector<std::pair<std::string, Reader>> all = {
      {"the tape, decoded", [](const std::string& text) -> std::string {
         Tape t;
         if (!t.read(text)) return "";
         Doc d;
         const Error e = decodeValue(t.root(), d);
         return outcome(e, d.fw);
       }},
      {"the tree, decoded", [](const std::string& text) {
         Doc d;
         const Error e = unmarshal(text, d);
         return outcome(e, d.fw);
       }},
      {"the tree, its section read as one field", [](const std::string& text) {
         Value v;
         if (Error e = parseWhole(text, v)) return outcome(e, Inner());
         Inner in;
         const Error e = decodeField(v, "Doc", "fw", in);
         return outcome(e, in);
       }},
      {"the picking parse", [](const std::string& text) {
         Value v;
         const KeyFilter fw = [](std::string_view k) { return detail::equalFoldKey(k, "fw"); };
         if (Error e = parseWholePicking(text, {fw}, v)) return outcome(e, Inner());
         Doc d;
         const Error e = decodeValue(v, d);
         return outcome(e, d.fw);
       }},
      {"the tape's picking build", [](const std::string& text) -> std::string {
         Tape t;
         if (!t.read(text)) return "";
         const std::vector<KeyFilter> fw = {[](std::string_view k) { return detail::equalFoldKey(k, "fw"); }};
         Doc d;
         const Error e = decodeValue(t.buildPicking(t.root(), fw), d);
         return outcome(e, d.fw);
       }},
      // A pair of surrogate escapes beside it: the tape declines, and the
      // library's parse reads the same document.
      {"the library's parse", [](const std::string& text) -> std::string {
         const size_t open = text.find_first_not_of(" \t\r\n");
         if (open == std::string::npos || text[open] != '{') return "";
         const size_t next = text.find_first_not_of(" \t\r\n", open + 1);
         std::string forced = text;
         forced.insert(open + 1, next < text.size() && text[next] == '}' ? R"("zz":"\ud83d\ude00")"
                                                                          : R"("zz":"\ud83d\ude00",)");
         if (Tape().read(forced)) return "the tape took it";
         Doc d;
         const Error e = unmarshal(forced, d);
         return outcome(e, d.fw);
       }},
  };
  return all;
}

TEST(JsonReaders, AgreeOnHostileDocumentsAndDecodeARepeatedKeyEachTime) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string text;
    std::string want;  // the tree's outcome; "" only checks agreement
  } cases[] = {
      // Repeated keys, exactly and in other case, at each depth.
      {R"({"fw":{"a":1},"fw":{"s":"x"}})", R"({"a":1,"s":"x","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"a":1},"FW":{"s":"x"}})", R"({"a":1,"s":"x","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"in":{"a":1},"in":{"s":"x"}}})", R"({"a":0,"s":"","l":null,"in":{"a":1,"s":"x"},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"in":{"a":1},"IN":{"s":"x"}}})", R"({"a":0,"s":"","l":null,"in":{"a":1,"s":"x"},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"in":{"a":1,"a":2,"A":3}}})", R"({"a":0,"s":"","l":null,"in":{"a":3,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"a":1,"a":null}})", R"({"a":1,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"l":[1,2],"l":[3]}})", R"({"a":0,"s":"","l":[3],"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"l":[1],"L":null}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"m":{"x":{"a":1}},"m":{"y":{"s":"t"}}}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":{"x":{"a":1,"s":""},"y":{"a":0,"s":"t"}},"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"m":{"x":{"a":1},"x":{"s":"t"}}}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":{"x":{"a":0,"s":"t"}},"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"p":{"a":1},"P":{"s":"x"}}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":{"a":1,"s":"x"},"any":null,"f":0,"u":0})"},
      {R"({"fw":{"any":{"x":1},"any":{"y":2}}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":{"y":2},"f":0,"u":0})"},
      {R"({"fw":{"any":{"x":1,"x":{"k":2,"k":3},"X":4}}})", R"({"a":0,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":{"X":4,"x":{"k":3}},"f":0,"u":0})"},
      {R"({"fw":{"a":1,"\u0061":2}})", R"({"a":2,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"a":"x","a":4,"s":"kept"}})", "error: json: cannot unmarshal string into Go struct field Inner.fw.a of type int64 | " R"({"a":4,"s":"kept","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"in":{"a":1}},"other":{"fw":9},"fw":{"in":{"s":"y"},"u":7}})", R"({"a":0,"s":"","l":null,"in":{"a":1,"s":"y"},"m":null,"p":null,"any":null,"f":0,"u":7})"},
      {R"({"fw":{"a":1},"fw":null})", R"({"a":1,"s":"","l":null,"in":{"a":0,"s":""},"m":null,"p":null,"any":null,"f":0,"u":0})"},
      {R"({"fw":{"a":1},"fw":[]})", ""},
      // Numbers the quick reader leaves to the library, and type errors.
      {R"({"fw":{"f":1e400}})", ""},
      {R"({"fw":{"f":-2.5e-3,"u":4294967296}})", ""},
      {R"({"fw":{"a":123456789012345678901234}})", ""},
      {R"({"fw":{"a":-0,"u":-1,"f":0.1}})", ""},
      {R"({"fw":{"a":1.0}})", ""},
      // Strings the reader repairs, escapes, other spellings.
      {"{\"fw\":{\"s\":\"caf\xe9\"}}", ""},
      {R"({"fw":{"s":"\ud800x"}})", ""},
      {R"({"fw":{"s":"\u00e9\t\"\\\/"}})", ""},
      {"{\"fw\":{\"\xe2\x84\xaa\":1,\"in\":{\"\xe2\x84\xaa\":2}}}", ""},
      {R"({"f\u0077":{"a":5}})", ""},
      // Not documents, or damaged ones.
      {"", ""},
      {"   ", ""},
      {"null", ""},
      {"[]", ""},
      {R"("fw")", ""},
      {R"({"fw":{"a":1}} x)", ""},
      {R"({"fw":{"a":1}} {})", ""},
      {R"({"fw":{"a":1,}})", ""},
      {R"({"fw":{"a":01}})", ""},
      {R"({"fw":{"a":1})", ""},
      {R"({"fw":{"a":1)", ""},
      {R"({"fw" {"a":1}})", ""},
      {R"({fw:{"a":1}})", ""},
      {R"({"fw":{"a":tru}})", ""},
      {R"({"fw":{"s":"a	b"}})", ""},
      {R"({"fw":{"a":1},"vpn":)" + deep + "}", ""},
      {"\xEF\xBB\xBF{\"fw\":{\"a\":1}}", ""},
      {R"({"fw":{"a":1}})" "\n\t ", ""},
      {R"({"fw":"text"})", ""},
      {R"({"fw":[{"a":1}]})", ""},
  };
  size_t byLibrary = 0;
  for (const Case& c : cases) {
    std::string tree;
    for (const auto& [name, read] : readers()) {
      const std::string got = read(c.text);
      if (name == "the tree, decoded") tree = got;
    }
    if (!c.want.empty()) {
      EXPECT_EQ(tree, c.want) << c.text;
    }
    for (const auto& [name, read] : readers()) {
      const std::string got = read(c.text);
      if (got.empty()) continue;
      if (name == "the library's parse") ++byLibrary;
      EXPECT_EQ(got, tree) << name << " of " << c.text;
    }
  }
  EXPECT_GT(byLibrary, std::size(cases) / 2) << "the library's parse read most of them";
}

}  // namespace
}  // namespace zyt::json
