#pragma once
#include <QImage>
#include <QRect>
// Whether every text a window shows can be read: each visible label and button with a text has the
// room its font needs (no line cut off at the side or the bottom, no word wider than a wrapping
// label), lies inside the window and inside every parent's edge (what scrolls inside a scroll area
// aside), shows no mnemonic marker where an "&" was meant, and is drawn with glyphs the installed
// fonts have.
#include <QString>
#include <QStringList>
#include <vector>

class QFont;
class QWidget;

namespace quillora::testing {

struct TextProblem {
    QString widget; // class and object name, or the text's start
    QString text;
    QString problem;
};

std::vector<TextProblem> textProblems(QWidget* window);
// One line per problem, for a test's failure message.
QString describe(const std::vector<TextProblem>& problems);
// Every text a visible label, button or action of the window shows (tooltips and accessible names
// aside), for checks of the words themselves.
QStringList shownTexts(QWidget* window);
// Whether every character of `text` has a glyph in `font` or in a font Qt falls back to.
bool hasAllGlyphs(const QString& text, const QFont& font);
// The contrast of the most legible pixel in `area` against the area's most common colour (taken
// as the background), by the relative luminance of sRGB colours: 4.5 or more reads as body text.
double textContrast(const QImage& image, const QRect& area);

} // namespace quillora::testing
