#pragma once
// The capture library's store. The canvas builds with QT_NO_KEYWORDS, and the store's header
// declares its signals with the plain keyword; it is read here with that keyword spelled out.
#ifndef signals
#define signals Q_SIGNALS
#define QUILLORA_EDITOR_DEFINED_SIGNALS
#endif
#include "quillora/library/ImageStore.h"
#ifdef QUILLORA_EDITOR_DEFINED_SIGNALS
#undef signals
#undef QUILLORA_EDITOR_DEFINED_SIGNALS
#endif
