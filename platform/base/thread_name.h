// Names threads after their function, so that top -H, perf and gdb show
// which one is busy. Linux keeps 15 characters of a name.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

constexpr size_t kThreadNameMax = 15;

// The name as the kernel keeps it: a long name first loses a trailing
// "_proc", then is cut to 15 characters.
std::string thread_name_fit(std::string_view name);
// Names the calling thread. Never used for the main thread, whose name is
// the program's.
void set_thread_name(std::string_view name);

}  // namespace kiv
