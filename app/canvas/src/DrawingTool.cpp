// Keeps the tool interface headers compiling on their own.
#include "quillora/canvas/DrawingTool.h"
