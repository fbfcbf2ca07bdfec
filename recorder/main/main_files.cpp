/*
 * Writes the stored network section byte for byte to its flash file, and returns -1 when the
 * section cannot be read.
 */
#include "main/main_files.h"

#include "core/config_store.h"
#include "net/ddns_files.h"

namespace kiv::core {

int net_param_save() {
  proto::cfg_net_param_t n;
  if (cfg_get_net_param(&n) != 0) return -1;
  const auto bytes = proto::cfg_bytes(n);
  return net::secret_record_write("/mnt/mtd/net_param.txt", "Cannot open net param file.", bytes.data(),
                                  bytes.size());
}

}  // namespace kiv::core
