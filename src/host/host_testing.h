// Seams for tests of the host runtime; not part of the application API.
#pragma once

#include "vexplat/host.h"

namespace vexlink::testing {

// The next Application registers `model` (module handle 0) instead of
// loading a control module; the model must outlive that Application.
void useModelForNextApplication(const ControlModel* model);

}  // namespace vexlink::testing
