// Benchmark (run by hand, not a test) of the viewer's XML library.
//
//   kiv_bench_xml [--mb SIZE] [--records N] [--rounds R] [--dir HOSTDIR]
//
// 1. Load: a UTF-8 document of SIZE MB (default 20) holding N records
//    (default 100,000) under one root, each a Record element whose text mixes
//    ASCII and Chinese, is loaded with XmlDocument::Load (read, encoding
//    detection, UTF-8 to UTF-16 conversion, parse). Against it, in the same
//    run: a plain read of the same file plus its UTF-8 to UTF-16 conversion
//    in one pass. Target: the load takes at most 3 times as long.
// 2. Edit: in the loaded document, the record in the middle is removed and a
//    new one added in its place (RemoveElement, AddElement), against parsing
//    the same text again. Target: at most a tenth of the parse.
// 3. The same edit for a record in the settings dialog's layout (a Record
//    with its eight child elements, added one by one as the dialog does), in
//    a document of the same size in that layout.
//
// Every figure is this thread's CPU time. In each of R rounds (default 5)
// the read and conversion, the load, the edit and the parse run once, and
// the round gives its own ratios (load / read + convert, edit / parse); the
// minimum, median and maximum of those, the goals judged on the medians.
// The two sides of each pair take turns at going first, round by round,
// after a warm-up round of both that is not counted (the first touch of the
// file, of the allocator's memory and of the code falls on neither side).
// HOSTDIR (default /tmp) should be on the disk to measure; the file is read
// from the page cache after the warm-up either way, for both sides.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/bench_stats.h"
#include "util/code_page.h"
#include "xml/xml_document.h"
#include "xml/xml_encoding.h"

namespace {

using kiv::viewer::XmlDocument;
// Milliseconds of this thread's CPU time since `t0` (of thread_cpu_ns).
double Ms(int64_t t0) { return double(kiv::bench::thread_cpu_ns() - t0) / 1e6; }
int64_t Now() { return kiv::bench::thread_cpu_ns(); }

struct Options {
  double mb = 20;
  int records = 100000;
  int rounds = 5;
  std::string dir = "/tmp";
};

// One record's text: about `size` bytes of UTF-8, ASCII and Chinese mixed.
std::string RecordText(int i, size_t size) {
  static const char* const kWords[] = {"camera", "\xE5\xBD\x95\xE5\x83\x8F\xE6\x9C\xBA", "gate", "north",
                                       "\xE5\x89\x8D\xE9\x97\xA8", "yard", "channel", "\xE5\xBA\x97"};
  std::string s = "site " + std::to_string(i) + " 10.0." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + ":8888";
  for (unsigned k = unsigned(i); s.size() < size; k = k * 1103515245u + 12345u) {
    s += ' ';
    s += kWords[(k >> 16) % 8];
  }
  return s;
}

// The flat layout: "<Base>", then N "<Record>text</Record>" lines.
std::string FlatDocument(const Options& o) {
  const size_t total = size_t(o.mb * 1024 * 1024);
  const size_t per = total / size_t(o.records);
  const size_t markup = std::strlen("<Record></Record>\r\n");
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Base>\r\n";
  doc.reserve(total + 4096);
  for (int i = 0; i < o.records; ++i) {
    doc += "<Record>";
    doc += RecordText(i, per > markup ? per - markup : 1);
    doc += "</Record>\r\n";
  }
  doc += "</Base>\r\n";
  return doc;
}

// The settings dialog's layout: a Record with eight children per record.
std::string DialogDocument(const Options& o) {
  const size_t total = size_t(o.mb * 1024 * 1024);
  const size_t per = total / size_t(o.records);
  std::string doc = "<Quenda>\r\n";
  doc.reserve(total + 4096);
  for (int i = 0; i < o.records; ++i) {
    std::string server = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    std::string fixed = "<Record>\r\n<Ip+Port>" + server + ":8888</Ip+Port>\r\n<UserName>admin</UserName>\r\n"
                        "<Password>c2VjcmV0</Password>\r\n<Server>" + server + "</Server>\r\n<Port>8888</Port>\r\n"
                        "<ChannelCount>8</ChannelCount>\r\n<DefaultChannel>1</DefaultChannel>\r\n</Record>\r\n";
    size_t name_markup = std::strlen("<Name></Name>\r\n");
    size_t room = per > fixed.size() + name_markup ? per - fixed.size() - name_markup : 1;
    doc += fixed.substr(0, 10);
    doc += "<Name>" + RecordText(i, room) + "</Name>\r\n";
    doc += fixed.substr(10);
  }
  doc += "</Quenda>\r\n";
  return doc;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A plain read of the whole file and its conversion to UTF-16, one pass
// into a buffer of one unit per byte; neither buffer is cleared first. The
// conversion is the library's own, or the phone's (iconv) for comparison.
size_t ReadAndConvert(const std::string& path, bool through_phone = false) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, 0, SEEK_SET);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size_t(size)]);
  size_t done = 0;
  while (done < size_t(size)) {
    ssize_t r = ::read(fd, bytes.get() + done, size_t(size) - done);
    if (r <= 0) break;
    done += size_t(r);
  }
  ::close(fd);
  std::unique_ptr<char16_t[]> text(new char16_t[done]);
  if (through_phone) {
    auto r = kiv::viewer::ConvertToUtf16(kiv::viewer::CP_UTF8, reinterpret_cast<const char*>(bytes.get()), done,
                                         text.get(), done);
    return r.ok ? r.count : 0;
  }
  return size_t(kiv::viewer::XmlUtf8ToUtf16(bytes.get(), done, text.get(), done));
}

// Walks to the record in the middle of the root's children.
bool FindMiddle(XmlDocument& doc, int records) {
  if (!doc.FindElement()) return false;
  if (!doc.IntoElement()) return false;
  for (int i = 0; i <= records / 2; ++i) {
    if (!doc.FindElement(u"Record")) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") {
      o.mb = std::atof(argv[i + 1]);
    } else if (a == "--records") {
      o.records = std::atoi(argv[i + 1]);
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--dir") {
      o.dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: kiv_bench_xml [--mb SIZE] [--records N] [--rounds R] [--dir HOSTDIR]\n");
      return 2;
    }
  }
  if (o.records < 2 || o.mb <= 0) return 2;
  const std::string path = o.dir + "/kiv_bench_xml." + std::to_string(::getpid()) + ".xml";

  // 1. Load against read + conversion.
  const std::string flat = FlatDocument(o);
  if (!WriteFile(path, flat)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  kiv::bench::Pairs load, edit;  // load / read + convert, edit / parse
  std::vector<double> phone;
  size_t units = 0;
  // Round -1 warms up; the rounds counted alternate which side goes first.
  for (int r = -1; r < o.rounds; ++r) {
    const bool counted = r >= 0, ours_first = r % 2 == 0;
    double plain = 0, loaded = 0;
    auto t0 = Now();
    auto read_convert = [&] {
      t0 = Now();
      units = ReadAndConvert(path);
      plain = Ms(t0);
    };
    XmlDocument doc;
    bool ok = true;
    auto load_doc = [&] {
      t0 = Now();
      ok = doc.Load(path);
      loaded = Ms(t0);
    };
    if (ours_first) {
      load_doc();
      read_convert();
    } else {
      read_convert();
      load_doc();
    }
    if (!ok || doc.GetDoc().size() != units) {
      std::fprintf(stderr, "load failed: %s\n", kiv::viewer::XmlUtf16ToUtf8(doc.GetResult()).c_str());
      ::unlink(path.c_str());
      return 1;
    }
    t0 = Now();
    if (ReadAndConvert(path, true) != units) {
      std::fprintf(stderr, "the phone's conversion differs\n");
      return 1;
    }
    if (counted) {
      phone.push_back(Ms(t0));
      load.add(loaded, plain);
    }

    // 2. Remove the middle record and add one in its place, against a parse
    // (of the text before the edit when the parse goes first, after it
    // otherwise: the same length but for a few units).
    double edit_ms = 0, parse_ms = 0;
    auto parse = [&] {
      t0 = Now();
      ok = doc.Parse();
      parse_ms = Ms(t0);
      return ok;
    };
    if (!ours_first && !parse()) return 1;
    if (!FindMiddle(doc, o.records)) return 1;
    const std::u16string text = doc.GetData(doc.GetMainPosition());
    t0 = Now();
    bool edited = doc.RemoveElement() && doc.AddElement(u"Record", text);
    edit_ms = Ms(t0);
    if (!edited) return 1;
    if (ours_first && !parse()) return 1;
    if (counted) edit.add(edit_ms, parse_ms);
  }
  std::printf("document: %.1f MB UTF-8, %d records, %zu UTF-16 units, %d rounds after a warm-up, each pair's "
              "order alternating, CPU time of this thread\n",
              double(flat.size()) / (1024 * 1024), o.records, units, o.rounds);
  kiv::bench::verdict("  ", "load", "read + UTF-8 to UTF-16 in one pass", load, 3.0, "ms");
  const kiv::bench::Stats ph = kiv::bench::stats(phone);
  std::printf("  (read + the phone's iconv: min %.1f  median %.1f  max %.1f ms)\n", ph.min, ph.median, ph.max);
  kiv::bench::verdict("  ", "remove + add one record", "parse the whole text again", edit, 0.1, "ms");

  // 3. The settings dialog's layout.
  const std::string dialog = DialogDocument(o);
  if (!WriteFile(path, dialog)) return 1;
  kiv::bench::Pairs dialog_edit;  // edit / parse
  std::vector<double> dialog_load;
  for (int r = -1; r < o.rounds; ++r) {  // as above: a warm-up, then alternating
    const bool counted = r >= 0, ours_first = r % 2 == 0;
    XmlDocument doc;
    auto t0 = Now();
    if (!doc.Load(path)) return 1;
    if (counted) dialog_load.push_back(Ms(t0));
    if (!FindMiddle(doc, o.records)) return 1;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
    while (doc.FindChildElement()) {
      fields.emplace_back(doc.GetTagName(doc.GetChildPosition()), doc.GetChildData());
    }
    double parse_ms = 0;
    auto parse = [&] {
      t0 = Now();
      const bool ok = doc.Parse();
      parse_ms = Ms(t0);
      return ok;
    };
    if (!ours_first && !(parse() && FindMiddle(doc, o.records))) return 1;
    t0 = Now();
    bool edited = doc.RemoveElement() && doc.AddElement(u"Record");
    for (const auto& [name, data] : fields) edited = edited && doc.AddElement(name, data, 0x4000);
    const double edit_ms = Ms(t0);
    if (!edited) return 1;
    if (ours_first && !parse()) return 1;
    if (counted) dialog_edit.add(edit_ms, parse_ms);
  }
  ::unlink(path.c_str());
  std::printf("dialog layout: %.1f MB, %d records of 9 elements\n", double(dialog.size()) / (1024 * 1024),
              o.records);
  const kiv::bench::Stats dl = kiv::bench::stats(dialog_load);
  std::printf("  load: min %.1f  median %.1f  max %.1f ms\n", dl.min, dl.median, dl.max);
  kiv::bench::verdict("  ", "remove + add one record (1 removal, 9 additions)", "parse the whole text again",
                      dialog_edit, 0.1, "ms");
  return 0;
}
