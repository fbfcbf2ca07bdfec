// kiv_mkimage: builds a firmware update image ("mbootpImage") for the
// recorder: sub-images back to back, then the 124-byte trailer with the
// model code, the version, the quick and the full check sums
// (protocol/fw_image.h).
//
//   kiv_mkimage OUT [options] TYPE=SOURCE...
//     TYPE=SOURCE        a sub-image of type 1 (kernel and root file system,
//                        "/dev/mtdblock0"), 2 ("/dev/mtdblock2", with the
//                        flash data block), 4 or 256; SOURCE is a file, or
//                        "random:SIZE[:SEED]" for SIZE bytes of test data
//     --version N        image version (default 1601, firmware 6.65)
//     --model HEX        model code (default 0x1E010005, this recorder)
//     --magic TEXT       the 8-character magic (default: the version's)
//     --count N          the sub-image count written in the trailer
//                        (default: the number of sub-images given)
//     --no-full-check    selector 0: the full check sum is not checked
//     --rom KEY=V,...    gives the type-2 sub-image a valid flash data block
//                        at 0xFFB80 (padding it to 1 MB with 0xFF): tv, lang,
//                        flags (upgrade flags), langs (language word 0),
//                        hw, ch, fac
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/fw_image.h"
#include "protocol/rom_extra.h"

using namespace kiv::proto;

namespace {

struct Sub {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

int usage() {
  std::fprintf(stderr,
               "usage: kiv_mkimage OUT [--version N] [--model HEX] [--magic TEXT] [--count N] [--no-full-check]\n"
               "                       [--rom tv=N,lang=N,flags=N,langs=N,hw=N,ch=N,fac=N] TYPE=SOURCE...\n"
               "       SOURCE: a file, or random:SIZE[:SEED]\n");
  return 2;
}

bool parse_u32(const std::string& s, uint32_t& out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (end == s.c_str() || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

bool load_source(const std::string& src, std::vector<uint8_t>& out) {
  if (src.rfind("random:", 0) == 0) {
    std::string rest = src.substr(7);
    uint32_t size = 0, seed = 1;
    const size_t colon = rest.find(':');
    if (!parse_u32(rest.substr(0, colon), size)) return false;
    if (colon != std::string::npos && !parse_u32(rest.substr(colon + 1), seed)) return false;
    std::mt19937 gen(seed);
    out.resize(size);
    for (auto& b : out) b = uint8_t(gen());
    return true;
  }
  std::ifstream f(src, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool apply_rom(const std::string& spec, std::vector<uint8_t>& part) {
  rom_extra_t b;
  b.magic = kRomExtraMagic;
  b.hw = 0x8181;
  b.ch = 8;
  b.fac = 1;
  b.tv = 0;
  b.defaultLang = 1;
  for (uint32_t code = 0; code < 21; ++code) b.enable_lang(code);
  std::istringstream in(spec);
  for (std::string kv; std::getline(in, kv, ',');) {
    const size_t eq = kv.find('=');
    uint32_t v;
    if (eq == std::string::npos || !parse_u32(kv.substr(eq + 1), v)) return false;
    const std::string k = kv.substr(0, eq);
    if (k == "tv") b.tv = v;
    else if (k == "lang") b.defaultLang = v;
    else if (k == "flags") b.upgradeFlags = v;
    else if (k == "langs") {
      b.langSet.fill(0);
      b.langSet[0] = v;
    } else if (k == "hw") b.hw = v;
    else if (k == "ch") b.ch = v;
    else if (k == "fac") b.fac = v;
    else return false;
  }
  if (part.size() < size_t(kRomExtraOffset) + kRomExtraSize) part.resize(kRomExtraOffset + kRomExtraSize, 0xFF);
  rom_extra_encode(b, std::span<uint8_t, kRomExtraSize>(part.data() + kRomExtraOffset, kRomExtraSize));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string out_path = argv[1];
  uint32_t version = 1601, model = kImgModel, count = 0;
  bool count_given = false, full = true;
  std::string magic, rom;
  std::vector<Sub> subs;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](uint32_t& v) { return i + 1 < argc && parse_u32(argv[++i], v); };
    if (a == "--version") {
      if (!value(version) || version > 0xFFFF) return usage();
    } else if (a == "--model") {
      if (!value(model)) return usage();
    } else if (a == "--count") {
      if (!value(count)) return usage();
      count_given = true;
    } else if (a == "--magic" && i + 1 < argc) {
      magic = argv[++i];
    } else if (a == "--no-full-check") {
      full = false;
    } else if (a == "--rom" && i + 1 < argc) {
      rom = argv[++i];
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      Sub s;
      if (!parse_u32(a.substr(0, a.find('=')), s.type)) return usage();
      if (!load_source(a.substr(a.find('=') + 1), s.data)) {
        std::fprintf(stderr, "kiv_mkimage: cannot read %s\n", a.c_str());
        return 1;
      }
      subs.push_back(std::move(s));
    } else {
      return usage();
    }
  }
  if (subs.empty() || subs.size() > kImgMaxSubImages) {
    std::fprintf(stderr, "kiv_mkimage: 1 to %zu sub-images\n", kImgMaxSubImages);
    return 2;
  }
  if (!rom.empty()) {
    bool done = false;
    for (Sub& s : subs) {
      if (s.type == IMG_TYPE_MTD2 && !done) done = apply_rom(rom, s.data);
    }
    if (!done) {
      std::fprintf(stderr, "kiv_mkimage: --rom needs a type-2 sub-image and KEY=NUMBER pairs\n");
      return 2;
    }
  }

  img_trailer_t t;
  t.set_version(uint16_t(version));
  img_set_magic(t, magic.empty() ? img_magic_for(uint16_t(version)) : std::string_view(magic));
  t.count = count_given ? count : uint32_t(subs.size());
  t.model = model;
  t.selector = full ? 2 : 0;
  std::vector<uint8_t> file;
  uint32_t full_sum = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    t.subs[i] = {subs[i].type, uint32_t(file.size()), uint32_t(subs[i].data.size())};
    if (subs[i].type != IMG_TYPE_UNCHECKED) full_sum = img_xor_words(subs[i].data, full_sum);
    file.insert(file.end(), subs[i].data.begin(), subs[i].data.end());
  }
  t.fullSum = full_sum;
  const size_t at = file.size();
  file.resize(at + kImgTrailerSize, 0);
  if (file.size() >= kImgSizeLimit) {
    std::fprintf(stderr, "kiv_mkimage: an image must be shorter than %llu bytes\n", (unsigned long long)kImgSizeLimit);
    return 1;
  }
  // The sampled words never reach the trailer, so its sum can be taken first.
  t.quickSum = img_quick_sum(file);
  img_trailer_encode(t, std::span<uint8_t, kImgTrailerSize>(file.data() + at, kImgTrailerSize));
  std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
  if (!f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size())) || !f.flush()) {
    std::fprintf(stderr, "kiv_mkimage: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("%s: version %u, model 0x%08x, %zu sub-images, %zu bytes\n", out_path.c_str(), version, model,
              subs.size(), file.size());
  return 0;
}
