// The RTSP server's text side: the request-line and header parsers, the
// Date line, the Content-Base URL, and the framing of a connection's byte
// stream into requests and interleaved frames.
//
// Every parser works on a request of `length` bytes that need not end with
// a zero byte, and never reads outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv::rtsp {

// Bytes of one request (head and body) a connection may send.
constexpr size_t kRtspReqBuf = 2048;
// Each parsed part holds at most 99 characters and a zero byte.
constexpr size_t kRtspPart = 100;
// Interleaved frames up to this length are handed over; longer ones are
// skipped by their length.
constexpr size_t kRtspMaxInterleaved = 1500;

// The request line and CSeq: method, the URL's last path segment (suffix)
// and the one before it (pre-suffix), the CSeq value. 1 parsed, 0 not.
int rtsp_parse_request(const char* text, size_t length, char* method, char* pre_suffix, char* suffix, char* cseq);

// Streaming modes a SETUP may ask for.
enum : uint32_t { RTSP_MODE_UDP = 0, RTSP_MODE_TCP = 1, RTSP_MODE_RAW = 2 };
// The Transport header: mode, the RAW/MP2T transport word (mode 2), the
// client's RTP and RTCP ports (0 when not given). Only the first of several
// comma-separated transports is read. False when the request has no
// Transport header.
bool rtsp_parse_transport(const char* text, size_t length, uint32_t* mode, char* transport, uint16_t* rtp_port,
                          uint16_t* rtcp_port);
// "Range: npt = start - end": 1 found (end then 0, a negative start 0), 0 not.
int rtsp_parse_range(const char* text, size_t length, float* start, float* end);
// "Scale: value": 1 found, 0 not (scale 1.0).
int rtsp_parse_scale(const char* text, size_t length, float* scale);
// The channel a URL part names (its leading decimal number; 0 when none).
// Its console line ("xxx ch = %d xxx") is the caller's, through the
// connection's voice.
int rtsp_url_channel(const char* text);
// "Date: Tue, Mar 05 2024 10:00:00 GMT\r\n" of the system time now.
std::string rtsp_date_header();
// "rtsp://<own_addr>:<port>[/<pre_suffix>][/<suffix>]", the two parts of
// the request's URL percent-encoded where they hold bytes a URL may not
// (control bytes, spaces, bytes 0x80 and above).
std::string rtsp_content_base(const char* own_addr, uint16_t port, const char* pre_suffix, const char* suffix);

// ---- a connection's input ----
// Requests are collected up to their blank line (and a body of their
// Content-Length); '$' frames are taken by their length. Whatever a read
// brings, nothing is lost and nothing is read twice.
struct rtsp_input_t {
  std::string buf;    // bytes not yet taken
  uint32_t skip = 0;  // bytes of an over-long interleaved frame still to pass over
};
enum rtsp_in_kind { RTSP_IN_NONE = 0, RTSP_IN_REQUEST, RTSP_IN_INTERLEAVED, RTSP_IN_TOO_LONG };
struct rtsp_in_item {
  rtsp_in_kind kind = RTSP_IN_NONE;
  uint8_t channel = 0;  // interleaved frames
  std::string data;     // the request text, or the frame's payload
};
void rtsp_input_feed(rtsp_input_t* in, const char* data, size_t len);
// The next whole item, RTSP_IN_NONE when more bytes are needed, or
// RTSP_IN_TOO_LONG when a request exceeds kRtspReqBuf (the stream cannot be
// followed any further).
rtsp_in_item rtsp_input_next(rtsp_input_t* in);
void rtsp_input_reset(rtsp_input_t* in);

}  // namespace kiv::rtsp
