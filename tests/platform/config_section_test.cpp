#include <gtest/gtest.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "platform/config_file.h"
#include "platform/json_value.h"
#include "support/file_events.h"
#include "support/temp_root.h"

namespace zyt::config {
namespace {

using test::kConfig;

struct Knobs {
  std::string name;
  int64_t level = 0;
  static constexpr std::string_view jsonName = "Knobs";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("name", &Knobs::name), json::field("level", &Knobs::level)};
  }
  bool operator==(const Knobs&) const = default;
};

// The file as a reader with a hand-written one-field record sees it.
struct KnobsFileView {
  Knobs knobs;
  static constexpr std::string_view jsonName = "configFile";
  static constexpr auto jsonFields() { return json::Fields{json::field("knobs", &KnobsFileView::knobs)}; }
};

Knobs defaults() { return {"default", 1}; }
Knobs withLevel(int64_t level) {
  Knobs k = defaults();
  k.level = level;
  return k;
}

const Section<Knobs> knobsSection({.key = "knobs", .defaults = defaults});
// The same key read alone: what it gives, and every error, is the same.
const Section<Knobs> aloneKnobs({.key = "knobs", .defaults = defaults, .readAlone = true});

class ConfigSectionTest : public ::testing::Test {
 protected:
  mode_t modeOf() const {
    struct stat st {};
    EXPECT_EQ(::stat(root.path(kConfig).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  test::TempRoot root;
};

TEST(DecodeField, ReadsAsAOneFieldRecord) {
  const char* docs[] = {
      R"({"knobs":{"name":"a","level":3}})",
      R"({"KNOBS":{"level":4},"knobs":{"name":"b"}})",
      R"({"knobs":{"level":"high"}})",
      R"({"knobs":{"level":1.5,"name":7}})",
      R"({"knobs":[]})",
      R"({"knobs":null})",
      R"({"other":1})",
      R"([1])",
      R"("text")",
      R"(null)",
  };
  for (const char* text : docs) {
    json::Value doc;
    ASSERT_FALSE(json::parseWhole(text, doc)) << text;
    KnobsFileView view;
    view.knobs = defaults();
    Knobs got = defaults();
    const Error want = json::decodeValue(doc, view);
    const Error err = json::decodeField(doc, "configFile", "knobs", got);
    EXPECT_EQ(err.message(), want.message()) << text;
    EXPECT_EQ(got, view.knobs) << text;
  }
}

TEST_F(ConfigSectionTest, ReadAndStrictRead) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Knobs wantRead;
    std::string wantStrictErr;  // "" for success, then the strict read equals wantRead
  };
  const Case cases[] = {
      {"no file", std::nullopt, defaults(),
       "open " + root.path(kConfig) + ": no such file or directory"},
      {"not json", "[oops", defaults(), "invalid character 'o' looking for beginning of value"},
      {"no key", R"({"vpn":{}})", defaults(), ""},
      {"null key", R"({"knobs":null})", defaults(), ""},
      {"partial key keeps the other defaults", R"({"knobs":{"level":5}})", withLevel(5), ""},
      {"wrong type", R"({"knobs":{"level":"5"}})", defaults(),
       "the stored knobs section cannot be read: json: cannot unmarshal string into Go struct "
       "field Knobs.knobs.level of type int64"},
  };
  for (const auto& c : cases) {
    for (const Section<Knobs>* section : {&knobsSection, &aloneKnobs}) {
      if (c.file) {
        root.write(kConfig, *c.file);
      } else {
        ::unlink(root.path(kConfig).c_str());
      }
      EXPECT_EQ(section->read(), c.wantRead) << c.name;
      Knobs strict{"junk", 99};
      const Error err = section->readStrict(strict);
      EXPECT_EQ(err.message(), c.wantStrictErr) << c.name;
      EXPECT_EQ(strict, c.wantRead) << c.name << ": a failed strict read leaves the defaults";

      // A lenient read inside a StrictReads scope says what the strict read
      // would, but for a missing file, whose defaults are all there is. The
      // innermost scope takes it.
      const std::string noted = c.file ? c.wantStrictErr : "";
      for (const bool viewed : {false, true}) {
        StrictReads outer;
        {
          StrictReads reads;
          if (viewed) {
            section->view([&](const Knobs& k) { EXPECT_EQ(k, c.wantRead) << c.name; });
          } else {
            EXPECT_EQ(section->read(), c.wantRead) << c.name;
          }
          EXPECT_EQ(reads.error().message(), noted) << c.name << (viewed ? " (view)" : " (read)");
        }
        EXPECT_FALSE(outer.error()) << c.name;
      }
    }
  }
}

TEST_F(ConfigSectionTest, UpdateWritesLeavesOrRefuses) {
  const std::string before = R"({"zeta":{"n":1},"knobs":{"name":"old","level":2},"alpha":[true]})";
  root.write(kConfig, before, 0644);

  int runs = 0;
  auto unchanged = knobsSection.update([&](Knobs& k) {
    ++runs;
    EXPECT_EQ(k, (Knobs{"old", 2}));
    k.level = 9;  // dropped: the change decided nothing is written
    return config::unchanged();
  });
  EXPECT_FALSE(unchanged.error);
  EXPECT_FALSE(unchanged.wrote());
  EXPECT_EQ(root.read(kConfig), before);

  auto refused = knobsSection.update([&](Knobs& k) {
    ++runs;
    k.level = 9;
    return config::refuse(FailureKind::Conflict, "busy");
  });
  EXPECT_FALSE(refused.wrote());
  EXPECT_EQ(refused.outcome.failure, FailureKind::Conflict);
  EXPECT_EQ(refused.outcome.message, "busy");
  EXPECT_EQ(root.read(kConfig), before);

  auto wrote = knobsSection.update([&](Knobs& k) {
    ++runs;
    EXPECT_TRUE(insideUpdateCycle());
    k.level = 3;
    return config::write();
  });
  ASSERT_TRUE(wrote.wrote()) << wrote.error.message();
  EXPECT_EQ(wrote.written, (Knobs{"old", 3}));
  EXPECT_EQ(root.read(kConfig),
            "{\n  \"alpha\": [\n    true\n  ],\n  \"knobs\": {\n    \"name\": \"old\",\n"
            "    \"level\": 3\n  },\n  \"zeta\": {\n    \"n\": 1\n  }\n}");
  EXPECT_EQ(modeOf(), 0640u);
  EXPECT_EQ(runs, 3);

  // A stored value that does not decode is never replaced.
  const std::string broken = R"({"knobs":{"level":[]},"other":1})";
  root.write(kConfig, broken);
  auto failed = knobsSection.update([&](Knobs&) {
    ++runs;
    return config::write();
  });
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(failed.wrote());
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(root.read(kConfig), broken);
}

TEST_F(ConfigSectionTest, HooksReplaceTheDefaults) {
  const Section<Knobs> custom({
      .key = "knobs",
      .defaults = defaults,
      .decode =
          [](const json::Value& doc, Knobs& out) {
            if (auto err = json::decodeField(doc, "configFile", "knobs", out)) return err;
            out.name += "!";
            return Error();
          },
      .encode = [](json::Writer& w, const Knobs& k) { w.string(k.name); },
      .undecodable = [](const Error&) { return Error("knobs unreadable"); },
      .mode = 0600,
  });
  root.write(kConfig, R"({"knobs":{"name":"x"}})", 0644);
  EXPECT_EQ(custom.read().name, "x!");
  {
    std::lock_guard lk(writeMutex());
    ASSERT_FALSE(custom.write({"plain", 0}));
  }
  EXPECT_EQ(root.read(kConfig), "{\n  \"knobs\": \"plain\"\n}");
  EXPECT_EQ(modeOf(), 0600u);
  Knobs k;
  EXPECT_EQ(custom.readStrict(k).message(), "knobs unreadable");
}

const Section<Knobs> otherKnobs({.key = "other", .defaults = defaults});

// What start-up does to the file: each step reads or writes through the
// store and notes what it saw.
using Step = std::function<std::string()>;

std::string bump(const Section<Knobs>& s, int64_t by) {
  auto r = s.update([&](Knobs& k) {
    if (by == 0) return config::unchanged();
    k.level += by;
    return config::write();
  });
  if (r.error) return r.error.message();
  Knobs now;
  (void)s.readStrict(now);
  return fmt::format("{}:{}", r.wrote(), now.level);
}

std::string seen(const Section<Knobs>& s) {
  Knobs k;
  const Error err = s.readStrict(k);
  return fmt::format("{}/{}/{}", err.message(), k.name, k.level);
}

std::string rawWrite(std::string_view key, std::string_view text) {
  std::lock_guard lk(writeMutex());
  return writeSection(key, [&](json::Writer& w) { w.string(text); }).message();
}

std::string rawRead() {
  json::Value doc;
  const Error err = readDocument(doc);
  return err ? err.message() : doc.dump();
}

std::string wholeReplace() {
  std::lock_guard lk(writeMutex());
  std::string text;
  const Error err = readDocumentText([&](const std::string& t, const Error& parseErr,
                                         const json::Value&) {
    text = t;
    return parseErr;
  });
  if (err) return err.message();
  return replaceDocument("{\n  \"knobs\": {\n    \"name\": \"whole\",\n    \"level\": 7\n  }\n}")
      .message();
}

// Held or not, every step sees the same and the file ends the same; held, it
// is read once and written at most once, only when a step changed it.
TEST_F(ConfigSectionTest, AHoldReadsOnceAndWritesOnceWhatTheStepsWouldHave) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<Step> steps;
  };
  const std::string stored = R"({"zeta":{"n":1.5},"knobs":{"name":"s","level":2}})";
  const Case cases[] = {
      {"reads only", stored, {[] { return seen(knobsSection); }, [] { return bump(knobsSection, 0); },
                              rawRead, [] { return seen(otherKnobs); }}},
      {"typed writes, then reads of them",
       stored,
       {[] { return bump(knobsSection, 1); }, [] { return seen(knobsSection); },
        [] { return bump(otherKnobs, 3); }, [] { return bump(knobsSection, 1); }, rawRead,
        [] { return seen(otherKnobs); }}},
      {"a generic write between typed ones",
       stored,
       {[] { return bump(knobsSection, 1); }, [] { return rawWrite("plain", "<&>"); },
        [] { return seen(knobsSection); }, [] { return bump(otherKnobs, 1); }, rawRead}},
      {"the whole file replaced, then changed", stored,
       {wholeReplace, [] { return seen(knobsSection); }, [] { return bump(knobsSection, 1); }}},
      {"the whole file replaced alone", stored, {wholeReplace, rawRead}},
      {"a stored value that does not decode",
       R"({"knobs":{"level":"x"},"a":1})",
       {[] { return bump(knobsSection, 1); }, [] { return bump(otherKnobs, 1); },
        [] { return seen(knobsSection); }}},
      {"no file",
       std::nullopt,
       {[] { return bump(knobsSection, 1); }, [] { return seen(knobsSection); },
        [] { return rawWrite("plain", "x"); }, rawRead, wholeReplace}},
      {"not json", "{oops", {[] { return bump(knobsSection, 1); }, rawRead, wholeReplace}},
      {"not an object", "[1]", {[] { return bump(knobsSection, 1); }, [] { return rawWrite("p", "x"); }}},
  };
  auto run = [&](const Case& c, bool held, std::vector<std::string>& saw) {
    if (c.file) {
      root.write(kConfig, *c.file, 0640);
    } else {
      ::unlink(root.path(kConfig).c_str());
    }
    test::FileEvents watch(root.path("/etc/zyt"), "config.json");
    saw.clear();
    uint64_t writes = heldWrites();
    if (held) holdDocument();
    for (const auto& step : c.steps) saw.push_back(step());
    if (held) {
      EXPECT_FALSE(releaseDocument()) << c.name;
    }
    writes = heldWrites() - writes;
    const auto seen = watch.take();
    return std::tuple{root.exists(kConfig) ? root.read(kConfig) : "(none)", seen.opens,
                      seen.replaced, writes};
  };
  for (const auto& c : cases) {
    std::vector<std::string> plainSaw;
    std::vector<std::string> heldSaw;
    const auto [plainFile, plainOpens, plainRenames, plainWrites] = run(c, false, plainSaw);
    const auto [heldFile, heldOpens, heldRenames, heldWritesSeen] = run(c, true, heldSaw);
    EXPECT_EQ(heldSaw, plainSaw) << c.name;
    EXPECT_EQ(heldFile, plainFile) << c.name;
    EXPECT_EQ(plainWrites, 0u) << c.name;
    EXPECT_EQ(heldOpens, c.file ? 1 : 0) << c.name << " (read " << plainOpens << " times unheld)";
    EXPECT_EQ(heldRenames, plainRenames > 0 ? 1 : 0) << c.name << " (" << plainRenames << " unheld)";
    EXPECT_EQ(heldWritesSeen > 0, plainRenames > 0) << c.name;
  }
}

TEST_F(ConfigSectionTest, WorkAfterAWriteWaitsForTheHoldsWriteAndIsDroppedWhenItFails) {
  root.write(kConfig, R"({"knobs":{"name":"s","level":2}})");
  std::vector<std::string> ran;
  afterWrite([&] { ran.push_back("at once"); });
  EXPECT_EQ(ran, std::vector<std::string>{"at once"});

  holdDocument();
  ASSERT_EQ(bump(knobsSection, 1), "true:3");
  afterWrite([&] { ran.push_back(root.read(kConfig).find("\"level\": 3") != std::string::npos ? "after" : "before"); });
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_FALSE(releaseDocument());
  EXPECT_EQ(ran, (std::vector<std::string>{"at once", "after"}));

  // A temporary file that cannot be made fails the one write.
  ASSERT_EQ(::mkdir(root.path("/etc/zyt/config.json.tmp").c_str(), 0755), 0);
  const std::string before = root.read(kConfig);
  holdDocument();
  ASSERT_EQ(bump(knobsSection, 1), "true:4");
  afterWrite([&] { ran.push_back("after a failed write"); });
  EXPECT_TRUE(releaseDocument());
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_EQ(root.read(kConfig), before);
  // Released: the next reader reads the file again.
  EXPECT_EQ(seen(knobsSection), "/s/3");
}

TEST_F(ConfigSectionTest, TheStampMovesWithEveryWrite) {
  EXPECT_FALSE(fileStamp());
  root.write(kConfig, R"({"knobs":{"name":"s","level":2}})");
  const auto first = fileStamp();
  ASSERT_TRUE(first);
  EXPECT_EQ(fileStamp(), first);
  // Twice the same size within one tick of the file clock: the stamp still moves.
  ASSERT_EQ(bump(knobsSection, 1), "true:3");
  const auto second = fileStamp();
  ASSERT_EQ(bump(knobsSection, 1), "true:4");
  EXPECT_NE(second, first);
  EXPECT_NE(fileStamp(), second);
}

// A section with a small member beside a large one: the loops' shape.
struct Panel {
  Knobs knobs;
  std::vector<std::string> bulk;
  static constexpr std::string_view jsonName = "Panel";
  static constexpr auto jsonFields() {
    return json::Fields{json::field("knobs", &Panel::knobs), json::field("bulk", &Panel::bulk)};
  }
};
const Section<Panel> panelSection({.key = "panel", .defaults = [] { return Panel{defaults(), {}}; }});
const Section<Panel> alonePanel(
    {.key = "panel", .defaults = [] { return Panel{defaults(), {}}; }, .readAlone = true});

// What readMembers should give: the whole parse, then the same keys kept.
// Member by member, a repeated key's each time, as the tree holds them.
void add(json::Value& obj, const std::string& k, json::Value v) {
  static_cast<json::Value::object_t::Container&>(*obj.get_ptr<json::Value::object_t*>())
      .emplace_back(k, std::move(v));
}

json::Value pickedFromWhole(const json::Value& whole) {
  auto fold = [](std::string_view k, std::string_view name) { return json::detail::equalFoldKey(k, name); };
  if (!whole.is_object()) return whole.is_array() ? json::Value::array() : whole;
  json::Value out = json::Value::object();
  for (const auto& [k, v] : whole.items()) {
    if (!fold(k, "panel")) continue;
    if (v.is_array()) {
      add(out, k, json::Value::array());
    } else if (!v.is_object()) {
      add(out, k, v);
    } else {
      json::Value members = json::Value::object();
      for (const auto& [m, mv] : v.items()) {
        if (fold(m, "knobs")) add(members, m, mv);
      }
      add(out, k, std::move(members));
    }
  }
  return out;
}

// What readKey should give: the whole parse with the other keys left out.
json::Value keyFromWhole(const json::Value& whole) {
  if (!whole.is_object()) return whole.is_array() ? json::Value::array() : whole;
  json::Value out = json::Value::object();
  for (const auto& [k, v] : whole.items()) {
    if (json::detail::equalFoldKey(k, "panel")) add(out, k, v);
  }
  return out;
}

TEST_F(ConfigSectionTest, AMemberIsReadAsTheWholeFileWouldGiveIt) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::string file;
    Knobs want;  // what viewMembers gives
  };
  const Case cases[] = {
      {"beside other keys and members",
       R"({"vpn":{"x":[1,{"y":2}]},"panel":{"bulk":["a","b"],"knobs":{"name":"n","level":4}},"z":null})",
       {"n", 4}},
      {"spellings the decoder folds, the exact one last",
       R"({"PANEL":{"Knobs":{"level":7}},"panel":{"KNOBS":{"level":8},"knobs":{"level":9}}})",
       withLevel(9)},
      {"a repeated key: the last value", R"({"panel":{"knobs":{"level":1},"knobs":{"level":2}}})",
       withLevel(2)},
      {"escapes and text the parser repairs",
       "{\"panel\":{\"kn\\u006fbs\":{\"name\":\"\\u00e9\xff\"},\"bulk\":[\"\\ud800\"]}}",
       {"\u00e9\ufffd", 1}},
      {"a damaged member beside it is not read", R"({"panel":{"bulk":7,"knobs":{"level":3}}})",
       withLevel(3)},
      {"its own value damaged", R"({"panel":{"knobs":{"level":"3"}}})", defaults()},
      {"the section not an object", R"({"panel":[{"knobs":{"level":3}}]})", defaults()},
      {"the file not an object", R"([{"panel":{"knobs":{"level":3}}}])", defaults()},
      {"nested too deep elsewhere", R"({"panel":{"knobs":{"level":3}},"vpn":)" + deep + "}",
       defaults()},
      {"cut short elsewhere", R"({"panel":{"knobs":{"level":3}},"vpn":[1,)", defaults()},
      {"a top-level key written with an escape", R"({"pan\u0065l":{"knobs":{"level":6}}})",
       withLevel(6)},
      {"numbers of every form elsewhere",
       R"({"x":[1e3,-0.5E-2,0,-0,123456789012345678901234,1.25],"panel":{"knobs":{"level":2}}})",
       withLevel(2)},
      {"a number out of range elsewhere", R"({"x":1e999,"panel":{"knobs":{"level":2}}})",
       defaults()},
      {"a control character in a string elsewhere",
       "{\"x\":\"a\tb\",\"panel\":{\"knobs\":{\"level\":2}}}", defaults()},
      {"an escape the parser refuses elsewhere", R"({"x":"\q","panel":{"knobs":{"level":2}}})",
       defaults()},
      {"trailing text", R"({"panel":{"knobs":{"level":3}}} x)", defaults()},
      {"empty", "", defaults()},
  };
  for (const auto& c : cases) {
    root.write(kConfig, c.file);
    json::Value whole;
    const Error wholeErr = json::parseWhole(c.file, whole);
    json::Value picked;
    const Error err = readMembers("panel", {"knobs"}, picked);
    EXPECT_EQ(err.message(), wholeErr.message()) << c.name;
    if (!err) {
      EXPECT_EQ(picked, pickedFromWhole(whole)) << c.name;
    }
    Knobs seen{"junk", 0};
    panelSection.viewMembers({"knobs"}, [&](const Panel& p) {
      seen = p.knobs;
      EXPECT_TRUE(p.bulk.empty()) << c.name << ": a member not asked for keeps its default";
    });
    EXPECT_EQ(seen, c.want) << c.name;
    // The key alone, whole: what the whole file gives, and what read() decodes.
    json::Value key;
    const Error keyErr = readKey("panel", key);
    EXPECT_EQ(keyErr.message(), wholeErr.message()) << c.name;
    if (!keyErr) {
      EXPECT_EQ(key, keyFromWhole(whole)) << c.name;
    }
    const Panel alone = alonePanel.read();
    const Panel full = panelSection.read();
    EXPECT_EQ(alone.knobs, full.knobs) << c.name;
    EXPECT_EQ(alone.bulk, full.bulk) << c.name;
  }
  // Under the hold: the held value, as every reader then sees it.
  root.write(kConfig, R"({"panel":{"knobs":{"level":5},"bulk":["b"]}})");
  holdDocument();
  json::Value picked;
  EXPECT_FALSE(readMembers("panel", {"knobs"}, picked));
  EXPECT_EQ(picked.dump(), R"({"panel":{"knobs":{"level":5}}})");
  EXPECT_FALSE(readKey("panel", picked));
  EXPECT_EQ(picked.dump(), R"({"panel":{"knobs":{"level":5},"bulk":["b"]}})");
  Knobs seen;
  panelSection.viewMembers({"knobs"}, [&](const Panel& p) { seen = p.knobs; });
  EXPECT_EQ(seen, withLevel(5));
  EXPECT_EQ(alonePanel.read().bulk, std::vector<std::string>{"b"});
  EXPECT_FALSE(releaseDocument());
}

// One key picked out of a damaged file gives what the whole parse gives:
// the same error, or the same key. Damage drawn from a fixed seed over a
// document of every kind of value.
TEST_F(ConfigSectionTest, AKeyPickedFromDamagedTextMatchesTheWholeParse) {
  const std::string base =
      R"({"vpn":{"a":[1,-2.5,32,true,false,null,"t\"\\\/\b\f\n\r\t\u00e9"],"b":{}},)"
      R"( "panel" : {"knobs":{"name":"n","level":4},"bulk":["x"]},"Panel":[],"z":"é"})";
  const std::string alphabet = "{}[]\":,\\ \t0-1.eE+tfnlu\x01a\x7f";
  const json::KeyFilter panel = [](std::string_view k) {
    return json::detail::equalFoldKey(k, "panel");
  };
  std::mt19937 rng(65);
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text[at] = c; break;
        case 2: if (at < text.size()) text.erase(at, 1); break;
        default: text.resize(at); break;
      }
    }
    json::Value whole;
    const Error wholeErr = json::parseWhole(text, whole);
    json::Value picked;
    const Error err = json::parseWholePicking(text, {panel}, picked);
    ASSERT_EQ(err.message(), wholeErr.message()) << text;
    if (!err) {
      ASSERT_EQ(picked, keyFromWhole(whole)) << text;
    }
  }
}

// The tag of a list covers every copy of a repeated key, as the decoders
// read them all: a change to the second moves it.
TEST_F(ConfigSectionTest, TheTagOfARepeatedKeyMovesWithEveryCopy) {
  const auto tags = [&](const std::string& file) {
    root.write(kConfig, file);
    std::string whole, member;
    EXPECT_FALSE(membersState("panel")(whole));
    EXPECT_FALSE(membersState("panel", {"knobs"})(member));
    return std::pair{whole, member};
  };
  const auto single = tags(R"({"panel":{"knobs":{"level":1},"bulk":[]}})");
  EXPECT_EQ(single.first, R"({"knobs":{"level":1},"bulk":[]})");
  EXPECT_EQ(single.second, R"({"knobs":{"level":1}})");
  const auto section = tags(R"({"panel":{"knobs":{"level":1}},"panel":{"knobs":{"level":2}}})");
  EXPECT_NE(section, tags(R"({"panel":{"knobs":{"level":1}},"panel":{"knobs":{"level":3}}})"));
  const auto member = tags(R"({"panel":{"knobs":{"level":1},"knobs":{"level":2}}})");
  EXPECT_NE(member.second, tags(R"({"panel":{"knobs":{"level":1},"knobs":{"level":3}}})").second);
  EXPECT_EQ(tags("[]").first, "{}");
}

TEST_F(ConfigSectionTest, ASharedReadReadsTheFileOnceUntilThisProcessWritesIt) {
  root.write(kConfig, R"({"knobs":{"name":"a","level":2}})");
  test::FileEvents watch(root.path("/etc/zyt"), "config.json");
  {
    SharedRead one;
    EXPECT_EQ(knobsSection.read(), (Knobs{"a", 2}));
    // Changed behind the process's back: the request still sees one state.
    root.write(kConfig, R"({"knobs":{"name":"b","level":3}})");
    watch.take();
    EXPECT_EQ(knobsSection.read(), (Knobs{"a", 2}));
    EXPECT_EQ(aloneKnobs.read(), (Knobs{"a", 2}));
    std::string state;
    EXPECT_FALSE(membersState("knobs")(state));
    EXPECT_EQ(state, R"({"name":"a","level":2})");
    EXPECT_EQ(watch.take().opens, 0);
    // An update cycle reads the file itself, and a write ends the sharing.
    const auto r = knobsSection.update([](Knobs& k) {
      EXPECT_EQ(k, (Knobs{"b", 3}));
      k.level = 4;
      return write();
    });
    EXPECT_TRUE(r.wrote());
    EXPECT_EQ(knobsSection.read(), (Knobs{"b", 4}));
    EXPECT_EQ(knobsSection.read(), (Knobs{"b", 4}));
  }
  EXPECT_EQ(watch.take().opens, 3) << "the update's read and write, then one shared read";
  root.write(kConfig, R"({"knobs":{"name":"c","level":5}})");
  EXPECT_EQ(knobsSection.read(), (Knobs{"c", 5})) << "the scope ended";
}

// A document handed over as the code that wrote the file read it.
class HandedDocument : public ReplacedDocument {
 public:
  explicit HandedDocument(std::string_view text) {
    auto v = std::make_shared<json::Value>();
    EXPECT_FALSE(json::parseWhole(text, *v));
    value_ = std::move(v);
  }
  std::shared_ptr<const json::Value> whole() const override {
    ++wholes;
    return value_;
  }
  void picked(std::span<const json::KeyFilter> levels, json::Value& out) const override {
    ++picks;
    out = json::pickMembers(*value_, levels);
  }
  mutable int wholes = 0, picks = 0;

 private:
  std::shared_ptr<const json::Value> value_;
};

TEST_F(ConfigSectionTest, AReplacedFilesHandedParseIsReadWhileHeld) {
  // Replaced by other means than a writer (a restore's file set), with the
  // parse of the text it wrote handed over.
  const std::string text = R"({"knobs":{"name":"r","level":7},"other":[1,2]})";
  root.write(kConfig, text);
  auto doc = std::make_shared<HandedDocument>(text);
  test::FileEvents watch(root.path("/etc/zyt"), "config.json");
  shareReplacedDocument(doc);
  Knobs strict;
  EXPECT_FALSE(knobsSection.readStrict(strict));
  EXPECT_EQ(strict, (Knobs{"r", 7}));
  EXPECT_EQ(knobsSection.read(), (Knobs{"r", 7}));
  // A reader of one key takes that key alone from it.
  json::Value picked;
  EXPECT_FALSE(readKey("knobs", picked));
  EXPECT_EQ(picked.dump(), R"({"knobs":{"name":"r","level":7}})");
  EXPECT_EQ(watch.take().opens, 0) << "every reader took the handed parse";
  EXPECT_EQ(doc->wholes, 1) << "the whole value was asked for once and shared";
  EXPECT_EQ(doc->picks, 1);
  // Another version of the file is read, held parse or not.
  root.write(kConfig, R"({"knobs":{"name":"s","level":8,"pad":"xx"}})");
  watch.take();
  EXPECT_EQ(knobsSection.read(), (Knobs{"s", 8}));
  EXPECT_EQ(watch.take().opens, 1);
  // Once nobody holds it, the parse is gone with it.
  doc.reset();
  root.write(kConfig, text);
  watch.take();
  EXPECT_EQ(knobsSection.read(), (Knobs{"r", 7}));
  EXPECT_EQ(watch.take().opens, 1);
}

TEST_F(ConfigSectionTest, AFileAboveTheBoundIsNeitherReadNorMade) {
  // A pad that takes the file just past the bound, or just short of it.
  auto padded = [](uint64_t total) {
    const std::string head = R"({"knobs":{"name":"k","level":2},"pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  const std::string tooLarge = padded(kMaxConfigBytes + 1);
  root.write(kConfig, tooLarge);
  const std::string refused =
      "/etc/zyt/config.json is 64.0 MiB, more than the 64.0 MiB a configuration may hold; it was "
      "not read";
  test::FileEvents watch(root.path("/etc/zyt"), "config.json");
  json::Value doc;
  EXPECT_EQ(readDocument(doc).message(), refused);
  Knobs strict;
  EXPECT_EQ(knobsSection.readStrict(strict).message(), refused);
  EXPECT_EQ(readMembers("knobs", {"level"}, doc).message(), refused);
  EXPECT_EQ(readKey("knobs", doc).message(), refused);
  EXPECT_EQ(knobsSection.read(), defaults());
  EXPECT_EQ(aloneKnobs.read(), defaults());
  EXPECT_FALSE(knobsSection.update([](Knobs&) { return write(); }).wrote());
  holdDocument();
  EXPECT_EQ(knobsSection.readStrict(strict).message(), refused);
  EXPECT_FALSE(releaseDocument());
  EXPECT_EQ(watch.take(), (test::FileEvents::Counts{0, 0})) << "judged by its size alone";

  // Every save goes through one replacement, which refuses a file past the bound.
  root.write(kConfig, R"({"knobs":{"name":"k","level":2}})");
  const Error err = replaceDocument(padded(kMaxConfigBytes + 1));
  EXPECT_EQ(err.message(),
            "the configuration would be 64.0 MiB, more than the 64.0 MiB it may hold; nothing was saved");
  EXPECT_EQ(root.read(kConfig), R"({"knobs":{"name":"k","level":2}})");
  EXPECT_FALSE(replaceDocument(padded(1024)));
  EXPECT_FALSE(sizeRefusal(kMaxConfigBytes));
  EXPECT_TRUE(sizeRefusal(kMaxConfigBytes + 1));
}

}  // namespace
}  // namespace zyt::config
