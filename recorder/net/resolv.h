// The name server of "/etc/resolv.conf" (see link_files.h).
#pragma once

#include "net/link_files.h"
