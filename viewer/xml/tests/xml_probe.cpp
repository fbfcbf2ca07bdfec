// Test helper for the file tests written in Python: loads an XML file with
// the viewer's library, prints what it found as one JSON object, and saves
// the document again when asked.
//
//   xml_probe FILE [SAVE_AS]
//
// {"loaded": true, "well_formed": true, "flags": 4, "result": "...",
//  "text": "...", "root_data": "...", "saved": true, "save_result": "..."}
// Texts are UTF-16 written with \u escapes, so surrogates pass unchanged.
#include <cstdio>
#include <string>

#include "xml/xml_document.h"

namespace {

std::string Json(std::u16string_view text) {
  std::string out = "\"";
  for (char16_t u : text) {
    if (u == u'"' || u == u'\\') {
      out += '\\';
      out += char(u);
    } else if (u >= 0x20 && u < 0x7F) {
      out += char(u);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(u));
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using kiv::viewer::XmlDocument;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: xml_probe FILE [SAVE_AS]\n");
    return 2;
  }
  XmlDocument doc;
  bool well_formed = doc.Load(argv[1]);
  std::string out = "{\"loaded\": " + std::string(doc.PoolSize() > 0 ? "true" : "false");
  out += ", \"well_formed\": " + std::string(well_formed ? "true" : "false");
  out += ", \"flags\": " + std::to_string(doc.GetFlags());
  out += ", \"result\": " + Json(doc.GetResult());
  out += ", \"text\": " + Json(doc.GetDoc());
  out += ", \"root_data\": " + Json(doc.GetData(doc.GetRecord(0).first_child));
  if (argc == 3) {
    bool saved = doc.Save(argv[2]);
    out += ", \"saved\": " + std::string(saved ? "true" : "false");
    out += ", \"save_result\": " + Json(doc.GetResult());
  }
  out += "}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
