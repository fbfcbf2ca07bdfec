/*
 * Checks the RTSP text parsers and the splitter that cuts a connection's byte stream into requests
 * and interleaved frames. The parsers get a complete request as pointer and length and fill the
 * caller's variables, mostly from tables of input and expected output. The splitter keeps its
 * state in an rtsp_input_t: bytes are fed in, then items are pulled until it reports RTSP_IN_NONE.
 * The tests share no state, so each can run alone.
 */
#include "net/rtsp_communi/rtsp/rtsp_parse.h"

#include <gtest/gtest.h>

#include <string>


using namespace kiv;
using namespace kiv::rtsp;

namespace {

struct Parsed {
  int ok = 0;
  // pre is the URL path before its last slash and suf what follows: "/3/trackID=0" gives "3" and
  // "trackID=0", while "/3" gives "" and "3".
  std::string method, pre, suf, cseq;
};

// The four buffers start uninitialised and are copied as C strings whatever the result, so the
// parser must leave each one terminated even when it returns 0.
Parsed parse(const std::string& text) {
  char m[kRtspPart], p[kRtspPart], s[kRtspPart], c[kRtspPart];
  Parsed r;
  r.ok = rtsp_parse_request(text.data(), text.size(), m, p, s, c);
  r.method = m;
  r.pre = p;
  r.suf = s;
  r.cseq = c;
  return r;
}

}  // namespace

TEST(RtspParse, RequestLines) {
  struct Case {
    const char* text;
    int ok;
    const char *method, *pre, *suf, *cseq;
  };
  const std::string long_seg(120, 'x');
  // The accepted rows also fix the tolerated forms: an upper-case scheme, a single slash after
  // "rtsp:", a tab before the CSeq value and bare LF line ends. A trailing slash moves the name:
  // "/2/" gives pre "2" and an empty suf.
  const Case cases[] = {
      {"OPTIONS rtsp://a:554/3 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, "OPTIONS", "", "3", "1"},
      {"OPTIONS rtsp://a:554/ RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, "OPTIONS", "", "", "2"},
      {"OPTIONS rtsp://a:554 RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, "OPTIONS", "", "", "2"},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", 1, "OPTIONS", "", "*", "3"},
      {"SETUP rtsp://192.168.0.111:554/3/trackID=0 RTSP/1.0\r\nCSeq: 4\r\n\r\n", 1, "SETUP", "3", "trackID=0", "4"},
      {"PLAY RTSP://A:554/5 RTSP/1.0\r\nCSeq:\t 77\r\nSession: 1\r\n\r\n", 1, "PLAY", "", "5", "77"},
      {"DESCRIBE rtsp:/7 RTSP/1.0\r\nCSeq: 5\n\n", 1, "DESCRIBE", "", "7", "5"},
      {"TEARDOWN rtsp://a:554/2/ RTSP/1.0\r\nCSeq: 9\r\n\r\n", 1, "TEARDOWN", "2", "", "9"},
      // No CSeq, no version, nothing after the method, a CSeq without its line end.
      {"OPTIONS rtsp://a:554/3 RTSP/1.0\r\n\r\n", 0, "OPTIONS", "", "3", ""},
      {"OPTIONS rtsp://a:554/3\r\nCSeq: 1\r\n\r\n", 0, "OPTIONS", "", "", ""},
      {"GARBAGE", 0, "", "", "", ""},
      {"OPTIONS rtsp://a:554/3 RTSP/1.0\r\nCSeq: 1", 0, "OPTIONS", "", "3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.ok, c.ok);
    // For a refused request only the return value is compared, not the strings in its row.
    if (c.ok) {
      EXPECT_EQ(p.method, c.method);
      EXPECT_EQ(p.pre, c.pre);
      EXPECT_EQ(p.suf, c.suf);
      EXPECT_EQ(p.cseq, c.cseq);
    }
  }
  // Parts longer than 99 characters are refused, never cut.
  EXPECT_EQ(parse("OPTIONS rtsp://a:554/" + long_seg + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);
  EXPECT_EQ(parse(long_seg + " rtsp://a:554/3 RTSP/1.0\r\nCSeq: 1\r\n\r\n").ok, 0);
  EXPECT_EQ(parse("OPTIONS rtsp://a:554/3 RTSP/1.0\r\nCSeq: " + long_seg + "\r\n\r\n").ok, 0);
  // The parser reads only the given length.
  const std::string whole = "OPTIONS rtsp://a:554/3 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // No result is checked here; each shortened copy, from empty up to "CSeq: " without its number,
  // only has to be parsed without a bad access.
  for (size_t n = 0; n < whole.size() - 4; ++n) {
    char m[kRtspPart], p[kRtspPart], s[kRtspPart], c[kRtspPart];
    std::string cut = whole.substr(0, n);
    rtsp_parse_request(cut.data(), cut.size(), m, p, s, c);
  }
}

TEST(RtspParse, Transport) {
  struct Case {
    const char* line;
    uint32_t mode;
    const char* word;
    uint16_t rtp, rtcp;
  };
  // A lone client_port gives RTCP the next port for RTP (6000 gives 6001) but 0 in raw mode. 99999
  // does not fit in 16 bits, and both ports then come back as 0. The word is filled only for raw
  // transports.
  const Case cases[] = {
      {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n", RTSP_MODE_TCP, "", 0, 0},
      {"Transport: RTP/AVP;unicast;client_port=6970-6971\r\n", RTSP_MODE_UDP, "", 6970, 6971},
      {"Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;mode=play\r\n", RTSP_MODE_UDP, "", 5000, 5001},
      {"Transport: RTP/AVP;unicast;client_port=6000\r\n", RTSP_MODE_UDP, "", 6000, 6001},
      {"Transport: RAW/RAW/UDP;unicast;client_port=7000\r\n", RTSP_MODE_RAW, "RAW/RAW/UDP", 7000, 0},
      {"Transport: MP2T/H2221/UDP;unicast;client_port=7002-7003\r\n", RTSP_MODE_RAW, "MP2T/H2221/UDP", 7002, 7003},
      // The first of several transports is taken.
      {"Transport: RTP/AVP;unicast;client_port=8000-8001,RTP/AVP/TCP;unicast;interleaved=0-1\r\n", RTSP_MODE_UDP,
       "", 8000, 8001},
      {"Transport: RTP/AVP;unicast;client_port=99999-3\r\n", RTSP_MODE_UDP, "", 0, 0},
      {"Session: 1\r\n", RTSP_MODE_UDP, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = std::string("SETUP rtsp://a/1/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n") + c.line + "\r\n";
    // No row expects port 1, so the port checks pass only if the parser writes both, even when it
    // finds no Transport line.
    uint32_t mode = 9;
    char word[kRtspReqBuf + 1];
    uint16_t rtp = 1, rtcp = 1;
    // The row's own text gives the expected result: a Transport line counts as found even when its
    // ports are unusable.
    EXPECT_EQ(rtsp_parse_transport(text.data(), text.size(), &mode, word, &rtp, &rtcp),
              std::string(c.line).rfind("Transport: ", 0) == 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_STREQ(word, c.word);
    EXPECT_EQ(rtp, c.rtp);
    EXPECT_EQ(rtcp, c.rtcp);
  }
}

TEST(RtspParse, RangeAndScale) {
  float a = 5, b = 5, s = 5;
  std::string t = "PLAY x RTSP/1.0\r\nRange: npt=10.5-20\r\nScale: -2\r\n\r\n";
  // Only the start is taken from "10.5-20"; the end comes back as 0.
  EXPECT_EQ(rtsp_parse_range(t.data(), t.size(), &a, &b), 1);
  EXPECT_FLOAT_EQ(a, 10.5f);
  EXPECT_FLOAT_EQ(b, 0.0f);
  EXPECT_EQ(rtsp_parse_scale(t.data(), t.size(), &s), 1);
  EXPECT_FLOAT_EQ(s, -2.0f);
  t = "PLAY x RTSP/1.0\r\nRange: npt = -3 -\r\n\r\n";
  EXPECT_EQ(rtsp_parse_range(t.data(), t.size(), &a, &b), 1);
  // A negative start becomes 0. As a held 10.5 before, this also shows that the call wrote it.
  EXPECT_FLOAT_EQ(a, 0.0f);
  // Without a Scale header the result is 0, yet s is set to normal speed, replacing the -2 left
  // from above.
  EXPECT_EQ(rtsp_parse_scale(t.data(), t.size(), &s), 0);
  EXPECT_FLOAT_EQ(s, 1.0f);
  t = "PLAY x RTSP/1.0\r\nRange: npt=now-\r\n\r\n";
  EXPECT_EQ(rtsp_parse_range(t.data(), t.size(), &a, &b), 0);
}

TEST(RtspParse, ChannelDateAndBase) {
  EXPECT_EQ(rtsp_url_channel("3"), 3);
  EXPECT_EQ(rtsp_url_channel("*"), 0);
  // A number too large to convert gives 0, the same as text that is no number.
  EXPECT_EQ(rtsp_url_channel("99999999999999999999"), 0);
  const std::string d = rtsp_date_header();
  EXPECT_EQ(d.rfind("Date: ", 0), 0u);
  EXPECT_NE(d.find(" GMT\r\n"), std::string::npos);
  // The port is written even when it is 554, and an empty part brings no slash of its own.
  EXPECT_EQ(rtsp_content_base("10.0.0.1", 554, "", "3"), "rtsp://10.0.0.1:554/3");
  EXPECT_EQ(rtsp_content_base("10.0.0.1", 8554, "3", "trackID=0"), "rtsp://10.0.0.1:8554/3/trackID=0");
  EXPECT_EQ(rtsp_content_base("10.0.0.1", 554, "", ""), "rtsp://10.0.0.1:554");
  // What a URL may not hold is percent-encoded; the rest (an escape
  // already there too) stays as the client sent it.
  EXPECT_EQ(rtsp_content_base("10.0.0.1", 554, "live", "1?x=%41&y=a:b@c"), "rtsp://10.0.0.1:554/live/1?x=%41&y=a:b@c");
  // CR and LF become %0D%0A, so text from a URL cannot start a new line. The byte 0xff must give
  // %FF, which needs it treated as unsigned.
  EXPECT_EQ(rtsp_content_base("10.0.0.1", 554, "\x1b[2J", "1\r\nX: y\b\x7f\xff \"<>"),
            "rtsp://10.0.0.1:554/%1B%5B2J/1%0D%0AX:%20y%08%7F%FF%20%22%3C%3E");
}

// The byte stream of a connection, cut at every possible place: the same
// requests and frames come out, in order.
TEST(RtspInput, RequestsAndFramesWhateverTheCuts) {
  // The literal is split because A to D are hex digits and would join the \x01 escape; the length
  // 8 is given because of the zero byte.
  const std::string rtcp("\x80\xc9\x00\x01" "ABCD", 8);
  std::string big(3000, 'z');
  std::string stream;
  stream += "OPTIONS rtsp://a/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  stream += std::string("$\x01\x00\x08", 4) + rtcp;
  // The length is big-endian: 0x0bb8 is 3000.
  stream += std::string("$\x00\x0b\xb8", 4) + big;  // 3000 bytes: passed over
  stream += "GET_PARAMETER rtsp://a/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nhello";
  // The blank line in front must be skipped, as the item is expected to start with PLAY.
  stream += "\r\nPLAY rtsp://a/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  // cut is the piece size: 1 splits the stream between all bytes, while larger sizes put several
  // items into one piece.
  for (size_t cut = 1; cut < stream.size(); cut += 7) {
    SCOPED_TRACE(cut);
    rtsp_input_t in;
    std::vector<rtsp_in_item> got;
    for (size_t at = 0; at < stream.size(); at += cut) {
      rtsp_input_feed(&in, stream.data() + at, std::min(cut, stream.size() - at));
      // One piece can complete several items, so they are drained before the next piece is fed.
      for (;;) {
        rtsp_in_item it = rtsp_input_next(&in);
        if (it.kind == RTSP_IN_NONE) break;
        ASSERT_NE(it.kind, RTSP_IN_TOO_LONG);
        got.push_back(it);
      }
    }
    // Five items went in; the 3000-byte frame yields none.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, RTSP_IN_REQUEST);
    EXPECT_EQ(got[0].data.rfind("OPTIONS", 0), 0u);
    EXPECT_EQ(got[1].kind, RTSP_IN_INTERLEAVED);
    EXPECT_EQ(got[1].channel, 1);
    EXPECT_EQ(got[1].data, rtcp);
    EXPECT_EQ(got[2].kind, RTSP_IN_REQUEST);
    EXPECT_NE(got[2].data.find("hello"), std::string::npos);
    EXPECT_EQ(got[3].data.rfind("PLAY", 0), 0u);
    // Nothing may stay behind, neither bytes of the skipped frame nor of the last request.
    EXPECT_TRUE(in.buf.empty());
  }
}

TEST(RtspInput, OverLongRequests) {
  rtsp_input_t in;
  const std::string head = "OPTIONS rtsp://a/1 RTSP/1.0\r\nCSeq: 1\r\nX: ";
  const std::string filler(kRtspReqBuf, 'a');
  rtsp_input_feed(&in, head.data(), head.size());
  EXPECT_EQ(rtsp_input_next(&in).kind, RTSP_IN_NONE);
  // Still no blank line ends the headers, and the filler alone is kRtspReqBuf long, so with the
  // head before it the request cannot fit.
  rtsp_input_feed(&in, filler.data(), filler.size());
  EXPECT_EQ(rtsp_input_next(&in).kind, RTSP_IN_TOO_LONG);
  // A body too long for the buffer is refused as soon as its length is read.
  rtsp_input_t in2;
  const std::string req = "SET_PARAMETER rtsp://a/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999\r\n\r\n";
  rtsp_input_feed(&in2, req.data(), req.size());
  EXPECT_EQ(rtsp_input_next(&in2).kind, RTSP_IN_TOO_LONG);
}
