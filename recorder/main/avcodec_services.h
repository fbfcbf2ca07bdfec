// The network data module's services from the rest of the recorder (start-up
// hands them to avcodec_trans_module_start).
#pragma once

#include "net/avcodec_trans.h"

namespace kiv::core {

net::AvcodecServices avcodec_services();

}  // namespace kiv::core
