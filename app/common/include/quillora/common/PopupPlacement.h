#pragma once
// Where a pop-up opens beside the control that opened it. It opens on the preferred side of the
// control, centred on it; where that side has no room on the screen it opens on the other side,
// and it is then pushed inside the screen's free area, so no part of it is ever cut off by the
// screen's edge (a small screen or a window near the bottom).
#include <QPoint>
#include <QRect>
#include <QSize>
#include <algorithm>

namespace quillora::common {

enum class PopupSide { below, above };

// anchor and screen in global coordinates; screen is the free area of the anchor's screen (an
// invalid rectangle leaves the pop-up where the preferred side puts it).
inline QPoint popupPosition(const QRect& anchor, const QSize& popup, const QRect& screen, PopupSide preferred, int gap) {
    const int belowY = anchor.bottom() + 1 + gap;
    const int aboveY = anchor.top() - gap - popup.height();
    QPoint at(anchor.left() + anchor.width() / 2 - popup.width() / 2, preferred == PopupSide::below ? belowY : aboveY);
    if (!screen.isValid()) return at;
    const int screenEnd = screen.top() + screen.height();
    const bool fitsBelow = belowY + popup.height() <= screenEnd;
    const bool fitsAbove = aboveY >= screen.top();
    if (preferred == PopupSide::below && !fitsBelow && fitsAbove) at.setY(aboveY);
    if (preferred == PopupSide::above && !fitsAbove && fitsBelow) at.setY(belowY);
    // Neither side has room (or the anchor is off the screen): inside the screen, top first.
    at.setX(std::max(screen.left(), std::min(at.x(), screen.left() + screen.width() - popup.width())));
    at.setY(std::max(screen.top(), std::min(at.y(), screenEnd - popup.height())));
    return at;
}

} // namespace quillora::common
