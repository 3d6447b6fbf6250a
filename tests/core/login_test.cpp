#include "core/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/json_value.h"
#include "platform/process.h"
#include "support/api_call.h"
#include "support/temp_root.h"

namespace zyt::core {
namespace {

// What the command-line tool prints for the password and salt.
std::string hashOf(const std::string& password, const std::string& salt) {
  RunResult r = runProcess({.argv = {"openssl", "passwd", "-6", "-salt", salt, "-stdin"},
                            .stdinData = password});
  EXPECT_FALSE(r.error) << r.error.message() << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::apiSessions().clear();
    test::setEnv(kFallbackUserEnv, std::nullopt);
    test::setEnv(kFallbackPasswordEnv, std::nullopt);
  }
  void writeAdmin(const std::string& user, const std::string& hash) {
    json::Value v = json::Value::object();
    v["username"] = user;
    v["password_hash"] = hash;
    v["role"] = "superadmin";
    root.write("/etc/zyt/admin.json", json::marshal(v));
  }
  test::Response login(const std::string& body, const std::string& method = "POST") {
    return test::callApi(method, "/api/login", body);
  }
  test::TempRoot root;
};

TEST_F(LoginTest, HashEqualsTheCommandLineTool) {
  for (const auto& [pw, salt] : std::vector<std::pair<std::string, std::string>>{
           {"pw", "abcdefgh"}, {"s3cret pass", "saltsalt"}, {"ünï€ode\t", "x"},
           {"pw\r", "abcdefgh"}, {"long", "0123456789abcdefXYZ"}}) {
    EXPECT_EQ(sha512Crypt(pw, salt), hashOf(pw, salt)) << pw << " " << salt;
  }
  EXPECT_EQ(sha512Crypt("two\nlines", "abc"), "");
}

TEST_F(LoginTest, SignInOutcomes) {
  writeAdmin("admin", hashOf("s3cret", "saltsalt"));
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "", 400, "{\"error\":\"invalid body\"}\n"},
      {"POST", "not json", 400, "{\"error\":\"invalid body\"}\n"},
      {"POST", R"({"username":"admin","password":"wrong"})", 401,
       "{\"error\":\"Invalid username or password\"}\n"},
      {"POST", R"({"username":"Admin","password":"s3cret"})", 401,
       "{\"error\":\"Invalid username or password\"}\n"},
      {"POST", "null", 401, "{\"error\":\"Invalid username or password\"}\n"},
      {"POST", R"({"username":"admin","password":"s3cret"} trailing)", 200,
       "{\"user\":{\"username\":\"admin\",\"role\":\"superadmin\"}}\n"},
      {"POST", R"({"username":"tovex","password":"s3cret"})", 200,
       "{\"user\":{\"username\":\"tovex\",\"role\":\"superadmin\"}}\n"},
  };
  for (const auto& c : cases) {
    const auto res = login(c.body, c.method);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
    EXPECT_EQ(res.hasHeader("Set-Cookie"), c.status == 200) << c.body;
  }
}

TEST_F(LoginTest, CookieSessionFileAndMe) {
  writeAdmin("<admin>", hashOf("pw", "abcdefgh"));
  const auto res = login(R"({"username":"<admin>","password":"pw"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"user\":{\"username\":\"\\u003cadmin\\u003e\",\"role\":\"superadmin\"}}\n");
  const std::string cookie = res.header("Set-Cookie");
  const std::string token = cookie.substr(12, 48);
  EXPECT_EQ(cookie, "zyt_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string file = root.read("/var/lib/zyt/sessions.json");
  EXPECT_NE(file.find("\"id\":\"" + token + "\""), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat(root.path("/var/lib/zyt/sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto me = test::callApi("GET", "/api/me", "", {{"Cookie", "a=1; zyt_session=" + token}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, res.body);
  const auto anon = test::callApi("PATCH", "/api/me");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "{\"error\":\"not authenticated\"}\n");
}

TEST_F(LoginTest, HashFormsThatNeverMatch) {
  const std::string good = hashOf("pw", "abcdefgh");
  const std::string body = R"({"username":"admin","password":"pw"})";
  for (const std::string& stored : {
           std::string("$6$rounds=5000$abcdefgh$") + good.substr(good.rfind('$') + 1),
           "$5$abcdefgh$" + good.substr(good.rfind('$') + 1),
           std::string("plain"),
       }) {
    writeAdmin("admin", stored);
    EXPECT_EQ(login(body).status, 401) << stored;
  }
  root.write("/etc/zyt/admin.json", "{not json");
  EXPECT_EQ(login(body).status, 401);
}

// An unknown name, a wrong password and an unusable stored hash each cost
// one hashing of the given password, so the timing tells them apart no more
// than the answer does.
TEST_F(LoginTest, EveryRefusalHashesThePasswordOnce) {
  const std::string good = hashOf("pw", "abcdefgh");
  struct Case {
    const char* name;
    std::string stored, username, password;
    std::string salt;  // "" for the fixed stand-in salt
    int status;
  };
  const Case cases[] = {
      {"unknown name", good, "nobody", "pw", "", 401},
      {"unknown name, wrong password", good, "nobody", "x", "", 401},
      {"wrong password", good, "admin", "x", "abcdefgh", 401},
      {"rounds field", "$6$rounds=5000$abcdefgh$" + good.substr(good.rfind('$') + 1), "admin",
       "pw", "", 401},
      {"not SHA-512", "$5$abcdefgh$xyz", "admin", "pw", "", 401},
      {"right", good, "admin", "pw", "abcdefgh", 200},
  };
  for (const Case& c : cases) {
    writeAdmin("admin", c.stored);
    std::vector<std::pair<std::string, std::string>> hashed;
    setPasswordHasherForTest([&](const std::string& pw, const std::string& salt) {
      hashed.emplace_back(pw, salt);
      return sha512Crypt(pw, salt);
    });
    const auto res = login(json::marshal(json::Value{{"username", c.username},
                                                     {"password", c.password}}));
    setPasswordHasherForTest({});
    EXPECT_EQ(res.status, c.status) << c.name;
    ASSERT_EQ(hashed.size(), 1u) << c.name;
    EXPECT_EQ(hashed[0].first, c.password) << c.name;
    EXPECT_EQ(hashed[0].second, c.salt.empty() ? "zytNoAccount" : c.salt) << c.name;
  }
}

TEST_F(LoginTest, SignInTakesASmallBodyOnly) {
  EXPECT_EQ(test::apiBodyLimit("POST", "/api/login"), size_t{64} << 10);
  EXPECT_EQ(test::apiBodyLimit("PUT", "/api/firewall/rules"), size_t{64} << 10) << "no session";
  EXPECT_EQ(test::apiBodyLimit("PUT", "/api/firewall/rules", {{"Cookie", test::sessionCookie()}}),
            size_t{16} << 20);
}

TEST_F(LoginTest, FallbackAccountOnlyWhileFileUnreadable) {
  const std::string body = R"({"username":"rescue","password":"Long-Pass-1"})";
  EXPECT_EQ(login(body).status, 401);  // no file, no fallback
  test::setEnv(kFallbackUserEnv, "rescue");
  test::setEnv(kFallbackPasswordEnv, "Long-Pass-1");
  EXPECT_EQ(login(body).status, 200);
  EXPECT_EQ(login(R"({"username":"rescue","password":"Long-Pass-"})").status, 401);
  writeAdmin("admin", hashOf("pw", "abcdefgh"));
  EXPECT_EQ(login(body).status, 401);
  root.write("/etc/zyt/admin.json", "{broken");
  EXPECT_EQ(login(body).status, 401);  // a present but invalid file is not "unreadable"
}

TEST_F(LoginTest, LogoutClearsCookieAndRewritesFileOnlyWithCookie) {
  const auto out = test::callApi("POST", "/api/logout");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.header("Set-Cookie"),
            "zyt_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(root.exists("/var/lib/zyt/sessions.json"));
  test::callApi("POST", "/api/logout", "", {{"Cookie", "zyt_session=unknown"}});
  EXPECT_EQ(root.read("/var/lib/zyt/sessions.json"), "[]");
}

// Only a POST signs out, and a browser sends one from another site only with
// the marks the cross-origin refusal turns away: a link, an image or a
// navigation leaves the session alone.
TEST_F(LoginTest, OnlyPostSignsOut) {
  const std::string cookie = test::sessionCookie();
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const auto out = test::callApi(method, "/api/logout", "", {{"Cookie", cookie}});
    EXPECT_EQ(out.status, 405) << method;
    EXPECT_EQ(out.header("Allow"), "POST") << method;
    EXPECT_EQ(out.header("Set-Cookie"), "") << method;
    EXPECT_EQ(test::callApi("GET", "/api/me", "", {{"Cookie", cookie}}).status, 200) << method;
  }
  EXPECT_EQ(test::callApi("POST", "/api/logout", "",
                          {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}})
                .status,
            403);
  EXPECT_EQ(test::callApi("GET", "/api/me", "", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(test::callApi("POST", "/api/logout", "", {{"Cookie", cookie}}).status, 204);
  EXPECT_EQ(test::callApi("GET", "/api/me", "", {{"Cookie", cookie}}).status, 401);
}

// Failed sign-ins are counted per client (the proxy's X-Real-IP): the 11th
// attempt within the window is refused unheard, even with the right password,
// while other clients go on; a success clears the count.
TEST_F(LoginTest, GuessingIsLimitedPerClient) {
  writeAdmin("admin", hashOf("pw", "abcdefgh"));
  const std::string wrong = R"({"username":"admin","password":"guess"})";
  const std::string right = R"({"username":"admin","password":"pw"})";
  auto from = [](const std::string& ip, const std::string& body) {
    return test::callApi("POST", "/api/login", body, {{"X-Real-IP", ip}});
  };
  for (int i = 0; i < 9; ++i) EXPECT_EQ(from("192.0.2.1", wrong).status, 401) << i;
  EXPECT_EQ(from("192.0.2.1", right).status, 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(from("192.0.2.1", wrong).status, 401) << i;
  size_t hashed = 0;
  setPasswordHasherForTest([&](const std::string& pw, const std::string& salt) {
    ++hashed;
    return sha512Crypt(pw, salt);
  });
  for (const std::string& body : {wrong, right, std::string("not json")}) {
    const auto refused = from("192.0.2.1", body);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "{\"error\":\"too many failed sign-ins, try again later\"}\n");
    const int retry = std::atoi(refused.header("Retry-After").c_str());
    EXPECT_GT(retry, 240);
    EXPECT_LE(retry, 300);
    EXPECT_FALSE(refused.hasHeader("Set-Cookie"));
  }
  EXPECT_EQ(hashed, 0u);
  EXPECT_EQ(from("192.0.2.2", right).status, 200);
  EXPECT_EQ(login(right).status, 200);  // the proxy itself, without the header
  setPasswordHasherForTest({});
}

// The cookie's value is compared as the header holds it: a quoted token, or
// one with more after a NUL (the library's accessor would end it there), is
// not the token.
TEST_F(LoginTest, SessionCookieIsComparedRaw) {
  const std::string cookie = test::sessionCookie();
  const std::string token = cookie.substr(cookie.find('=') + 1);
  struct Case {
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"zyt_session=" + token, 200},
      {"a=1; zyt_session=" + token + "; b=2", 200},
      {"zyt_session=\"" + token + "\"", 401},
      {"zyt_session=" + token + std::string(1, '\0') + "junk", 401},
      {"zyt_session=" + token + "junk", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::callApi("GET", "/api/me", "", {{"Cookie", c.header}}).status, c.status)
        << c.header;
  }
}

}  // namespace
}  // namespace zyt::core
