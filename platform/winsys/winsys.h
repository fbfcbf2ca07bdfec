// The window system under the menu program (docs/winsys.md).
#pragma once

#include "winsys/device.h"
#include "winsys/dump.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/memscreen.h"
#include "winsys/types.h"
#include "winsys/window.h"
