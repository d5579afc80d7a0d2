#pragma once
// What the parts of CanvasController share inside the canvas library: their includes and the small
// helpers of its key masks, identity checks and text.
#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/BubbleGeometry.h"
#include "quillora/canvas/HighlightPreview.h"
#include "quillora/canvas/Pixelation.h"
#include "quillora/canvas/BuiltinTools.h"
#include "quillora/editor/AnnotationRecord.h"
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/platform/RgbaImage.h"
#include <algorithm>
#include <cctype>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {
constexpr std::uint32_t maskA = 0xFF5D0000; // arrow keys: Shift, numeric pad and function allowed
constexpr std::uint32_t maskD = 0xFF5E0000; // Caps Lock, numeric pad and function allowed
constexpr std::uint32_t maskI = 0xFF5C0000; // as D, and Shift allowed

inline bool sameID(const AnnotationPtr& a, const AnnotationPtr& b) {
    if (!a || !b) return !a && !b;
    return a->id() == b->id();
}

inline AnnotationPtr findByID(const AnnotationList& list, const Uuid& id) {
    for (auto& a : list)
        if (a->id() == id) return a;
    return nullptr;
}

inline bool isDrawingType(ToolType t) {
    return t == ToolType::pen || t == ToolType::rect || t == ToolType::ellipse || t == ToolType::arrow;
}

inline bool optionalRectsEqual(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

inline bool isArrowKey(int code) {
    return code == KeyCode::leftArrow || code == KeyCode::rightArrow || code == KeyCode::downArrow ||
           code == KeyCode::upArrow;
}

inline Point arrowVector(int code, double step) {
    switch (code) {
    case KeyCode::leftArrow: return {-step, 0};
    case KeyCode::rightArrow: return {step, 0};
    case KeyCode::downArrow: return {0, step};
    default: return {0, -step};
    }
}

inline std::string upperCased(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

inline std::string trimmed(const std::string& text) {
    const char* ws = " \t\n\r\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}
} // namespace

} // namespace quillora::canvas
