// The agent's pure pieces: filter escaping, the directory's answers, the
// names it accepts and its tolerant reading of the settings.
#include <gtest/gtest.h>

#include "identity-agent/ldap.h"
#include "identity-agent/settings.h"

namespace zyt::agent {
namespace {

TEST(LdapEscape, EscapesFilterCharactersInOnePass) {
  EXPECT_EQ(ldapEscape("a*)(uid=*"), "a\\2a\\29\\28uid=\\2a");
  EXPECT_EQ(ldapEscape("x\\2a"), "x\\5c2a");
  EXPECT_EQ(ldapEscape("Jörg O'Neil=cn,"), "Jörg O'Neil=cn,");
}

TEST(ParseLdif, GroupLinesFollowTheAttributeInAnyCase) {
  const auto a = parseLdif(
      "DN: uid=a,dc=x\r\n"
      "memberOf: cn=Sales Team,ou=Groups,dc=x\r\n"
      "MEMBEROF: CN=ops,dc=x\n"
      "memberOf: ou=Groups, cn=Staff\n"
      "memberOfX: cn=not,dc=x\n"
      "memberOf: cn=,dc=x\n"
      "memberOf: ou=a,cn=second,cn=third\n"
      "memberOf: cn=ops,dc=x\n",
      "memberOf");
  EXPECT_EQ(a.dn, "uid=a,dc=x");
  EXPECT_EQ(a.entries, 1);
  EXPECT_EQ(a.groups, (std::vector<std::string>{"Sales Team", "ops", "", "second", "ops"}));
  EXPECT_EQ(parseLdif("dn: uid=a,dc=x\ngroups: cn=g\n", "Groups").groups,
            std::vector<std::string>{"g"});
}

TEST(ParseLdif, UnfoldsLinesAndDecodesBase64) {
  // ldapsearch wraps at 76 columns and prints non-ASCII values in base64.
  const auto a = parseLdif(
      "dn: uid=someone-with-a-rather-long-name,ou=People,ou=Department of Exampl\n"
      " es,dc=zyt,dc=test\n"
      "memberOf:: Y249w4RyenRlLG91PUdyb3VwcyxkYz16eXQsZGM9dGVzdA==\n"
      "memberOf: cn=Very Long Group Name That Wraps Across The Column Limit Of Ldapse\n"
      " arch,dc=x\n"
      "\n",
      "memberOf");
  EXPECT_EQ(a.dn, "uid=someone-with-a-rather-long-name,ou=People,ou=Department of Examples,dc=zyt,dc=test");
  EXPECT_EQ(a.groups, (std::vector<std::string>{
                          "Ärzte", "Very Long Group Name That Wraps Across The Column Limit Of Ldapsearch"}));
  EXPECT_EQ(parseLdif("dn:: dWlkPcOkLGRjPXg=\n", "memberOf").dn, "uid=ä,dc=x");
}

TEST(ParseLdif, CountsEntriesAndKeepsTheFirstDN) {
  const auto two = parseLdif("dn: uid=a,dc=x\nmemberOf: cn=A\n\ndn: uid=b,dc=x\nmemberOf: cn=B\n",
                             "memberOf");
  EXPECT_EQ(two.entries, 2);
  EXPECT_EQ(two.dn, "uid=a,dc=x");
  const auto none = parseLdif("", "memberOf");
  EXPECT_EQ(none.entries, 0);
  EXPECT_EQ(none.dn, "");
}

TEST(AcceptableInput, UserNamesAndAttributes) {
  for (std::string_view ok : {"alice", "Ärzte Müller", "a*)(uid=*", "<script>"}) {
    EXPECT_TRUE(acceptableUserName(ok)) << ok;
  }
  EXPECT_TRUE(acceptableUserName(std::string(256, 'a')));
  const std::string refused[] = {std::string(257, 'a'), std::string("a\0b", 3), "a\nb", "a\tb",
                                 "a\x7f", "\xc2\x85", "\xff", "\xc3"};
  for (const auto& bad : refused) EXPECT_FALSE(acceptableUserName(bad)) << bad;

  for (std::string_view ok : {"memberOf", "department-Number", "memberOf;range-0", "a1;x;y"}) {
    EXPECT_TRUE(acceptableAttribute(ok)) << ok;
  }
  for (std::string_view bad : {"", "-Z", "1abc", "member Of", "memberOf;", "a;;b", "a=b", "memberOf,cn"}) {
    EXPECT_FALSE(acceptableAttribute(bad)) << bad;
  }
}

TEST(ParseConfig, ReadsTheSixKeysAndSkipsOnlyMistypedOnes) {
  const auto cfg = parseConfig(R"({"firewall":{"inspection":{"identity":{
      "enabled": true, "ldap_url": "ldap://h", "ldap_base_dn": 5,
      "ldap_bind_user": "cn=r", "ldap_bind_pass": null, "group_attr": "",
      "portal_url": "x"}}}})");
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.ldap_url, "ldap://h");
  EXPECT_EQ(cfg.ldap_base_dn, "");
  EXPECT_EQ(cfg.ldap_bind_user, "cn=r");
  EXPECT_EQ(cfg.ldap_bind_pass, "");
  EXPECT_EQ(cfg.group_attr, "memberOf");

  EXPECT_FALSE(parseConfig(R"({"firewall":{"inspection":{"identity":{"enabled":"true"}}}})").enabled);
  EXPECT_FALSE(parseConfig("{not json").enabled);
  EXPECT_FALSE(parseConfig(R"({"firewall":{"inspection":[]}})").enabled);
  EXPECT_EQ(parseConfig(R"({"firewall":{"inspection":{"identity":{"group_attr":"ou"}}}})").group_attr,
            "ou");
  // Only the way down to the settings is decoded: what zyt-api would refuse
  // elsewhere in the section does not stop sign-ins.
  EXPECT_TRUE(parseConfig(R"({"firewall":{"rules":5,"schedules":[{"created_at":"x"}],
      "inspection":{"qos":[],"identity":{"enabled":true}}}})")
                  .enabled);
  // Keys match as zyt-api's own reading of the file matches them.
  EXPECT_TRUE(parseConfig(R"({"firewall":{"inspection":{"identity":{"Enabled":true}}}})").enabled);
}

}  // namespace
}  // namespace zyt::agent
