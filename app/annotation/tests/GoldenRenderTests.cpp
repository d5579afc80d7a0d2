// Golden renders: one small fixture per annotation kind, drawn offscreen through the QPainter
// backend and compared with a checked-in PNG.
//
// Tolerance: a pixel matches when every channel differs by at most 24 (of 255); a render passes
// when at most 1% of its pixels do not match and the mean channel difference is at most 1.5.
// That absorbs anti-aliasing and font-rasteriser differences, never a missing or moved shape.
//
// QUILLORA_UPDATE_GOLDENS=1 rewrites the goldens from the current renders.
#include "quillora/annotation/BundledFont.h"
#include "quillora/annotation/QtPainter.h"
#include "quillora/annotation/ShadowBlur.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/platform/PngCodec.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace quillora::editor;
using quillora::annotation::QtPainter;
namespace platform = quillora::platform;

namespace {
constexpr int width = 120, height = 80;

void ensureApplication() {
    static QGuiApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "annotation_render_tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
    quillora::annotation::installBundledTextLayout();
}

platform::RgbaImage toRgba(const QImage& image) {
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    platform::RgbaImage out(rgba.width(), rgba.height());
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(out.row(y), rgba.constScanLine(y), out.stride());
    return out;
}

platform::RgbaImage render(const ShapeAnnotation& annotation, QColor background) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    {
        QtPainter painter(image);
        annotation.draw(painter, 1);
    }
    return toRgba(image);
}

std::shared_ptr<const platform::RgbaImage> checker() {
    platform::RgbaImage image(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            std::uint8_t v = (x + y) % 2 ? 60 : 200;
            std::uint8_t* p = image.row(y) + x * 4;
            p[0] = v, p[1] = std::uint8_t(255 - v), p[2] = 128, p[3] = 255;
        }
    return std::make_shared<const platform::RgbaImage>(std::move(image));
}

struct Fixture {
    const char* name;
    QColor background;
    std::function<AnnotationPtr()> make;
};
void PrintTo(const Fixture& c, std::ostream* os) { *os << c.name; }

const Color red = defaultAnnotationRed;
const Color blue = Color::srgb(0, 0.478, 1);
const Color yellow = Color::srgb(1, 0.8, 0);

const Fixture fixtures[] = {
    {"pen", QColor(240, 240, 240),
     [] {
         return std::make_shared<PenAnnotation>(std::vector<Point>{{10, 60}, {30, 20}, {50, 50}, {80, 15}, {110, 40}}, red, 5);
     }},
    {"rectangle", QColor(240, 240, 240),
     [] { return std::make_shared<RectAnnotation>(Point{15, 12}, Size{90, 56}, blue, 4, 10, Color::srgb(1, 0.8, 0, 0.5)); }},
    {"ellipse", QColor(240, 240, 240),
     [] { return std::make_shared<EllipseAnnotation>(Point{12, 10}, Size{96, 60}, Color::srgb(0.204, 0.78, 0.349), 5); }},
    {"arrow", QColor(240, 240, 240),
     [] { return std::make_shared<ArrowAnnotation>(Point{10, 70}, Point{108, 16}, Point{40, 5}, std::nullopt, red, 4); }},
    {"callout", QColor(240, 240, 240),
     [] {
         auto note = std::make_shared<CalloutAnnotation>(Point{10, 8}, Size{80, 30}, "Note", 14, blue, std::nullopt,
                                                         std::vector<Point>{{105, 70}}, TailStyle::straight,
                                                         CalloutShape::rounded);
         return note;
     }},
    {"counter", QColor(240, 240, 240), [] { return std::make_shared<CounterAnnotation>(Point{60, 40}, 7, yellow, 2, 22); }},
    {"blur", QColor(240, 240, 240),
     [] {
         auto blur = std::make_shared<BlurAnnotation>(Rect(20, 70, 80, -55)); // drawn upward: shown upright
         blur->pixelatedImage = checker();
         return blur;
     }},
    {"spotlight", QColor(250, 220, 120),
     [] { return std::make_shared<SpotlightAnnotation>(Rect(30, 20, 60, 40), Size{width, height}, Color::srgb(0, 0, 0, 0.55)); }},
    {"highlight-light", QColor(255, 255, 255),
     [] {
         return std::make_shared<HighlightAnnotation>(std::vector<Rect>{Rect(15, 20, 90, 14), Rect(15, 38, 60, 14)}, yellow,
                                                      HighlightBlendMode::lightBg);
     }},
    {"highlight-dark", QColor(40, 44, 52),
     [] {
         return std::make_shared<HighlightAnnotation>(std::vector<Rect>{Rect(15, 30, 90, 16)}, yellow,
                                                      HighlightBlendMode::darkBg);
     }},
    {"marker", QColor(40, 44, 52),
     [] {
         return std::make_shared<HighlightStrokeAnnotation>(std::vector<Point>{{12, 50}, {60, 30}, {108, 45}}, blue, 14,
                                                            HighlightBlendMode::darkBg);
     }},
};

std::filesystem::path goldenPath(const char* name) { return std::filesystem::path("tests/golden") / (std::string(name) + ".png"); }
} // namespace

class GoldenRender : public ::testing::TestWithParam<Fixture> {};

TEST_P(GoldenRender, MatchesCheckedInImage) {
    ensureApplication();
    const Fixture& f = GetParam();
    auto annotation = f.make();
    platform::RgbaImage actual = render(*annotation, f.background);
    if (std::getenv("QUILLORA_UPDATE_GOLDENS")) {
        auto bytes = platform::encodePng(actual, {.dropOpaqueAlpha = false});
        FILE* out = std::fopen(goldenPath(f.name).c_str(), "wb");
        ASSERT_TRUE(out);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    ASSERT_TRUE(std::filesystem::exists(goldenPath(f.name))) << goldenPath(f.name);
    platform::RgbaImage golden = platform::decodePngFile(goldenPath(f.name));
    ASSERT_EQ(golden.width, actual.width);
    ASSERT_EQ(golden.height, actual.height);
    size_t mismatched = 0;
    double total = 0;
    for (size_t i = 0; i < actual.pixels.size(); i += 4) {
        int worst = 0;
        for (int c = 0; c < 4; ++c) {
            int d = std::abs(int(actual.pixels[i + c]) - int(golden.pixels[i + c]));
            worst = std::max(worst, d);
            total += d;
        }
        if (worst > 24) ++mismatched;
    }
    size_t pixels = actual.pixels.size() / 4;
    EXPECT_LE(mismatched, pixels / 100) << f.name;
    EXPECT_LE(total / double(actual.pixels.size()), 1.5) << f.name;
    // Something was drawn: the render differs from a blank background.
    size_t changed = 0;
    for (size_t i = 0; i < actual.pixels.size(); i += 4)
        if (actual.pixels[i] != actual.pixels[0] || actual.pixels[i + 1] != actual.pixels[1] || actual.pixels[i + 2] != actual.pixels[2]) ++changed;
    EXPECT_GT(changed, pixels / 50) << f.name;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GoldenRender, ::testing::ValuesIn(fixtures),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(QtPainterKernels, ColorBlendKeepsBackdropLuminosity) {
    ensureApplication();
    QImage backdrop(1, 1, QImage::Format_ARGB32_Premultiplied);
    backdrop.fill(QColor(100, 100, 100));
    QImage source(1, 1, QImage::Format_ARGB32_Premultiplied);
    source.fill(QColor(255, 0, 0));
    quillora::annotation::compositeColorBlend(backdrop, source, 1);
    QColor out = backdrop.pixelColor(0, 0);
    double lum = 0.3 * out.red() + 0.59 * out.green() + 0.11 * out.blue();
    EXPECT_NEAR(lum, 100, 2);
    EXPECT_GT(out.red(), out.green()); // hue of the source
}

TEST(QtPainterKernels, ShadowIsBlurredAndOffset) {
    ensureApplication();
    QImage image(60, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QtPainter painter(image);
        painter.setShadow(Shadow{Color::srgb(0, 0, 0, 1), {0, 10}, 8});
        Path square;
        square.addRect(Rect(20, 10, 20, 20));
        painter.fillPath(square, Color::white(), FillRule::nonZero);
    }
    EXPECT_LT(qGray(image.pixel(30, 36)), 200); // shadow below the square
    EXPECT_GT(qGray(image.pixel(30, 44)), qGray(image.pixel(30, 36))); // fading out: blurred
    EXPECT_EQ(qGray(image.pixel(30, 20)), 255);  // the white square itself on top
}

TEST(BundledFont, MetricsComeFromTheBundledFace) {
    ensureApplication();
    EXPECT_TRUE(quillora::annotation::bundledFontFamily().contains("DejaVu"));
    quillora::annotation::QtTextLayoutEngine engine;
    auto m = engine.metrics(Font{100, FontWeight::medium});
    EXPECT_NEAR(m.capHeight, 72.9, 2);
    EXPECT_GT(engine.advance("WWW", Font{18, FontWeight::medium}), engine.advance("iii", Font{18, FontWeight::medium}));
}

namespace {
// Share of pixels whose channels differ by more than `tolerance`, and the mean channel difference.
struct PixelDifference {
    double share = 0, mean = 0;
    int worst = 0;
};
PixelDifference difference(const QImage& a, const QImage& b, int tolerance = 24) {
    PixelDifference d;
    long off = 0, total = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int w = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                    std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            d.worst = std::max(d.worst, w);
            total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
            if (w > tolerance) ++off;
        }
    d.share = double(off) / (a.width() * a.height());
    d.mean = double(total) / (3.0 * a.width() * a.height());
    return d;
}
} // namespace

// Round strokes go through the capsule rasteriser; QPainter's own stroker is the reference. Only
// anti-aliased edge pixels may differ, and only a little.
TEST(QtPainterKernels, RoundStrokesMatchQPaintersStroker) {
    ensureApplication();
    Path path;
    path.moveTo({12, 60});
    path.cubicTo({40, 5}, {70, 110}, {108, 20});
    path.lineTo({60, 40});
    path.lineTo({61, 41}); // a kink shorter than the width
    Path closed;
    closed.addRoundedRect(Rect(20, 15, 70, 40), 9);
    for (double scale : {0.5, 1.0, 2.0, 3.5})
        for (double width : {1.6, 4.0, 11.0})
            for (const Path* p : {&path, &closed}) {
                const QSize size(int(120 * scale), int(80 * scale));
                QImage fast(size, QImage::Format_ARGB32_Premultiplied), reference = fast;
                fast.fill(Qt::white);
                reference.fill(Qt::white);
                const Color color = Color::srgb(0.85, 0.1, 0.2, 0.9);
                {
                    QtPainter painter(fast, QTransform::fromScale(scale, scale));
                    painter.strokePath(*p, color, StrokeStyle{width, LineCap::round, LineJoin::round, 10, 0});
                }
                {
                    QPainterPath q;
                    for (const auto& e : p->elements()) {
                        if (e.op == Path::Op::move) q.moveTo(e.p[0].x, e.p[0].y);
                        else if (e.op == Path::Op::line) q.lineTo(e.p[0].x, e.p[0].y);
                        else if (e.op == Path::Op::cubic) q.cubicTo(e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
                        else q.closeSubpath();
                    }
                    QPainter qp(&reference);
                    qp.setRenderHint(QPainter::Antialiasing);
                    qp.scale(scale, scale);
                    QPen pen(QColor::fromRgbF(0.85f, 0.1f, 0.2f, 0.9f), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
                    qp.strokePath(q, pen);
                }
                const PixelDifference d = difference(fast, reference);
                EXPECT_LE(d.share, 0.01) << "scale " << scale << " width " << width << " worst " << d.worst;
                EXPECT_LE(d.mean, 1.0) << "scale " << scale << " width " << width;
            }
}

// A wide shadow is blurred on a coarse grid and stretched back: it matches the shadow blurred at
// full resolution within a few levels.
TEST(QtPainterKernels, CoarseShadowMatchesTheFullResolutionBlur) {
    ensureApplication();
    using namespace quillora::annotation;
    QImage caster(260, 90, QImage::Format_ARGB32_Premultiplied);
    caster.fill(Qt::transparent);
    {
        QPainter p(&caster);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(255, 200, 0));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(10.5, 8.25, 230, 60), 9, 9);
        p.drawPolygon(QPolygonF({QPointF(60, 68), QPointF(90, 68), QPointF(70, 88)}));
    }
    for (double sigma : {3.0, 6.0, 12.0, 24.0}) {
        const QColor color = QColor::fromRgbF(0, 0, 0, 0.18f);
        auto draw = [&](const ShadowRaster& shadow) {
            QImage out(caster.width() + 200, caster.height() + 200, QImage::Format_ARGB32_Premultiplied);
            out.fill(Qt::white);
            QPainter p(&out);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(shadow.rect.translated(100, 100), shadow.image);
            return out;
        };
        const ShadowRaster coarse = makeShadow(caster, color, sigma), fine = makeShadow(caster, color, sigma, 1);
        EXPECT_GT(shadowGridFactor(sigma) * (sigma >= 3 ? 1 : 0), 0);
        const PixelDifference d = difference(draw(coarse), draw(fine), 3);
        EXPECT_LE(d.worst, 4) << "sigma " << sigma;
        EXPECT_LE(d.mean, 0.5) << "sigma " << sigma;
    }
}
