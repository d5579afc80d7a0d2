#include "quillora/annotation/BundledFont.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QMutex>

namespace quillora::annotation {

namespace {
QString registerFonts() {
    // Next to the program first (an installed copy), then the build tree's copy, then the sources.
    const QStringList folders = {QCoreApplication::applicationDirPath() + "/fonts",
                                 QStringLiteral(QUILLORA_BUILD_FONT_DIR), QStringLiteral(QUILLORA_SOURCE_FONT_DIR)};
    QString family;
    for (const QString& folder : folders) {
        if (!QFileInfo::exists(folder + "/DejaVuSans.ttf")) continue;
        for (const char* file : {"/DejaVuSans.ttf", "/DejaVuSans-Bold.ttf"}) {
            int id = QFontDatabase::addApplicationFont(folder + file);
            if (id >= 0 && family.isEmpty()) family = QFontDatabase::applicationFontFamilies(id).value(0);
        }
        if (!family.isEmpty()) break;
    }
    return family.isEmpty() ? QStringLiteral("DejaVu Sans") : family;
}

// The device all measurements refer to: 72 dots per inch, so one point is one pixel.
const QImage& referenceDevice() {
    static const QImage image = [] {
        QImage i(1, 1, QImage::Format_ARGB32_Premultiplied);
        i.setDotsPerMeterX(2835);
        i.setDotsPerMeterY(2835);
        return i;
    }();
    return image;
}
} // namespace

QString bundledFontFamily() {
    static const QString family = registerFonts();
    return family;
}

QFont bundledFont(const editor::Font& font) {
    QFont f(bundledFontFamily());
    // Sizes are given in canvas points; the reference device maps one point to one pixel.
    f.setPointSizeF(font.size * 72.0 / referenceDevice().logicalDpiY());
    // DejaVu Sans has no medium face: medium draws with the regular one, bold with the bold one.
    f.setWeight(font.weight == editor::FontWeight::bold ? QFont::Bold : QFont::Normal);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setKerning(true);
    return f;
}

editor::FontMetrics QtTextLayoutEngine::metrics(const editor::Font& font) const {
    const std::pair<double, int> key{font.size, int(font.weight)};
    {
        QMutexLocker lock(&advancesMutex_);
        if (auto it = metrics_.find(key); it != metrics_.end()) return it->second;
    }
    QFontMetricsF m(bundledFont(font), &referenceDevice());
    const editor::FontMetrics result{m.ascent(), -m.descent(), m.capHeight(), m.height()};
    QMutexLocker lock(&advancesMutex_);
    if (metrics_.size() >= maxRememberedAdvances) metrics_.clear();
    metrics_.emplace(key, result);
    return result;
}

double QtTextLayoutEngine::advance(std::string_view text, const editor::Font& font) const {
    // Wrapping a note measures the same words on every paint; shaping them is the costly part.
    AdvanceKey key{std::string(text), font.size, int(font.weight)};
    {
        QMutexLocker lock(&advancesMutex_);
        if (auto it = advances_.find(key); it != advances_.end()) return it->second;
    }
    QFontMetricsF m(bundledFont(font), &referenceDevice());
    double advance = m.horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
    QMutexLocker lock(&advancesMutex_);
    if (advances_.size() >= maxRememberedAdvances) advances_.clear();
    advances_.emplace(std::move(key), advance);
    return advance;
}

void installBundledTextLayout() {
    static const bool installed = [] {
        editor::setTextLayoutEngine(std::make_shared<QtTextLayoutEngine>());
        return true;
    }();
    (void)installed;
}

} // namespace quillora::annotation
