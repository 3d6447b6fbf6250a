#include "platform/json_value.h"

#include <gtest/gtest.h>

#include "platform/config_file.h"
#include "support/temp_root.h"

namespace zyt::json {
namespace {

struct Inner {
  std::string name;
  int64_t port = 0;
  static constexpr std::string_view jsonName = "Inner";
  static constexpr auto jsonFields() {
    return json::Fields{field("name", &Inner::name), field("port", &Inner::port, kOmitEmpty)};
  }
};

struct Rec {
  std::string id;
  std::string desc;
  bool enabled = false;
  Slice<std::string> interfaces;
  Slice<std::string> tags;
  std::vector<int> ports;
  uint32_t mark = 0;
  double ratio = 0;
  std::optional<Inner> inner;
  Inner fixed;
  Map<std::string> labels;
  Value extra;
  static constexpr std::string_view jsonName = "Rec";
  static constexpr auto jsonFields() {
    return json::Fields{field("id", &Rec::id),
                      field("desc", &Rec::desc, kOmitEmpty),
                      field("enabled", &Rec::enabled),
                      field("interfaces", &Rec::interfaces),
                      field("tags", &Rec::tags, kOmitEmpty),
                      field("ports", &Rec::ports),
                      field("mark", &Rec::mark, kOmitEmpty),
                      field("ratio", &Rec::ratio, kOmitEmpty),
                      field("inner", &Rec::inner, kOmitEmpty),
                      field("fixed", &Rec::fixed),
                      field("labels", &Rec::labels),
                      field("extra", &Rec::extra, kOmitEmpty)};
  }
};

TEST(JsonStrings, EscapesLikeTheStoredFilesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"tcp flags & (syn | rst)", R"x("tcp flags \u0026 (syn | rst)")x"},
      {"x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"é — ok", "\"é — ok\""},
      {"\xff" "A\xe2\x82", R"("\ufffdA\ufffd\ufffd")"},
      {std::string("\x01\x7f", 2), "\"\\u0001\x7f\""},
      {"q\"b\\n\nr\rt\t", R"("q\"b\\n\nr\rt\t")"},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendQuoted(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonNumbers, FloatTextIsShortestInGoLayout) {
  const std::pair<double, std::string> cases[] = {
      {20.0, "20"},
      {38.2, "38.2"},
      {100.0 / 3, "33.333333333333336"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {0.000001234, "0.000001234"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1.5e-10, "1.5e-10"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatFloat(in), want) << want;
}

TEST(JsonRecords, EncodeFollowsDeclaredOrderAndOmitRules) {
  Rec r;
  r.id = "a";
  EXPECT_EQ(marshal(r),
            R"({"id":"a","enabled":false,"interfaces":null,"ports":[],"fixed":{"name":""},"labels":null})");
  r.interfaces = Slice<std::string>::emptyList();
  r.tags = Slice<std::string>::emptyList();  // omitted when empty, nil or not
  r.labels = Map<std::string>::emptyMap();
  r.inner = Inner{"x", 8};
  r.ratio = 0.5;
  r.mark = 4294967295u;
  r.extra = Value::parse(R"({"b":1.5,"a":"<x>"})");
  EXPECT_EQ(marshal(r),
            R"({"id":"a","enabled":false,"interfaces":[],"ports":[],"mark":4294967295,)"
            R"("ratio":0.5,"inner":{"name":"x","port":8},"fixed":{"name":""},"labels":{},)"
            R"("extra":{"a":"\u003cx\u003e","b":1.5}})");
}

TEST(JsonRecords, IndentedLayout) {
  Value v = Value::parse(R"({"b":[true],"a":1,"c":{},"d":[]})");
  EXPECT_EQ(marshalIndent(v), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonRecords, DecodeKeysNullsAndTypes) {
  struct Case {
    const char* body;
    const char* wantErrPrefix;  // "" means no error
    std::string wantId;
    bool wantEnabled;
    bool wantInterfacesNil;
    size_t wantPorts;
  };
  const Case cases[] = {
      // keys match case-insensitively; the last duplicate wins
      {R"({"ID":"x"})", "", "x", true, false, 1},
      {R"({"id":"a","Id":"b"})", "", "b", true, false, 1},
      // null leaves scalars alone and clears lists
      {R"({"enabled":null,"interfaces":null,"ports":null})", "", "pre", true, true, 0},
      // unknown keys are ignored, arrays replace lists
      {R"({"ports":[5,6],"other":{"x":1}})", "", "pre", true, false, 2},
      // wrong types are errors, yet later fields are still filled
      {R"({"enabled":"true","id":"z"})", "json: cannot unmarshal string into Go struct field Rec.enabled of type bool", "z", true, false, 1},
      {R"({"ports":[1.5]})", "json: cannot unmarshal number 1.5 into Go struct field Rec.ports of type int32", "pre", true, false, 1},
      {R"({"mark":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.mark of type uint32", "pre", true, false, 1},
      {R"({"mark":4294967296})", "json: cannot unmarshal number 4294967296", "pre", true, false, 1},
      {R"({"mark":1.0})", "json: cannot unmarshal number 1", "pre", true, false, 1},
      {R"({"fixed":{"port":"80"}})", "json: cannot unmarshal string into Go struct field Inner.fixed.port of type int64", "pre", true, false, 1},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec", "pre", true, false, 1},
      // only the first value is read
      {R"({"id":"first"} {"id":"second"} junk)", "", "first", true, false, 1},
      {"null", "", "pre", true, false, 1},
      {"", "EOF", "pre", true, false, 1},
      {"  \n", "EOF", "pre", true, false, 1},
      {R"({"id":"a")", "unexpected EOF", "pre", true, false, 1},
      {R"(x)", "invalid character 'x'", "pre", true, false, 1},
  };
  for (const auto& c : cases) {
    Rec r;
    r.id = "pre";
    r.enabled = true;
    r.interfaces = Slice<std::string>{"eth0"};
    r.ports = {1};
    const Error err = decodeFirst(c.body, r);
    if (*c.wantErrPrefix == 0) {
      EXPECT_FALSE(err) << c.body << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.body;
      EXPECT_EQ(err.message().rfind(c.wantErrPrefix, 0), 0u) << c.body << ": " << err.message();
    }
    EXPECT_EQ(r.id, c.wantId) << c.body;
    EXPECT_EQ(r.enabled, c.wantEnabled) << c.body;
    EXPECT_EQ(r.interfaces.isNil(), c.wantInterfacesNil) << c.body;
    EXPECT_EQ(r.ports.size(), c.wantPorts) << c.body;
  }
}

TEST(JsonRecords, InvalidTextInStringsBecomesReplacement) {
  Rec r;
  ASSERT_FALSE(decodeFirst("{\"id\":\"caf\xe9\"}", r));
  EXPECT_EQ(r.id, "caf\xEF\xBF\xBD");
  ASSERT_FALSE(decodeFirst(R"({"id":"\ud800x","desc":"\ud83d\ude00 \\ud800"})", r));
  EXPECT_EQ(r.id, "\xEF\xBF\xBDx");
  EXPECT_EQ(r.desc, "\xF0\x9F\x98\x80 \\ud800");
}

TEST(JsonRecords, OptionalAndMapSemantics) {
  Rec r;
  r.labels = Map<std::string>{{"keep", "1"}};
  ASSERT_FALSE(decodeFirst(R"({"inner":{"name":"n"},"labels":{"add":"2"}})", r));
  ASSERT_TRUE(r.inner);
  EXPECT_EQ(r.inner->name, "n");
  EXPECT_EQ(r.labels.size(), 2u);  // objects merge into an existing map
  ASSERT_FALSE(decodeFirst(R"({"inner":null,"labels":null})", r));
  EXPECT_FALSE(r.inner);
  EXPECT_TRUE(r.labels.isNil());
}

TEST(JsonRecords, RoundTripKeepsNilAndEmptyApart) {
  const std::string text =
      R"({"id":"a","enabled":true,"interfaces":[],"ports":[1,2],"fixed":{"name":"f","port":3},"labels":{"b":"2","a":"1"}})";
  Rec r;
  ASSERT_FALSE(unmarshal(text, r));
  EXPECT_EQ(marshal(r),
            R"({"id":"a","enabled":true,"interfaces":[],"ports":[1,2],"fixed":{"name":"f","port":3},"labels":{"a":"1","b":"2"}})");
}

TEST(JsonParse, WholeDocumentRules) {
  Value v;
  EXPECT_FALSE(parseWhole(" {\"a\":1} \n", v));
  EXPECT_EQ(parseWhole("", v).message(), "unexpected end of JSON input");
  EXPECT_EQ(parseWhole("{\"a\":1", v).message(), "unexpected end of JSON input");
  EXPECT_EQ(parseWhole("{\"a\":1} x", v).message(), "invalid character 'x' after top-level value");
}

// The same tree, number kinds included (the library's == takes 1 and 1.0 as
// equal).
bool sameTree(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.items().begin(), ib = b.items().begin(); ia != a.items().end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameTree(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Well-formed texts give the library's own tree; every other text is refused
// as the library refuses it.
TEST(JsonParse, TextsParseAsTheLibraryParsesThem) {
  const char* wellFormed[] = {
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-0.0", "1e3", "1E+3", "2.5e-3", "1e308", "true", "false", "null",
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u0000\u20AC")", R"("\ud83d\ude00 x")",
      "\"caf\xc3\xa9 \xe2\x82\xac\"", " \t\r\n[ 1 , 2 ,\n3 ] \n", "[]", "{}", "[[],{},[[1]]]",
      R"({"a":{"b":[1,{"c":null}]},"d":"e"})", "\xef\xbb\xbf{\"bom\":1}",
  };
  for (const char* text : wellFormed) {
    SCOPED_TRACE(text);
    Value got;
    ASSERT_FALSE(parseWhole(text, got));
    EXPECT_TRUE(sameTree(got, Value::parse(text)));
  }
  const char* refused[] = {
      "", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{a:1}", "01", "1.", ".5", "1e", "-", "+1", "1e400",
      "nul", "tru", "[\"a\\x\"]", "\"\\u12\"", "\"tab\tin\"", "\"open", "[1", "{\"a\":1} x", "'a'", "NaN",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    Value got;
    EXPECT_TRUE(parseWhole(text, got));
    EXPECT_THROW(
        {
          const Value library = Value::parse(text);
          (void)library;
        },
        std::exception);
  }
  // The first value alone, whatever follows it.
  for (const auto& [text, first] : {std::pair{"1 2", "1"}, {"[1]x", "[1]"}, {"truex", "true"}, {"01", "0"}}) {
    SCOPED_TRACE(text);
    Value got;
    ASSERT_FALSE(parseFirst(text, got));
    EXPECT_TRUE(sameTree(got, Value::parse(first)));
  }
}

TEST(JsonGeneric, PassedThroughNumbersAreDoubles) {
  Value v;
  ASSERT_FALSE(parseWhole(R"({"z":{"n":9007199254740993,"f":1.0,"big":12345678901234567890},"a":[1e3]})", v));
  numbersToFloat(v);
  EXPECT_EQ(marshal(v), R"({"a":[1000],"z":{"big":12345678901234567000,"f":1,"n":9007199254740992}})");
}

std::string nested(size_t levels, std::string_view open, std::string_view close) {
  std::string s;
  s.reserve(levels * (open.size() + close.size()) + 1);
  for (size_t i = 0; i < levels; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// A hostile body or stored file nests a value 100,000 levels deep; the next
// key after it used to copy it recursively until the stack ran out.
TEST(JsonParse, DeepNestingFailsTheDecode) {
  const std::string kDeep = "invalid character '[' exceeded max nesting depth";
  const std::string kDeepObj = "invalid character '{' exceeded max nesting depth";
  const std::pair<std::string, std::string> bodies[] = {
      {R"({"extra":)" + nested(100000, "[", "]") + R"(,"id":"x"})", kDeep},
      {R"({"extra":)" + nested(100000, R"({"a":)", "}") + R"(,"id":"x"})", kDeepObj},
      {nested(100000, "[", "]"), kDeep},
      // cut short deep inside: still refused at the depth, never built
      {R"({"id":"x","extra":)" + std::string(100000, '['), kDeep},
  };
  for (const auto& [body, want] : bodies) {
    Rec r;
    r.id = "pre";
    const Error first = decodeFirst(body, r);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.message(), want);
    EXPECT_EQ(r.id, "pre");  // nothing is stored from a refused text
    Value v;
    const Error whole = parseWhole(body, v);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.message(), want);
  }

  // Only the first value of a body is read: what follows it may be anything.
  Rec r;
  ASSERT_FALSE(decodeFirst(R"({"id":"x"} )" + nested(100000, "[", "]"), r));
  EXPECT_EQ(r.id, "x");

  // The limit itself is allowed, and such a value copies and encodes.
  Value v;
  ASSERT_FALSE(parseWhole(nested(kMaxDepth, "[", "]"), v));
  const Value copy = v;
  EXPECT_EQ(marshal(copy), nested(kMaxDepth, "[", "]"));
  EXPECT_EQ(parseWhole(nested(kMaxDepth + 1, "[", "]"), v).message(), kDeep);
  // A syntax error before the depth is reached keeps its own text.
  EXPECT_EQ(parseWhole("[}" + nested(1000, "[", "]"), v).message(),
            "invalid character '}' looking for beginning of value");
}

TEST(JsonParse, DeepStoredDocumentFailsTheRead) {
  test::TempRoot root;
  root.write(config::kConfigPath,
             R"({"firewall":{"rules":)" + nested(100000, "[", "]") + R"(},"zones":{}})");
  Value doc;
  const Error err = config::readDocument(doc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid character '[' exceeded max nesting depth");
  // A writer refuses to save over it rather than lose what it cannot read.
  EXPECT_TRUE(config::writeSection("zones", [](Writer& w) { w.null(); }));
}

// The tree keeps each member of a repeated key, for the decoders to take in
// turn; written out, the key has its last value.
TEST(JsonParse, ObjectsKeepEveryMemberOfARepeatedKeyAndWriteTheLast) {
  for (const size_t n : {3, 40}) {
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) text += fmt::format(R"("k{}":{},)", i, i);
    text += R"("k1":"last","z":true})";
    Value v;
    ASSERT_FALSE(parseWhole(text, v)) << text;
    ASSERT_EQ(v.size(), n + 2);
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(std::next(v.begin()).key(), "k1");
    EXPECT_EQ(std::prev(v.end(), 2).key(), "k1");
    EXPECT_EQ(v.back(), true);
    const std::string written = marshal(v);
    EXPECT_NE(written.find(R"("k1":"last")"), std::string::npos) << written;
    EXPECT_EQ(written.find(R"("k1":1)"), std::string::npos) << written;
  }
}

struct Stamp {
  Time at;
  static constexpr std::string_view jsonName = "Stamp";
  static constexpr auto jsonFields() { return json::Fields{field("at", &Stamp::at)}; }
};

TEST(JsonTime, ZeroAndLocalForms) {
  Stamp t;
  EXPECT_EQ(marshal(t), R"({"at":"0001-01-01T00:00:00Z"})");
  ASSERT_FALSE(unmarshal(R"({"at":"2026-12-15T08:01:39.5+01:00"})", t));
  ASSERT_TRUE(t.at.unixNano);
  EXPECT_EQ(*t.at.unixNano, 1797318099500000000LL);
  // A time keeps the zone it was stored with, whatever the local zone is.
  EXPECT_EQ(marshal(t), R"({"at":"2026-12-15T08:01:39.5+01:00"})");
  t.at.fixedOffset.reset();
  EXPECT_EQ(marshal(t), R"({"at":"2026-12-15T07:01:39.5Z"})");
  EXPECT_TRUE(unmarshal(R"({"at":"2026-12-15 07:01:39Z"})", t));
}

}  // namespace
}  // namespace zyt::json
