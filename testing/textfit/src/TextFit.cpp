#include "quillora/testing/TextFit.h"

#include <algorithm>

#include <QColor>

#include <QHash>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QLabel>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>
#include <cmath>

namespace quillora::testing {

namespace {

// Half a pixel of slack: layouts round, fonts do not.
constexpr double slack = 1.0;

QString nameOf(const QWidget* w, const QString& text) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += QLatin1Char('#') + w->objectName();
    return name + QStringLiteral(" \"") + text.left(40) + QLatin1Char('"');
}

bool isRichText(const QLabel* label) {
    return label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// The text a button shows: "&&" is one "&", a single "&" marks the next letter and is not drawn.
QString buttonDisplayText(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

bool hasSingleAmpersand(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) ++i;
            else return true;
        }
    return false;
}

// Whether the widget's rectangle is cut by its window or a parent's edge. Inside a scroll area's
// viewport the content may lie anywhere: scrolling brings it into view.
QString clipProblem(QWidget* w, QWidget* window) {
    QRect rect = w->rect();
    for (QWidget* child = w; child != window; child = child->parentWidget()) {
        QWidget* parent = child->parentWidget();
        if (!parent) break;
        rect.translate(child->pos());
        if (qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) &&
            static_cast<QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent)
            return {};
        if (!parent->rect().contains(rect))
            return QStringLiteral("cut by the edge of %1 (%2,%3 %4x%5 in %6x%7)")
                .arg(QString::fromLatin1(parent->metaObject()->className()))
                .arg(rect.x())
                .arg(rect.y())
                .arg(rect.width())
                .arg(rect.height())
                .arg(parent->width())
                .arg(parent->height());
    }
    return {};
}

void checkLabel(QLabel* label, QWidget* window, std::vector<TextProblem>& out) {
    const QString text = label->text();
    if (text.trimmed().isEmpty()) return;
    const QRectF room = QRectF(label->contentsRect()).adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    auto report = [&](const QString& problem) { out.push_back({nameOf(label, text), text, problem}); };
    if (isRichText(label)) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        if (label->wordWrap()) {
            doc.setTextWidth(room.width());
            if (doc.idealWidth() > room.width() + slack) report(QStringLiteral("a word is wider than the label"));
        } else if (doc.idealWidth() > room.width() + slack) {
            report(QStringLiteral("needs %1 px wide, has %2").arg(doc.idealWidth()).arg(room.width()));
        }
        if (doc.size().height() > room.height() + slack)
            report(QStringLiteral("needs %1 px high, has %2").arg(doc.size().height()).arg(room.height()));
    } else {
        const QFontMetricsF metrics(label->font());
        const QStringList lines = text.split(QLatin1Char('\n'));
        if (label->wordWrap()) {
            for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
                if (metrics.horizontalAdvance(word) > room.width() + slack)
                    report(QStringLiteral("the word \"%1\" is wider than the label (%2 > %3)")
                               .arg(word)
                               .arg(metrics.horizontalAdvance(word))
                               .arg(room.width()));
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height() + slack) report(QStringLiteral("wraps to %1 px high, has %2").arg(needed).arg(label->height()));
        } else {
            double widest = 0;
            for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
            if (widest > room.width() + slack) report(QStringLiteral("needs %1 px wide, has %2").arg(widest).arg(room.width()));
            const double high = metrics.height() * lines.size();
            if (high > room.height() + slack) report(QStringLiteral("needs %1 px high, has %2").arg(high).arg(room.height()));
        }
        if (!hasAllGlyphs(text, label->font())) report(QStringLiteral("a character has no glyph in the installed fonts"));
    }
    if (const QString clip = clipProblem(label, window); !clip.isEmpty()) report(clip);
}

void checkButton(QAbstractButton* button, QWidget* window, std::vector<TextProblem>& out) {
    const QString text = button->text();
    if (text.trimmed().isEmpty()) return;
    auto report = [&](const QString& problem) { out.push_back({nameOf(button, text), text, problem}); };
    if (hasSingleAmpersand(text)) report(QStringLiteral("a single \"&\" shows as a mnemonic mark, not as \"&\""));
    const QString shown = buttonDisplayText(text);
    const QFontMetricsF metrics(button->font());
    double widest = 0;
    for (const QString& line : shown.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
    if (widest > button->width() + slack) report(QStringLiteral("needs %1 px wide, has %2").arg(widest).arg(button->width()));
    if (metrics.height() > button->height() + slack)
        report(QStringLiteral("needs %1 px high, has %2").arg(metrics.height()).arg(button->height()));
    if (!hasAllGlyphs(shown, button->font())) report(QStringLiteral("a character has no glyph in the installed fonts"));
    if (const QString clip = clipProblem(button, window); !clip.isEmpty()) report(clip);
}

} // namespace

bool hasAllGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 index : run.glyphIndexes())
            if (index == 0) return false;
    return true;
}

std::vector<TextProblem> textProblems(QWidget* window) {
    std::vector<TextProblem> out;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && label->pixmap().isNull()) checkLabel(label, window, out);
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(window)) checkButton(button, window, out);
    return out;
}

QString describe(const std::vector<TextProblem>& problems) {
    QString out;
    for (const TextProblem& p : problems) out += p.widget + QStringLiteral(": ") + p.problem + QLatin1Char('\n');
    return out;
}

QStringList shownTexts(QWidget* window) {
    QStringList texts;
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window) && !label->text().isEmpty()) texts << label->text();
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(window) && !button->text().isEmpty()) texts << buttonDisplayText(button->text());
    return texts;
}

double textContrast(const QImage& image, const QRect& area) {
    auto luminance = [](QColor c) {
        auto channel = [](double v) { v /= 255; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) counts[image.pixel(x, y) | 0xff000000u]++;
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > most) most = it.value(), background = it.key();
    const double lb = luminance(QColor(background));
    double best = 1;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        const double lt = luminance(QColor(it.key()));
        best = std::max(best, (std::max(lt, lb) + 0.05) / (std::min(lt, lb) + 0.05));
    }
    return best;
}

} // namespace quillora::testing
