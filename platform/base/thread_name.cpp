/*
 * Shortens a name to what the kernel keeps and gives it to the calling thread; Linux refuses a
 * longer name, so the fitting comes first.
 */
#include "base/thread_name.h"

#include <pthread.h>

namespace kiv {

std::string thread_name_fit(std::string_view name) {
  constexpr std::string_view kSuffix = "_proc";
  if (name.size() > kThreadNameMax && name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
  return std::string(name.substr(0, kThreadNameMax));
}

void set_thread_name(std::string_view name) {
  const std::string fit = thread_name_fit(name);
  ::pthread_setname_np(::pthread_self(), fit.c_str());
}

}  // namespace kiv
