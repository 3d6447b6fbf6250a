#include "core/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyt::core {
namespace {

// The end of a head is found the same way whether it arrives at once or a
// byte at a time, and what follows it is left for the next request.
TEST(HeadScanner, FindsTheEndAcrossReads) {
  struct Case {
    std::string in;
    HeadScanner::Result result;
    std::string head;  // when Whole
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {get + "GET /next", HeadScanner::Result::Whole, get},
      {"\r\n\r\n" + get, HeadScanner::Result::Whole, get},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScanner::Result::More, ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", HeadScanner::Result::More, ""},
      // A bare LF ends the scan where it stands: the head is judged at once.
      {"GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", HeadScanner::Result::Whole,
       "GET / HTTP/1.1\r\nHost: x\n"},
      {"\n" + get, HeadScanner::Result::Whole, "\n"},
      {"GET / HTTP/1.1\r\n" + std::string(kHeadMax, 'a'), HeadScanner::Result::TooLarge, ""},
      {"GET / HTTP/1.1\r\nX: " + std::string(kHeadMax, 'a') + "\r\n\r\n",
       HeadScanner::Result::TooLarge, ""},
  };
  for (const auto& c : cases) {
    for (const bool byteByByte : {false, true}) {
      HeadScanner s;
      HeadScanner::Result r = HeadScanner::Result::More;
      for (size_t n = byteByByte ? 1 : c.in.size(); n <= c.in.size(); ++n) {
        r = s.scan(std::string_view(c.in).substr(0, n));
        if (r != HeadScanner::Result::More) break;
      }
      EXPECT_EQ(r, c.result) << c.in.substr(0, 60) << " " << byteByByte;
      if (r == HeadScanner::Result::Whole) {
        EXPECT_EQ(c.in.substr(s.begin(), s.end() - s.begin()), c.head) << byteByByte;
      }
    }
  }
}

TEST(ParseHead, GivesTheFramingAndTheFieldsAsSent) {
  RequestHead h;
  parseHead("PUT /a?b HTTP/1.1\r\nHost: x\r\nContent-Length:  12 \r\nCookie: s=%61\r\n"
            "Expect: foo, 100-CONTINUE\r\nX-Empty:\r\n\r\n",
            h);
  EXPECT_EQ(h.refusal, 0);
  EXPECT_EQ(h.method, "PUT");
  EXPECT_EQ(h.target, "/a?b");
  EXPECT_EQ(h.version, "HTTP/1.1");
  EXPECT_EQ(h.body, RequestHead::Body::Length);
  EXPECT_EQ(h.length, 12u);
  EXPECT_TRUE(h.expectContinue);
  ASSERT_EQ(h.fields.size(), 5u);
  EXPECT_EQ(h.fields[1].name, "Content-Length");
  EXPECT_EQ(h.fields[1].value, "12");
  EXPECT_EQ(h.fields[2].value, "s=%61");
  EXPECT_EQ(h.fields[4].value, "");

  // The same object judges the next head afresh.
  parseHead("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", h);
  EXPECT_EQ(h.refusal, 0);
  EXPECT_EQ(h.body, RequestHead::Body::Chunked);
  EXPECT_FALSE(h.expectContinue);
  EXPECT_EQ(h.fields.size(), 2u);
}

}  // namespace
}  // namespace zyt::core
