#include "net/rtsp_communi/rtsp/rtsp_parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/clock.h"

namespace kiv::rtsp {

namespace {

// Copies [b, e) into a part; false when it does not fit.
bool copy_part(const char* text, size_t b, size_t e, char* out) {
  if (e < b || e - b >= kRtspPart) return false;
  std::memcpy(out, text + b, e - b);
  out[e - b] = '\0';
  return true;
}

bool lower_is(char c, char want) { return std::tolower(static_cast<unsigned char>(c)) == want; }

// The first occurrence of `needle` in text[from, limit), or npos.
size_t find_in(const char* text, size_t from, size_t limit, std::string_view needle) {
  if (limit < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= limit; ++i)
    if (std::memcmp(text + i, needle.data(), needle.size()) == 0) return i;
  return std::string_view::npos;
}

// The header value after `name` up to the end of its line, at most `max`
// characters; false when the header is absent.
bool header_value(const char* text, size_t length, std::string_view name, char* out, size_t max) {
  const size_t at = find_in(text, 0, length, name);
  if (at == std::string_view::npos) return false;
  size_t i = at + name.size();
  size_t n = 0;
  while (i < length && text[i] != '\r' && text[i] != '\n' && n + 1 < max) out[n++] = text[i++];
  out[n] = '\0';
  return true;
}

// A decimal port 0-65535 at s; false when there is none or it is too large.
bool parse_port(const char* s, const char** end, uint16_t* port) {
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  unsigned long v = 0;
  const char* p = s;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + unsigned(*p - '0');
    if (v > 65535) return false;
    ++p;
  }
  *port = uint16_t(v);
  if (end) *end = p;
  return true;
}

}  // namespace

int rtsp_parse_request(const char* text, size_t length, char* method, char* pre_suffix, char* suffix, char* cseq) {
  method[0] = pre_suffix[0] = suffix[0] = cseq[0] = '\0';
  if (text == nullptr) return 0;
  // 1. The method, up to the first space or tab.
  size_t i = 0;
  while (i < length && text[i] != ' ' && text[i] != '\t') ++i;
  if (i >= length || !copy_part(text, 0, i, method)) return 0;
  // 2. A URL prefix "rtsp://host:port" or "rtsp:/", on the request line.
  size_t line_end = i;
  while (line_end < length && text[line_end] != '\r' && text[line_end] != '\n') ++line_end;
  size_t path = i;  // without a prefix: the space after the method
  for (size_t j = i + 1; j + 8 < length && j + 6 <= line_end; ++j) {
    if (lower_is(text[j], 'r') && lower_is(text[j + 1], 't') && lower_is(text[j + 2], 's') &&
        lower_is(text[j + 3], 'p') && text[j + 4] == ':' && text[j + 5] == '/') {
      if (text[j + 6] == '/') {
        size_t k = j + 7;
        while (k < length && text[k] != '/' && text[k] != ' ') ++k;
        path = k;
      } else {
        path = j + 5;
      }
      break;
    }
  }
  // 3. "RTSP/" after the path; the URL ends before the spaces in front of it.
  if (length < 5) return 0;
  size_t ver = std::string_view::npos;
  for (size_t j = path + 1; j < length - 5; ++j) {
    if (std::memcmp(text + j, "RTSP/", 5) == 0) {
      ver = j;
      break;
    }
  }
  if (ver == std::string_view::npos) return 0;
  size_t e = ver;
  while (e > path && text[e - 1] == ' ') --e;
  size_t k = e;
  while (k > path && text[k - 1] != '/' && text[k - 1] != ' ') --k;
  if (!copy_part(text, k, e, suffix)) return 0;
  if (k > path) {
    const size_t m = k - 1;  // the separator before the suffix
    size_t b = m;
    while (b > path && text[b - 1] != '/' && text[b - 1] != ' ') --b;
    if (!copy_part(text, b, m, pre_suffix)) return 0;
  }
  // 4. "CSeq:" from 7 characters after the URL's last character.
  const size_t from = (e == 0 ? 0 : e - 1) + 7;
  size_t c = std::string_view::npos;
  for (size_t j = from; j + 5 < length; ++j) {
    if (std::memcmp(text + j, "CSeq:", 5) == 0) {
      c = j;
      break;
    }
  }
  if (c == std::string_view::npos) return 0;
  size_t v = c + 5;
  while (v < length && (text[v] == ' ' || text[v] == '\t')) ++v;
  size_t ve = v;
  while (ve < length && text[ve] != '\r' && text[ve] != '\n' && ve - v < kRtspPart - 1) ++ve;
  if (ve >= length || (text[ve] != '\r' && text[ve] != '\n')) return 0;
  return copy_part(text, v, ve, cseq) ? 1 : 0;
}

bool rtsp_parse_transport(const char* text, size_t length, uint32_t* mode, char* transport, uint16_t* rtp_port,
                          uint16_t* rtcp_port) {
  *mode = RTSP_MODE_UDP;
  transport[0] = '\0';
  *rtp_port = *rtcp_port = 0;
  char line[kRtspReqBuf + 1];
  if (!header_value(text, length, "Transport: ", line, sizeof line)) return false;
  if (char* comma = std::strchr(line, ',')) *comma = '\0';
  bool single_port = false;
  for (char* p = line; p && *p;) {
    char* semi = std::strchr(p, ';');
    if (semi) *semi = '\0';
    std::string_view param(p);
    if (param == "RTP/AVP/TCP") {
      *mode = RTSP_MODE_TCP;
    } else if (param == "RAW/RAW/UDP" || param == "MP2T/H2221/UDP") {
      *mode = RTSP_MODE_RAW;
      std::memcpy(transport, param.data(), param.size());
      transport[param.size()] = '\0';
    } else if (param.substr(0, 12) == "client_port=") {
      const char* end = nullptr;
      uint16_t a = 0, b = 0;
      if (parse_port(p + 12, &end, &a)) {
        if (*end == '-' && parse_port(end + 1, nullptr, &b)) {
          *rtp_port = a;
          *rtcp_port = b;
          single_port = false;
        } else {
          *rtp_port = a;
          single_port = true;
        }
      }
    }
    p = semi ? semi + 1 : nullptr;
  }
  if (single_port) *rtcp_port = *mode == RTSP_MODE_RAW ? 0 : uint16_t(*rtp_port + 1);
  return true;
}

int rtsp_parse_range(const char* text, size_t length, float* start, float* end) {
  *start = *end = 0;
  char line[kRtspPart];
  if (!header_value(text, length, "Range: ", line, sizeof line)) return 0;
  float s = 0, e = 0;
  const int n = std::sscanf(line, "npt = %f - %f", &s, &e);
  if (n < 1 || !(s == s)) return 0;
  *start = s < 0 ? 0 : s;
  *end = 0;  // the stream is live: it never ends at a given time
  return 1;
}

int rtsp_parse_scale(const char* text, size_t length, float* scale) {
  *scale = 1.0f;
  char line[kRtspPart];
  if (!header_value(text, length, "Scale: ", line, sizeof line)) return 0;
  float v = 1.0f;
  if (std::sscanf(line, " %f", &v) != 1 || !(v == v)) return 0;
  *scale = v;
  return 1;
}

int rtsp_url_channel(const char* text) {
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  return (errno != 0 || v < -1000000 || v > 1000000) ? 0 : int(v);
}

std::string rtsp_date_header() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = clk::now();
  tm g;
  gmtime_r(&t, &g);
  char buf[200];
  std::snprintf(buf, sizeof buf, "Date: %s, %s %02d %04d %02d:%02d:%02d GMT\r\n", kDays[g.tm_wday % 7],
                kMonths[g.tm_mon % 12], g.tm_mday, g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

namespace {

// A path segment as a URL carries it: the characters a segment (or its
// query) may hold stay as they are (an escape already there too), every
// other byte becomes %HH, so that no control byte, space or line break of
// the request reaches a header.
std::string url_segment(const char* s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@%/?";
  std::string out;
  for (; s != nullptr && *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (std::isalnum(c) && c < 0x80) {
      out += char(c);
    } else if (kKept.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string rtsp_content_base(const char* own_addr, uint16_t port, const char* pre_suffix, const char* suffix) {
  std::string base = "rtsp://";
  base += own_addr;
  base += ':';
  base += std::to_string(port);
  for (const char* part : {pre_suffix, suffix}) {
    if (part == nullptr || *part == '\0') continue;
    base += '/';
    base += url_segment(part);
  }
  return base;
}

// ---- input framing ----

void rtsp_input_reset(rtsp_input_t* in) {
  in->buf.clear();
  in->skip = 0;
}

void rtsp_input_feed(rtsp_input_t* in, const char* data, size_t len) {
  if (in->skip > 0) {
    const size_t n = std::min<size_t>(in->skip, len);
    in->skip -= uint32_t(n);
    data += n;
    len -= n;
  }
  in->buf.append(data, len);
}

namespace {

// Content-Length of a request head, 0 when absent; -1 when unreadable.
long content_length(std::string_view head) {
  static constexpr std::string_view kName = "content-length:";
  for (size_t i = 0; i + kName.size() <= head.size(); ++i) {
    if (i != 0 && head[i - 1] != '\n') continue;
    bool match = true;
    for (size_t k = 0; k < kName.size() && match; ++k) match = lower_is(head[i + k], kName[k]);
    if (!match) continue;
    size_t p = i + kName.size();
    while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) ++p;
    long v = 0;
    size_t digits = 0;
    while (p < head.size() && std::isdigit(static_cast<unsigned char>(head[p]))) {
      v = v * 10 + (head[p++] - '0');
      if (v > long(kRtspReqBuf) * 16) return -1;
      ++digits;
    }
    return digits ? v : -1;
  }
  return 0;
}

}  // namespace

rtsp_in_item rtsp_input_next(rtsp_input_t* in) {
  rtsp_in_item item;
  std::string& b = in->buf;
  for (;;) {
    // Empty lines between requests are passed over.
    size_t lead = 0;
    while (lead < b.size() && (b[lead] == '\r' || b[lead] == '\n')) ++lead;
    if (lead) b.erase(0, lead);
    if (b.empty() || b[0] != '$') break;
    if (b.size() < 4) return item;
    const uint8_t channel = uint8_t(b[1]);
    const size_t len = size_t(uint8_t(b[2])) << 8 | uint8_t(b[3]);
    if (len <= kRtspMaxInterleaved) {
      if (b.size() < 4 + len) return item;
      item.kind = RTSP_IN_INTERLEAVED;
      item.channel = channel;
      item.data.assign(b, 4, len);
      b.erase(0, 4 + len);
      return item;
    }
    // Too long to be of use: passed over by its length, whatever it holds.
    const size_t have = std::min(b.size() - 4, len);
    in->skip = uint32_t(len - have);
    b.erase(0, 4 + have);
  }
  if (b.empty()) return item;
  size_t head_end = b.find("\r\n\r\n");
  size_t sep = 4;
  const size_t lf = b.find("\n\n");
  if (lf != std::string::npos && (head_end == std::string::npos || lf < head_end)) {
    head_end = lf;
    sep = 2;
  }
  if (head_end == std::string::npos) {
    if (b.size() > kRtspReqBuf) item.kind = RTSP_IN_TOO_LONG;
    return item;
  }
  const size_t head = head_end + sep;
  const long body = content_length(std::string_view(b).substr(0, head));
  if (body < 0 || head + size_t(body) > kRtspReqBuf) {
    item.kind = RTSP_IN_TOO_LONG;
    return item;
  }
  if (b.size() < head + size_t(body)) return item;
  item.kind = RTSP_IN_REQUEST;
  item.data.assign(b, 0, head + size_t(body));
  b.erase(0, head + size_t(body));
  return item;
}

}  // namespace kiv::rtsp
