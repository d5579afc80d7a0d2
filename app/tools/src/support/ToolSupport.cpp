#include "support/ToolSupport.h"

#include "quillora/highlight/HighlightColors.h"

namespace quillora::tools {

double highlighterWidth(double stateWidth) { return std::clamp(stateWidth * 3, 8.0, 42.0); }

} // namespace quillora::tools
