// Settings of the product, fixed when the firmware is built (CMake cache
// variables, see recorder/core/CMakeLists.txt). The initial passwords of the
// built-in accounts are one of them: the configuration's creation defaults
// and the admin password reset both take them from here.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kiv::core {

struct BuiltinAccount {
  const char* name;
  const char* password;  // initial password; never printed
  std::array<uint32_t, 3> rights;
};

// The built-in accounts in slot order: "admin", "default", "user".
std::span<const BuiltinAccount> product_builtin_accounts();
// Initial password of "admin".
const char* product_admin_password();

}  // namespace kiv::core
