#pragma once
// The one bundled font (DejaVu Sans) that notes, counters and the controls use, so stored bubble
// sizes do not depend on the desktop's fonts; and the text layout engine over it.
#include "quillora/editor/TextLayout.h"

#include <QFont>
#include <QMutex>
#include <QString>

#include <map>
#include <string>
#include <tuple>

namespace quillora::annotation {

// Registers the bundled font files with Qt once; returns the family name. Needs a QGuiApplication.
QString bundledFontFamily();
QFont bundledFont(const editor::Font& font);

class QtTextLayoutEngine final : public editor::TextLayoutEngine {
public:
    editor::FontMetrics metrics(const editor::Font& font) const override;
    double advance(std::string_view text, const editor::Font& font) const override;

private:
    using AdvanceKey = std::tuple<std::string, double, int>; // text, size, weight
    static constexpr size_t maxRememberedAdvances = 8192;
    mutable QMutex advancesMutex_;
    mutable std::map<AdvanceKey, double> advances_;
    // Metrics per size and weight: a note asks for them on every bounds, hit test and paint.
    mutable std::map<std::pair<double, int>, editor::FontMetrics> metrics_;
};

// Makes notes and counters measure with the bundled font.
void installBundledTextLayout();

} // namespace quillora::annotation
