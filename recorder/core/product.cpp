/*
 * Supplies the built-in accounts from a constant table whose passwords the build may replace
 * through macros.
 */
#include "core/product.h"

#ifndef KIV_ADMIN_PASSWORD
#define KIV_ADMIN_PASSWORD "480721"
#endif
#ifndef KIV_USER_PASSWORD
#define KIV_USER_PASSWORD "935046"
#endif

namespace kiv::core {

namespace {
constexpr BuiltinAccount kAccounts[] = {
    {"admin", KIV_ADMIN_PASSWORD, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
    {"default", KIV_USER_PASSWORD, {0xFFFFFFFFu, 0u, 0u}},
    {"user", KIV_USER_PASSWORD, {0xFFFFFFFFu, 0x1FFFu, 0xFFFu}},
};
}  // namespace

std::span<const BuiltinAccount> product_builtin_accounts() { return kAccounts; }
// Reads entry 0, so the administrator has to stay first in the table.
const char* product_admin_password() { return kAccounts[0].password; }

}  // namespace kiv::core
