// The event-log scanner against the generic JSON decoder: over a fixture of
// engine lines, hostile lines and every small damage to them, both must
// agree on which lines are alerts and on every field the dashboard shows.
#include "inspection/ops_dashboard_eve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "inspection/ops_dashboard.h"
#include "platform/json_value.h"
#include "support/json_text.h"
#include "support/temp_root.h"

namespace zyt::inspection {
namespace {

using namespace std::string_literals;

struct Picked {
  bool alert = false;
  json::Value timestamp, action, sid, srcIp, destIp;
  std::string signature, host;
  bool operator==(const Picked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Picked& p) {
  if (!p.alert) return os << "(not an alert)";
  const auto show = [](const json::Value& v) {
    return v.dump(-1, ' ', true, json::Value::error_handler_t::replace);
  };
  return os << "ts=" << show(p.timestamp) << " action=" << show(p.action) << " sid=" << show(p.sid)
            << " src=" << show(p.srcIp) << " dest=" << show(p.destIp)
            << " sig=" << show(p.signature) << " host=" << show(p.host);
}

// What the dashboard takes from a line decoded as a whole document.
Picked decoded(const std::string& line) {
  Picked p;
  const json::Value ev = json::Value::parse(line, nullptr, false);
  const auto at = [](const json::Value& o, const char* key) {
    return o.is_object() && o.contains(key) ? o.at(key) : json::Value();
  };
  const auto text = [](const json::Value& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (!ev.is_object() || !at(ev, "event_type").is_string() || at(ev, "event_type") != "alert") {
    return p;
  }
  p.alert = true;
  p.timestamp = at(ev, "timestamp");
  p.srcIp = at(ev, "src_ip");
  p.destIp = at(ev, "dest_ip");
  const json::Value alert = at(ev, "alert");
  p.action = at(alert, "action");
  p.sid = at(alert, "signature_id");
  p.signature = text(at(alert, "signature"));
  p.host = text(at(at(ev, "http"), "hostname"));
  if (p.host.empty()) p.host = text(p.destIp);
  return p;
}

Picked scanned(EveAlertScanner& s, const std::string& line) {
  Picked p;
  if (!s.scan(line)) return p;
  const auto value = [](std::string_view raw) {
    return raw.empty() ? json::Value() : json::Value::parse(raw, nullptr, false);
  };
  p.alert = true;
  p.timestamp = value(s.timestamp);
  p.srcIp = value(s.srcIp);
  p.destIp = value(s.destIp);
  p.action = value(s.action);
  p.sid = value(s.signatureId);
  p.signature = std::string(s.signature);
  p.host = std::string(s.host);
  return p;
}

// Close to what the engine writes: escapes, nested objects and arrays, keys
// the dashboard wants inside values it skips.
const std::string kEngineLine =
    R"({"timestamp":"2026-12-15T10:00:00.123456+0000","flow_id":1234567890123456,)"
    R"("in_iface":"eth1","event_type":"alert","src_ip":"10.0.0.5","src_port":51544,)"
    R"("dest_ip":"203.0.113.9","dest_port":80,"proto":"TCP","tx_id":0,"alert":{"action":)"
    R"("blocked","gid":1,"signature_id":2019401,"rev":3,"signature":"ET POLICY \"curl\" )"
    R"(UA \u00e9\ud83d\ude00","category":"Potential Corporate Privacy Violation","severity":2,)"
    R"("metadata":{"signature":["nested"],"created_at":["2014_09_04"]}},"http":{"hostname":)"
    R"("www.example.com","url":"\/index.html?a=1&b=\u0000","http_user_agent":"curl\/7.88",)"
    R"("status":200,"length":1.5e3},"app_proto":"http","payload_printable":"GET \/ )"
    R"(HTTP\/1.1\r\nHost: www.example.com\r\n\r\n","flow":{"pkts_toserver":3,"alerted":true},)"
    R"("extra":[[],{},[{"a":[null,true,false,-0.0e-0]}]]})";

struct Case {
  const char* what;
  std::string line;
  bool alert;
};

std::vector<Case> hostileLines() {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  return {
      {"an engine line", kEngineLine, true},
      {"keys in another order",
       R"({"alert":{"signature":"b","action":"allowed","signature_id":7},"dest_ip":"192.0.2.1",)"
       R"("event_type":"alert","timestamp":"t"})",
       true},
      {"whitespace everywhere",
       " \t{ \"event_type\" :\t\"alert\" , \"alert\" : { \"signature\" : \"w\" , \"action\" : "
       "\"allowed\" } , \"dest_ip\" : \"192.0.2.2\" }\r",
       true},
      {"escaped key and value", R"({"event\u005Ftype":"\u0061lert","dest_ip":"192.0.2.3"})", true},
      {"escaped quotes hide a key",
       R"({"event_type":"flow","note":"\",\"event_type\":\"alert\"","x":"\\"})", false},
      {"the same keys nested",
       R"({"event_type":"flow","alert":{"event_type":"alert"},"x":[{"event_type":"alert"}]})",
       false},
      {"a nested signature is not the alert's",
       R"({"event_type":"alert","alert":{"metadata":{"signature":"SURICATA STREAM"},)"
       R"("signature":"kept"},"x":{"http":{"hostname":"no.example"}}})",
       true},
      {"a later event_type wins", R"({"event_type":"alert","event_type":"flow"})", false},
      {"a later alert object wins",
       R"({"event_type":"flow","alert":{"signature":"a","action":"x"},"event_type":"alert",)"
       R"("alert":{"signature":"b"}})",
       true},
      {"a later http object wins",
       R"({"event_type":"alert","http":{"hostname":"a.example"},"dest_ip":"192.0.2.4",)"
       R"("http":{"x":1}})",
       true},
      {"an empty hostname falls back to dest_ip",
       R"({"event_type":"alert","http":{"hostname":""},"dest_ip":"192.0.2.5"})", true},
      {"no host that is text", R"({"event_type":"alert","http":{"hostname":7},"dest_ip":17})",
       true},
      {"alert not an object", R"({"event_type":"alert","alert":"SURICATA STREAM"})", true},
      {"values of every kind",
       R"({"event_type":"alert","timestamp":{"a":[1]},"src_ip":null,"dest_ip":[],)"
       R"("alert":{"action":false,"signature_id":2.50,"signature":null}})",
       true},
      {"event_type a list", R"({"event_type":["alert"]})", false},
      {"event_type in capitals", R"({"event_type":"Alert"})", false},
      {"event_type with a space", R"({"event_type":"alert "})", false},
      {"escapes in the signature",
       R"({"event_type":"alert","alert":{"signature":"SURICATA\u0020STREAM\/x \\ \"q\" \b\f\n\r\t"}})",
       true},
      {"a surrogate pair", R"({"event_type":"alert","http":{"hostname":"\ud83d\uDE00.example"}})",
       true},
      {"a lone high surrogate", R"({"event_type":"alert","x":"\ud83d"})", false},
      {"a lone low surrogate", R"({"event_type":"alert","x":"\ude00"})", false},
      {"a high surrogate before a letter", R"({"event_type":"alert","x":"\ud83d\u0041"})", false},
      {"an escaped NUL", R"({"event_type":"alert","http":{"hostname":"\u0000"}})", true},
      {"raw UTF-8", "{\"event_type\":\"alert\",\"alert\":{\"signature\":\"\xc3\xa9\xe4\xb8\xad"
                    "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"}}",
       true},
      {"an overlong form", "{\"event_type\":\"alert\",\"x\":\"\xc0\x80\"}", false},
      {"an overlong three-byte form", "{\"event_type\":\"alert\",\"x\":\"\xe0\x9f\xbf\"}", false},
      {"an overlong four-byte form", "{\"event_type\":\"alert\",\"x\":\"\xf0\x8f\xbf\xbf\"}", false},
      {"the last code point before the surrogates", "{\"event_type\":\"alert\",\"x\":\"\xed\x9f\xbf\"}",
       true},
      {"a surrogate in UTF-8", "{\"event_type\":\"alert\",\"x\":\"\xed\xa0\x80\"}", false},
      {"beyond U+10FFFF", "{\"event_type\":\"alert\",\"x\":\"\xf4\x90\x80\x80\"}", false},
      {"a cut sequence", "{\"event_type\":\"alert\",\"x\":\"\xe4\xb8\"}", false},
      {"a stray continuation byte", "{\"event_type\":\"alert\",\"x\":\"\x80\"}", false},
      {"a raw tab in a string", "{\"event_type\":\"alert\",\"x\":\"a\tb\"}", false},
      {"a raw DEL in a string", "{\"event_type\":\"alert\",\"x\":\"a\x7f\"}", true},
      {"a number that overflows", R"({"event_type":"alert","n":1e400})", false},
      {"a negative one", R"({"event_type":"alert","n":-1E+400})", false},
      {"one that underflows", R"({"event_type":"alert","n":1.5e-400})", true},
      {"400 digits", R"({"event_type":"alert","n":)" + std::string(400, '9') + "}", false},
      {"300 digits", R"({"event_type":"alert","n":)" + std::string(300, '9') + "}", true},
      {"integers past 64 bits",
       R"({"event_type":"alert","alert":{"signature_id":18446744073709551616},"n":-9223372036854775809})",
       true},
      {"a leading zero", R"({"event_type":"alert","n":01})", false},
      {"a bare point", R"({"event_type":"alert","n":1.})", false},
      {"no integer part", R"({"event_type":"alert","n":.5})", false},
      {"a plus sign", R"({"event_type":"alert","n":+1})", false},
      {"an empty exponent", R"({"event_type":"alert","n":1e})", false},
      {"text after the object", R"({"event_type":"alert"} x)", false},
      {"a second object", R"({"event_type":"alert"}{})", false},
      {"a NUL after the object", "{\"event_type\":\"alert\"}\0{garbage"s, true},
      {"a NUL after a number", "{\"event_type\":\"alert\",\"n\":12\0}"s, false},
      {"a NUL in a string", "{\"event_type\":\"alert\",\"x\":\"a\0b\"}"s, false},
      {"a NUL first", "\0{\"event_type\":\"alert\"}"s, false},
      {"a byte order mark", "\xef\xbb\xbf{\"event_type\":\"alert\"}", true},
      {"half a byte order mark", "\xef\xbb{\"event_type\":\"alert\"}", false},
      {"a mark after a blank", " \xef\xbb\xbf{\"event_type\":\"alert\"}", false},
      {"a list", R"(["event_type","alert"])", false},
      {"a string", R"("alert")", false},
      {"an empty line", "", false},
      {"an empty object", "{}", false},
      {"a comment", R"({"event_type":"alert"/**/})", false},
      {"an unknown escape", R"({"event_type":"alert","x":"\x41"})", false},
      {"a bad hex digit", R"({"event_type":"alert","x":"\u12G4"})", false},
      {"a capital U escape", R"({"event_type":"alert","x":"\U0041"})", false},
      {"a cut literal", R"({"event_type":"alert","x":tru})", false},
      {"a capital literal", R"({"event_type":"alert","x":True})", false},
      {"deep nesting", R"({"event_type":"alert","x":)" + deep + "}", true},
      {"unclosed", R"({"event_type":"alert")", false},
      {"a trailing comma", R"({"event_type":"alert",})", false},
      {"no comma", R"({"event_type":"alert" "x":1})", false},
      {"a number for a key", R"({"event_type":"alert",1:2})", false},
      {"a trailing comma in a list", R"({"event_type":"alert","x":[1,]})", false},
      {"no comma in a list", R"({"event_type":"alert","x":[1 2]})", false},
      {"an empty key", R"({"":1,"event_type":"alert"})", true},
      {"a key spelt with an escaped slash", R"({"event_type":"alert","dest\/ip":"x"})", true},
  };
}

// Each line cut at every length, each byte dropped, and each byte replaced
// by one that matters to the grammar.
std::vector<std::string> damaged(const std::string& line) {
  std::vector<std::string> out;
  static const std::string kBytes = "\"\\\0 },]u0e\x80\xc3\xed"s;
  for (size_t i = 0; i < line.size(); ++i) {
    out.push_back(line.substr(0, i));
    out.push_back(line.substr(0, i) + line.substr(i + 1));
    for (const char b : kBytes) {
      if (line[i] == b) continue;
      std::string s = line;
      s[i] = b;
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<std::string> everyLine() {
  std::vector<std::string> lines;
  for (const Case& c : hostileLines()) {
    lines.push_back(c.line);
    if (c.line.size() < 2000) {
      for (std::string& d : damaged(c.line)) lines.push_back(std::move(d));
    }
  }
  return lines;
}

TEST(EveAlertScanner, HostileLinesReadAsTheDecoderReadsThem) {
  EveAlertScanner s;
  for (const Case& c : hostileLines()) {
    const Picked want = decoded(c.line);
    EXPECT_EQ(want.alert, c.alert) << c.what;  // the fixture means what it says
    EXPECT_EQ(scanned(s, c.line), want) << c.what;
    if (want.alert) {
      EXPECT_TRUE(mayBeEveAlert(c.line)) << c.what;
    }
  }
}

TEST(EveAlertScanner, DamagedLinesReadAsTheDecoderReadsThem) {
  EveAlertScanner s;
  size_t alerts = 0, checked = 0;
  for (const std::string& line : everyLine()) {
    const Picked want = decoded(line);
    ASSERT_EQ(scanned(s, line), want) << json::Value(line).dump(-1, ' ', true, json::Value::error_handler_t::replace);
    if (want.alert) {
      ASSERT_TRUE(mayBeEveAlert(line)) << line;
      ++alerts;
    }
    ++checked;
  }
  // Damage must leave enough valid alerts for the comparison to mean much.
  EXPECT_GT(alerts, checked / 20);
}

// The whole reader, skipping included, against decoding every line.
TEST(EveAlertScanner, ReaderAgreesWithDecodingEveryLine) {
  test::TempRoot root;
  const std::vector<std::string> lines = everyLine();
  std::string file;
  json::Value recent = json::Value::array();
  std::map<std::string, int64_t> hosts;
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos) continue;
    file += line + "\n";
    const Picked p = decoded(line);
    if (!p.alert || p.signature.find("SURICATA STREAM") != std::string::npos ||
        p.signature.find("Applayer") != std::string::npos) {
      continue;
    }
    json::Value row = json::Value::object();
    row["timestamp"] = p.timestamp;
    row["action"] = p.action;
    row["signature"] = p.signature;
    row["sid"] = p.sid;
    row["src_ip"] = p.srcIp;
    row["dest_ip"] = p.destIp;
    recent.insert(recent.begin(), std::move(row));
    if (!p.host.empty()) ++hosts[p.host];
  }
  root.write(kEveJsonLog, file);

  const EveAlertSummary all = readEveAlerts(recent.size() + 5, hosts.size() + 5);
  EXPECT_EQ(all.recent, recent);
  std::map<std::string, int64_t> got;
  for (const auto& row : all.top) got[row["host"].get<std::string>()] = row["count"].get<int64_t>();
  EXPECT_EQ(got, hosts);

  // Limits keep the newest rows and the busiest hosts.
  const EveAlertSummary few = readEveAlerts(3, 2);
  ASSERT_EQ(few.recent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(few.recent[i], recent[i]) << i;
  std::vector<int64_t> counts;
  for (const auto& [host, n] : hosts) counts.push_back(n);
  std::sort(counts.rbegin(), counts.rend());
  ASSERT_EQ(few.top.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(few.top[i]["count"], counts[i]);
    EXPECT_EQ(hosts[few.top[i]["host"].get<std::string>()], counts[i]);
  }
}

TEST(EveAlertScanner, LinesAcrossReadsAndTheLengthLimit) {
  test::TempRoot root;
  const auto line = [](const std::string& sig, size_t size) {
    const std::string head = R"({"event_type":"alert","alert":{"signature":")" + sig + R"("},"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  constexpr size_t kMax = size_t{8} << 20;
  // Spanning several reads, exactly at the limit, a short one, then one
  // byte over the limit: reading stops there.
  root.write(kEveJsonLog, line("long", 3 << 20) + "\n" + line("at limit", kMax) + "\n" +
                              line("short", 100) + "\n" + line("over", kMax + 1) + "\n" +
                              line("never", 100) + "\n");
  json::Value recent = readRecentAlerts(20);
  ASSERT_EQ(recent.size(), 3u) << recent.dump().substr(0, 300);
  EXPECT_EQ(recent[0]["signature"], "short");
  EXPECT_EQ(recent[1]["signature"], "at limit");
  EXPECT_EQ(recent[2]["signature"], "long");

  // The last line counts without its newline, and a line longer than the
  // limit stops reading even when the file ends in it.
  root.write(kEveJsonLog, line("first", 100) + "\n" + line("last", 100));
  recent = readRecentAlerts(20);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["signature"], "last");
  root.write(kEveJsonLog, line("first", 100) + "\n" + line("huge", kMax + 1));
  EXPECT_EQ(readRecentAlerts(20).size(), 1u);
}

}  // namespace
}  // namespace zyt::inspection
