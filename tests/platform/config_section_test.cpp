#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "platform/config_file.h"
#include "platform/json_value.h"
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
    if (c.file) {
      root.write(kConfig, *c.file);
    } else {
      ::unlink(root.path(kConfig).c_str());
    }
    EXPECT_EQ(knobsSection.read(), c.wantRead) << c.name;
    Knobs strict{"junk", 99};
    const Error err = knobsSection.readStrict(strict);
    EXPECT_EQ(err.message(), c.wantStrictErr) << c.name;
    EXPECT_EQ(strict, c.wantRead) << c.name << ": a failed strict read leaves the defaults";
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
    return config::refuse(409, "busy");
  });
  EXPECT_FALSE(refused.wrote());
  EXPECT_EQ(refused.outcome.status, 409);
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

}  // namespace
}  // namespace zyt::config
