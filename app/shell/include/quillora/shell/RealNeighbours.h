#pragma once
// The neighbours that exist as real modules, over the stand-ins of the rest. This is the one place
// where a subsystem replaces its stand-in when it lands.
#include "shell/services/Neighbours.h"

#include <functional>

class QMainWindow;
class QMenuBar;

namespace quillora::shell {

// `makeMenuBar` gives each editor, whiteboard and viewer window its menu bar (none: no menu bar).
Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar = {});

} // namespace quillora::shell
