#pragma once
// What the editor window and the unified viewer share: the dark window colour, the tool letters
// both windows answer to, and the error a save throws when no one handles saves.
#include "quillora/editor/AnnotationState.h"

#include <QColor>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillora::editor::window {

// The windows' background: (30, 30, 32).
inline const QColor backgroundColor(30, 30, 32);
// Text on that background: light enough to read at well above 4.5:1 (about 13:1), and the
// secondary text (page counter) at about 8:1.
inline const QColor textColor(235, 235, 240);
inline const QColor secondaryTextColor(170, 170, 178);

// A dark window's palette: its background, and text that reads on it (the desktop's palette would
// give dark text on the dark window).
inline void applyDarkPalette(QWidget& widget) {
    QPalette palette = widget.palette();
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::Base}) palette.setColor(role, backgroundColor);
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, textColor);
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    widget.setPalette(palette);
}

class SaveUnavailable : public std::runtime_error {
public:
    SaveUnavailable() : std::runtime_error("no save handler") {}
};

// The tool a letter key picks; the whiteboard has no blur, spotlight or crop.
inline std::optional<ToolType> toolForLetter(char c, bool whiteboard = false) {
    switch (c) {
    case 'v': return ToolType::select;
    case 'p': return ToolType::pen;
    case 'r': return ToolType::rect;
    case 'c': return ToolType::ellipse;
    case 'a': return ToolType::arrow;
    case 't': return ToolType::text;
    case 'n': return ToolType::counter;
    case 'h': return ToolType::highlight;
    case 'b': return whiteboard ? std::nullopt : std::optional(ToolType::blur);
    case 's': return whiteboard ? std::nullopt : std::optional(ToolType::spotlight);
    case 'x': return whiteboard ? std::nullopt : std::optional(ToolType::crop);
    default: return std::nullopt;
    }
}

// A strip: at least 4000 long and four times its breadth (a scrolling capture); the fit treats it apart.
inline bool isLongCapture(double w, double h) {
    const double longer = std::max(w, h), shorter = std::min(w, h);
    return longer >= 4000 && longer >= 4 * shorter;
}

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace quillora::editor::window
