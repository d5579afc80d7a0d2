#pragma once
// The neighbours that exist as real modules, over the stand-ins of the rest. This is the one place
// where a subsystem replaces its stand-in when it lands.
#include "shell/services/Neighbours.h"

#include <QString>
#include <filesystem>
#include <functional>
#include <string>

class QMainWindow;
class QMenuBar;

namespace quillora::shell {

// `makeMenuBar` gives each editor, whiteboard and viewer window its menu bar (none: no menu bar).
Neighbours makeNeighbours(platform::Settings& settings, std::function<QMenuBar*(QMainWindow*)> makeMenuBar = {});

// What the user reads where iPads are paired when the tablet link could not start: the cause from
// the listener's `error`, with the file in `folder` to move and what to do next.
QString tabletLinkProblem(const std::string& error, const std::filesystem::path& folder);

} // namespace quillora::shell
