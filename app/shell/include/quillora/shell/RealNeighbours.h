#pragma once
// The neighbours that exist as real modules, over the stand-ins of the rest. This is the one place
// where a subsystem replaces its stand-in when it lands.
#include "shell/services/Neighbours.h"

namespace quillora::shell {

Neighbours makeNeighbours(platform::Settings& settings);

} // namespace quillora::shell
