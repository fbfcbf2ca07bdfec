#include "local/fchip_type.h"

#include <atomic>
#include <cstring>

#include "base/console.h"

namespace kiv::local {

namespace {
std::atomic<int> g_type{-1};
}

int sys_decoder_type(const char* text) {
  if (text == nullptr) return g_type;
  int t = -1;
  if (std::strstr(text, "2865")) {
    t = 2;
  } else if (std::strstr(text, "2864")) {
    t = 1;
  } else if (std::strstr(text, "1104")) {
    t = 0;
  } else if (std::strstr(text, "1114")) {
    con_printf("1114A->1104\n");
    t = 0;
  } else if (std::strstr(text, "2866")) {
    t = 3;
  } else if (std::strstr(text, "2867")) {
    t = 4;
  }
  g_type = t;
  return t;
}

}  // namespace kiv::local
