// The three card kinds rendered offscreen and checked by their pixels, the swipe and picture-size
// rules, accessibility labels, and the status icon's timing on a fake clock.
#include "QtTestApp.h"
#include "quillora/shell/StatusIconFeedback.h"
#include "quillora/shell/ToastViews.h"
#include "quillora/onboarding/BrandKit.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillora::shell {
namespace {

using testing::qtApp;

// Fills the image behind the card. A pixel that still has exactly this colour was left unpainted,
// and since it holds no green, green in the card comes from the card's own paint.
const QColor backdrop(255, 0, 255);

// Compares channel by channel with an inclusive limit. Alpha is not looked at, so a test on a
// transparent image has to check it separately.
bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// QRect::bottom() and right() name the last row and column inside the rectangle, hence <= in both
// loops. An empty area gives 0.
int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (match(image.pixelColor(x, y))) ++n;
    return n;
}

// Works out the dark fill (12, 12, 14) at 97 % over the backdrop: red 11.64 + 7.65, green 11.64,
// blue 13.58 + 7.65, cut down to (19, 11, 21). It has to change together with the backdrop.
QColor cardColourOverBackdrop() {
    const double a = 0.97;
    return QColor(static_cast<int>(12 * a + 255 * (1 - a)), static_cast<int>(12 * a),
                  static_cast<int>(14 * a + 255 * (1 - a)));
}

// The card rectangle is in the image's own pixels, so it can be used directly to pick sample
// points.
struct Rendered {
    QImage image;
    QRect card;
};

// Image and rectangle come from the same view, so they describe one layout. The state must be
// fully set before the call, because the card is drawn here and the view is gone on return.
Rendered renderState(ToastState& state, bool translucent = false) {
    ToastRootView view(state, [] { return true; }, translucent);
    return {view.render(backdrop), view.cardRect()};
}

TEST(ToastCards, CaptureCardShowsPictureFooterAndPasteHint) {
    qtApp();
    ToastState state;
    QImage picture(200, 100, QImage::Format_ARGB32);
    picture.fill(QColor(0, 120, 255));
    state.setThumbnail(picture);
    state.setTitle("Copied");
    state.setSubtitle("");
    state.setShowsPaste(true);
    const Rendered r = renderState(state);
    // Stops the test on a wrong width (260 + 2 x 48 = 356), since the sample points below count on
    // this layout.
    ASSERT_EQ(r.image.width(), 356) << "260-point card plus 48 points each side";
    // The height is copied from the result, so this pins only the card's position and width.
    EXPECT_EQ(r.card, QRect(48, 48, 260, r.card.height()));
    // Margin untouched, chrome dark, picture blue (200 wide: drawn 200 x 100, centred in 244 x 100).
    EXPECT_EQ(r.image.pixelColor(10, 10), backdrop);
    // Three pixels in lies within the 8-point inset, so this samples the card's fill and not the
    // picture.
    EXPECT_TRUE(near(r.image.pixelColor(r.card.left() + 3, r.card.center().y()), cardColourOverBackdrop()));
    // 8 points of inset plus half of the 100-point picture height gives the middle of the picture.
    EXPECT_TRUE(near(r.image.pixelColor(r.card.center().x(), r.card.top() + 8 + 50), QColor(0, 120, 255)));
    // Three pixels into the 244-point slot. A picture centred at 200 wide would start 22 in, (244
    // - 200) / 2, and leave this pixel dark.
    EXPECT_TRUE(near(r.image.pixelColor(r.card.left() + 8 + 3, r.card.top() + 8 + 50), QColor(0, 120, 255)))
        << "without the file's own size the picture spans the 244-point width";
    // Footer: white title text and the green check mark.
    const QRect footer(r.card.left() + 8, r.card.top() + 8 + 100, 244, r.card.height() - 116);
    // The footer is what remains below the picture: 116 is the 8-point inset, the picture's 100
    // and the 8 at the bottom. Smoothed text has no fixed number of bright pixels, so the check is
    // a lower bound.
    EXPECT_GT(countPixels(r.image, footer, [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }), 20);
    // The limits on red and blue keep the white text out of the count, so the title cannot pass
    // for the check mark.
    EXPECT_GT(countPixels(r.image, footer, [](QColor c) { return c.green() > 150 && c.red() < 120 && c.blue() < 140; }), 4);
}

TEST(ToastCards, CaptureCardWithoutPictureIsAFaintField) {
    qtApp();
    ToastState state;
    state.setImageURL(std::nullopt);
    state.setTitle("Downloaded");
    state.setSubtitle("Click to reveal in the file manager");
    ToastRootView view(state, [] { return true; }, false);
    // 152.5-point field plus the footer, 8 points of inset each side.
    EXPECT_GE(view.cardSize().height(), 8 + 152 + 40 + 8);
    const QImage image = view.render(backdrop);
    // 80 below the card's top is 72 into the field, about halfway down its 152.5 points.
    const QColor field = image.pixelColor(view.cardRect().center().x(), view.cardRect().top() + 80);
    EXPECT_LT(field.green(), 40) << "faint white over the dark card";
    // The bare card has a green of about 12 at most, so a higher value shows that something
    // lighter lies over it.
    EXPECT_GT(field.green(), 12);
}

TEST(ToastCards, ConfirmationCardIsTextOnly) {
    qtApp();
    ToastState state;
    state.setMode(ToastState::Mode::confirmation);
    state.setTitle("Moved to Trash");
    state.setSubtitle("Recoverable from the Trash");
    const Rendered r = renderState(state);
    // Together the two bounds hold the card to 48 to 89 points, well short of a card with a
    // picture area.
    EXPECT_LT(r.card.height(), 90);
    EXPECT_GE(r.card.height(), 48);
    EXPECT_TRUE(near(r.image.pixelColor(r.card.right() - 4, r.card.center().y()), cardColourOverBackdrop()));
    EXPECT_GT(countPixels(r.image, r.card, [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() > 200; }),
              30);
    // Blue is left open here, unlike in the capture card's check, so a bluish green would be
    // caught as well.
    EXPECT_EQ(countPixels(r.image, r.card, [](QColor c) { return c.green() > 150 && c.red() < 120; }), 0)
        << "no check mark without the paste hint";
}

TEST(ToastCards, ErrorCardHasTheRedDiscAndUpdateCardTheMark) {
    qtApp();
    ToastState error;
    error.setMode(ToastState::Mode::error);
    error.setTitle("Screenshot failed");
    error.setSubtitle("Please try again.");
    const Rendered e = renderState(error);
    // The 34-point column at the left of the card, inside padding of 16 at the side and 14 above
    // and below, which makes the 28 taken off the height.
    const QRect slot(e.card.left() + 16, e.card.top() + 14, 34, e.card.height() - 28);
    // A full disc 34 across covers about 908 pixels (3.14 x 17 x 17), so 300 leaves room for a
    // sign drawn on it and for blended edges.
    EXPECT_GT(countPixels(e.image, slot, [](QColor c) { return near(c, QColor(255, 59, 48), 4); }), 300);

    ToastState update;
    update.setMode(ToastState::Mode::update);
    update.setTitle("Quillora 2.1.0");
    update.setSubtitle("Ready to install. Click to update.");
    const Rendered u = renderState(update);
    const QRect markSlot(u.card.left() + 16, u.card.top() + 14, 34, u.card.height() - 28);
    EXPECT_EQ(countPixels(u.image, markSlot, [](QColor c) { return near(c, QColor(255, 59, 48), 4); }), 0)
        << "no red disc beside an update";
    // The mark is the brand kit's own: the kit drawing its mark into the same 34-point square on the
    // card's fill gives the same pixels.
    const QRectF inner = QRectF(u.card).adjusted(16, 14, -16, -14);
    // Centred on the row's height: 17 is half of 34. The top can fall on half a pixel, which is
    // why the comparison runs over the aligned rectangle that encloses the square.
    const QRectF square(inner.left(), inner.center().y() - 17, 34, 34);
    // Starts from the real render, so pixels outside the repainted square are equal from the
    // outset.
    QImage expected = u.image.copy();
    {
        QPainter p(&expected);
        // The fill is sampled 8 points in, left of the 16-point padding, where the mark cannot
        // colour it. Painting it over the square wipes the rendered mark before the kit draws its
        // own.
        p.fillRect(square.toAlignedRect(), u.image.pixelColor(u.card.left() + 8, u.card.center().y()));
        onboarding::paintBrandMark(p, square);
    }
    // A tolerance of 2 absorbs rounding in the blending while still catching a mark that is
    // shifted or scaled.
    int differing = 0;
    for (int y = square.toAlignedRect().top(); y <= square.toAlignedRect().bottom(); ++y)
        for (int x = square.toAlignedRect().left(); x <= square.toAlignedRect().right(); ++x)
            differing += !near(u.image.pixelColor(x, y), expected.pixelColor(x, y), 2);
    EXPECT_EQ(differing, 0);
    const QRect area = square.toAlignedRect();
    // The comparison above would also pass if both sides had drawn nothing. These counts show that
    // the mark is there in its three colours.
    EXPECT_GT(countPixels(u.image, area, [](QColor c) { return near(c, onboarding::BrandColor::cyan(), 4); }), 60);
    EXPECT_GT(countPixels(u.image, area, [](QColor c) { return near(c, onboarding::BrandColor::pink(), 4); }), 60);
    EXPECT_GT(countPixels(u.image, area, [](QColor c) { return near(c, onboarding::BrandColor::purple(), 4); }), 60);
}

// The paste hint's key caps are the kit's in their dark look: dark grey caps with white letters
// and a black shadow, not light caps.
TEST(ToastCards, PasteHintKeyCapsAreTheKitsDarkCaps) {
    qtApp();
    ToastState state;
    state.setMode(ToastState::Mode::confirmation);
    state.setTitle("Copied");
    state.setSubtitle("");
    state.setShowsPaste(true);
    const Rendered r = renderState(state);
    // The caps sit at the right end of the row: the last 70 points of the card.
    const QRect caps(r.card.right() - 70, r.card.top(), 70, r.card.height());
    // The cap's red is only 16 above the card's 19, so the narrow tolerance of 2 keeps the blended
    // edge pixels out of the count.
    EXPECT_GT(countPixels(r.image, caps, [](QColor c) { return near(c, QColor(35, 35, 39), 2); }), 500) << "cap fill";
    EXPECT_GT(countPixels(r.image, caps, [](QColor c) { return c.red() > 220 && c.green() > 220 && c.blue() > 220; }), 8)
        << "white letters";
    // The card's fill here is (19, 12, 21); the shadow, black at 0.6, leaves at most 40 % of it.
    EXPECT_GT(countPixels(r.image, caps, [](QColor c) { return c.red() < 14 && c.green() < 9 && c.blue() < 15; }), 30)
        << "black shadow";
}

TEST(ToastCards, TranslucentRenderKeepsTheMarginClearButForTheShadow) {
    qtApp();
    ToastState state;
    state.setMode(ToastState::Mode::confirmation);
    state.setTitle("Copied");
    state.setSubtitle("");
    ToastRootView view(state, [] { return true; }, true);
    // Drawn on a clear ground, so the alpha of a pixel shows how much the view itself painted
    // there.
    const QImage image = view.render(Qt::transparent);
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
    EXPECT_GT(qAlpha(image.pixel(view.cardRect().center().x(), view.cardRect().bottom() + 10)), 0) << "shadow below";
}

// The cards write in the onboarding's brand font, the same instance for each size, weight and
// width as the onboarding pages use, once a card has been made.
TEST(ToastCards, TheCardsWriteInTheBrandKitsFont) {
    qtApp();
    ToastState state;
    state.setTitle("Copied");
    // Made before the fonts are asked for, because the instances are expected to be there once a
    // card exists. The view is not used after that.
    ToastRootView view(state, [] { return true; }, false);
    const struct {
        const char* name;
        QFont font;
        double size, weight, width;
    } rows[] = {{"footer title", ToastFonts::footerTitle(), 14.5, 650, 100},
                {"footer detail and paste hint", ToastFonts::footerDetail(), 12.5, 400, 100},
                {"hover hint", ToastFonts::hoverHint(), 13.5, 650, 100},
                {"brand card title", ToastFonts::brandTitle(), 19, 800, 94},
                {"brand card detail", ToastFonts::brandDetail(), 13, 400, 100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString instance = onboarding::brandInstanceFamily(row.size, row.weight, row.width);
        // Has to hold before the next check: for a missing family Qt would pick a substitute, and
        // its name would only confuse the failure.
        ASSERT_TRUE(QFontDatabase::hasFamily(instance)) << "the brand instance is registered";
        // QFontInfo gives the family that was really matched, while QFont::family() would just
        // repeat the one requested.
        EXPECT_EQ(QFontInfo(row.font).family(), instance);
        // Pixel sizes are whole numbers and lround takes halves away from zero: 14.5 becomes 15,
        // 12.5 becomes 13. The instance itself is still looked up by the fractional size.
        EXPECT_EQ(row.font.pixelSize(), static_cast<int>(std::lround(row.size)));
    }
    // -0.4275 is -27.36 sixty-fourths. Kept as -27/64 it reads back as -0.4219, within the one
    // step allowed.
    EXPECT_NEAR(ToastFonts::brandTitle().letterSpacing(), -0.4275, 1.0 / 64) << "Qt keeps spacing in 64ths";
}

TEST(ToastCards, VersionTitlesOfEqualLengthTakeEqualWidth) {
    qtApp();
    ToastState state;
    ToastRootView view(state, [] { return true; }, false);
    const QFontMetricsF m(ToastFonts::versionTitle());
    EXPECT_EQ(ToastFonts::versionTitle().pixelSize(), 16);
    // Holds only if the digits share one advance width, since a proportional 1 is usually narrower
    // than a 9 or an 8. Both strings have three digits and two dots.
    EXPECT_DOUBLE_EQ(m.horizontalAdvance("Updated to 1.1.1"), m.horizontalAdvance("Updated to 9.8.0"));
}

TEST(ToastCards, AccessibilityLabels) {
    qtApp();
    ToastState state;
    state.setTitle("Copied");
    state.setSubtitle("");
    state.setShowsPaste(true);
    // The paste hint is set here too, yet the capture label leaves it out; the confirmation label
    // for the same state reads it aloud.
    EXPECT_EQ(captureCardAccessibilityLabel(state), "Copied");
    EXPECT_EQ(confirmationCardAccessibilityLabel(state), "Copied. Paste with Ctrl V");
    state.setShowsPaste(false);
    state.setSubtitle("Recoverable from the Trash");
    // An empty subtitle added nothing to the label above, while a filled one follows the title
    // after a full stop.
    EXPECT_EQ(confirmationCardAccessibilityLabel(state), "Copied. Recoverable from the Trash");
}

// One row of the size table: the two sizes that go in, either of which may be absent, then the
// three expected results.
struct SizeCase {
    const char* name;
    std::optional<QSizeF> picture;
    std::optional<QSizeF> natural;
    QSizeF display;
    double area;
    double sharp;
};

// A failing row names itself in the log.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PictureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSizes, FollowTheCardRules) {
    const SizeCase& c = GetParam();
    const QSizeF d = CapturePicture::displaySize(c.picture, c.natural);
    EXPECT_NEAR(d.width(), c.display.width(), 1e-9);
    EXPECT_NEAR(d.height(), c.display.height(), 1e-9);
    // Takes the size just computed, not the row's expected one, so an error in displaySize can
    // show up here as well.
    EXPECT_NEAR(CapturePicture::areaHeight(d), c.area, 1e-9);
    EXPECT_NEAR(CapturePicture::sharpMaxPixelSize(c.natural), c.sharp, 1e-9);
}

// In these rows a file wider than 244 shrinks in proportion (488 x 1952 to 244 x 976), while 100 x
// 50 keeps its size. The area is 88 where the picture is only 50 high, and 170 where it is far
// taller. The row names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureSizes,
    ::testing::Values(SizeCase{"none", std::nullopt, std::nullopt, {244, 152.5}, 152.5, 585.6},
                      SizeCase{"small", QSizeF(200, 100), QSizeF(100, 50), {100, 50}, 88, 585.6},
                      SizeCase{"tall", QSizeF(120, 480), QSizeF(488, 1952), {244, 976}, 170, 2342.4},
                      SizeCase{"veryTall", QSizeF(40, 1000), QSizeF(100, 2500), {100, 2500}, 170, 12000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Swipe, ThresholdsAndDirections) {
    SwipeGesture s;
    s.press({100, 100});
    s.move({105, 100});
    EXPECT_FALSE(s.dragging) << "under 10 points is not a drag";
    // The 5-point wobble still counts as a click, because no drag had begun.
    EXPECT_EQ(s.release({105, 100}), SwipeGesture::Outcome::tap);
    s.press({100, 100});
    s.move({150, 100});
    EXPECT_EQ(s.shift(), 50);
    EXPECT_EQ(s.release({150, 100}), SwipeGesture::Outcome::springBack) << "exactly 50 springs back";
    // Springing back clears the offset, so the next press starts from rest.
    EXPECT_EQ(s.dragOffset, 0);
    s.press({100, 100});
    s.move({40, 100});
    EXPECT_EQ(s.shift(), 0) << "never moves left";
    // Sixty points to the left is too far for a tap, so it springs back although the card never
    // shifted.
    EXPECT_EQ(s.release({40, 100}), SwipeGesture::Outcome::springBack);
    s.press({100, 100});
    // No move came before this release: the release position alone, 51 points out, is enough to
    // decide.
    EXPECT_EQ(s.release({151, 100}), SwipeGesture::Outcome::dismiss);
    EXPECT_EQ(s.dragOffset, 51) << "keeps its offset while the panel leaves";
}

TEST(Swipe, ViewCallsDismissOnlyPastTheThresholdAndTapsOnlyWhereAllowed) {
    qtApp();
    ToastState state;
    int taps = 0, dismissals = 0;
    state.setOnTap([&] { ++taps; });
    ToastRootView view(state, [] { return true; }, false);
    view.onSwipeDismiss = [&] { ++dismissals; };
    const QPointF c = view.cardRect().center();
    view.pointerPressed(c);
    view.pointerReleased(c);
    EXPECT_EQ(taps, 1);
    // The same click is repeated in two other modes on the same view, which shows that the mode is
    // read at the time of the click.
    state.setMode(ToastState::Mode::processing);
    view.pointerPressed(c);
    view.pointerReleased(c);
    state.setMode(ToastState::Mode::confirmation);
    view.pointerPressed(c);
    view.pointerReleased(c);
    EXPECT_EQ(taps, 1) << "processing and confirmation cards take no taps";
    view.pointerPressed(c);
    view.pointerMoved(c + QPointF(30, 0));
    // The last move was only 30 out, so it is the release at 60 that passes the threshold. The
    // swipe must not count as a tap too, hence the check on taps after it.
    view.pointerReleased(c + QPointF(60, 0));
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(taps, 1);
}

TEST(Swipe, HoverReachesTheStateForEveryCard) {
    qtApp();
    ToastState state;
    std::vector<bool> hovers;
    state.setOnHoverChange([&](bool h) { hovers.push_back(h); });
    ToastRootView view(state, [] { return true; }, false);
    view.pointerMoved(view.cardRect().center());
    EXPECT_TRUE(view.hovered());
    // This point is inside the view but in the margin around the card, so hovering ends there.
    view.pointerMoved(QPointF(2, 2));
    state.setMode(ToastState::Mode::processing);
    view.pointerMoved(view.cardRect().center());
    // The other way out: the pointer leaves the view without a last move. The list below holds one
    // report for each change.
    view.setPointerInside(false);
    EXPECT_EQ(hovers, (std::vector<bool>{true, false, true, false}));
}

// ---------------------------------------------------------------- status icon feedback

struct IconFixture : ::testing::Test {
    IconFixture() {
        qtApp();
        // The callbacks read the fixture's members when they run, so a test can change a flag
        // after construction and still be heard.
        feedback = std::make_unique<StatusIconFeedback>(
            [this]() -> std::optional<StatusIconFeedback::Button> {
                // Stands for a desktop without a tray icon.
                if (!hasButton) return std::nullopt;
                return StatusIconFeedback::Button{[this](const QIcon& icon) {
                                                      shownIcon = icon;
                                                      log.push_back("active@" + at());
                                                  },
                                                  [this] { log.push_back("crossFade@" + at()); },
                                                  [this] { log.push_back("bump@" + at()); }};
            },
            [this] { log.push_back("restore@" + at()); }, [this] { return headingHome; },
            [this] { return reduceMotion; }, clock);
    }
    // Seconds since the fixture was made, to two decimals. Each log entry carries this time, so
    // one comparison checks both order and timing.
    std::string at() const { return QString::number(clock.now() - start, 'f', 2).toStdString(); }
    // Timers run at their own due time within an advance: a step from 4.48 to 5.48 logs an event
    // due at 4.98 as 4.98.
    FakeClock clock;
    // Must stay below clock, since members are initialised in the order they are declared.
    double start = clock.now();
    bool hasButton = true;
    bool headingHome = true;
    bool reduceMotion = false;
    std::vector<std::string> log;
    QIcon shownIcon;
    // Declared last and so destroyed first, while the clock and the log its callbacks use still
    // exist.
    std::unique_ptr<StatusIconFeedback> feedback;
};

// A capture turns the tray icon into the brand kit's mark, pixel for pixel as the kit draws it.
TEST_F(IconFixture, TheActiveIconIsTheBrandKitsMark) {
    feedback->showActive();
    ASSERT_FALSE(shownIcon.isNull());
    for (int px : {18, 36}) {
        SCOPED_TRACE(px);
        QImage expected(px, px, QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::transparent);
        {
            QPainter p(&expected);
            onboarding::paintBrandMark(p, QRectF(0, 0, px, px));
        }
        // Converted to the format of the expected image, so that the equality below compares like
        // with like.
        const QImage shown = shownIcon.pixmap(QSize(px, px)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        ASSERT_EQ(shown.size(), expected.size());
        EXPECT_EQ(shown, expected);
    }
    const QImage big = shownIcon.pixmap(QSize(36, 36)).toImage();
    // near() ignores alpha, so opacity is asked for here. The counts also rule out two blank
    // images being equal.
    EXPECT_GT(countPixels(big, big.rect(), [](QColor c) { return c.alpha() == 255 && near(c, onboarding::BrandColor::cyan(), 4); }), 20);
    EXPECT_GT(countPixels(big, big.rect(), [](QColor c) { return c.alpha() == 255 && near(c, onboarding::BrandColor::pink(), 4); }), 20);
}

TEST_F(IconFixture, LandingBumpsAndRestoresHalfASecondLater) {
    feedback->showActive();
    clock.advance(4.48);
    feedback->cardArrived();
    clock.advance(1.0);
    // The landing at 4.48 sets the return 0.5 s later, at 4.98. The cross-fade has to be started
    // before the icon is put back.
    EXPECT_EQ(log, (std::vector<std::string>{"active@0.00", "bump@4.48", "crossFade@4.98", "restore@4.98"}));
}

TEST_F(IconFixture, HeldToastFallsBackAtFifteenSecondsAndLandingStillBumps) {
    feedback->showActive();
    clock.advance(20);
    feedback->cardArrived();
    clock.advance(1);
    // With no landing the icon goes back at 15 s. The late landing at 20 still bumps and plans a
    // second return at 20.5.
    EXPECT_EQ(log, (std::vector<std::string>{"active@0.00", "crossFade@15.00", "restore@15.00", "bump@20.00",
                                             "crossFade@20.50", "restore@20.50"}));
}

TEST_F(IconFixture, NoGlideExpectedRestoresAfterThreeSecondsAndLandingsDoNotMoveIt) {
    headingHome = false;
    feedback->showActive();
    clock.advance(1);
    feedback->cardGone();
    clock.advance(1.999);
    EXPECT_EQ(log, std::vector<std::string>{"active@0.00"});
    // The log rounds to hundredths, so the check at 2.999 is what pins the 3 s. It also shows that
    // the card going away at 1 s did not bring the return forward.
    clock.advance(0.001);
    EXPECT_EQ(log.back(), "restore@3.00");
}

TEST_F(IconFixture, DepartureWithoutLandingRestoresAfterAThirdOfASecondWithoutBump) {
    feedback->showActive();
    clock.advance(4.2);
    feedback->cardGone();
    clock.advance(1);
    // The card went at 4.2 and the return follows 0.3 s later, ahead of the 15 s fallback.
    EXPECT_EQ(log, (std::vector<std::string>{"active@0.00", "crossFade@4.50", "restore@4.50"}));
}

TEST_F(IconFixture, ReduceMotionNeverBumps) {
    reduceMotion = true;
    headingHome = false;
    feedback->showActive();
    feedback->cardArrived();
    clock.advance(3);
    // Reduced motion drops the bump but keeps the cross-fade. The landing does not shorten the
    // wait, as no glide was expected.
    EXPECT_EQ(log, (std::vector<std::string>{"active@0.00", "crossFade@3.00", "restore@3.00"}));
}

TEST_F(IconFixture, DecisionWaitsForTheCallersTurnAndANewSignalReplacesThePlan) {
    headingHome = false;
    feedback->showActive();
    headingHome = true; // the caller presents its capture toast in the same turn
    // Advancing by nothing runs work that is already due. The choice between waiting and a timed
    // return is made there, so it sees headingHome as set after showActive().
    clock.advance(0);
    EXPECT_TRUE(feedback->waitsForLanding());
    clock.advance(10);
    headingHome = false;
    feedback->showActive();
    // The second signal starts a plan of its own, counted from 10 s, and with no glide expected it
    // ends at 13.
    clock.advance(3);
    EXPECT_EQ(log, (std::vector<std::string>{"active@0.00", "active@10.00", "crossFade@13.00", "restore@13.00"}));
}

TEST_F(IconFixture, WithoutAnIconTheRevertStillRestores) {
    hasButton = false;
    feedback->showActive();
    clock.advance(15);
    // Putting the icon back goes through a callback of its own and not through the button, so it
    // runs even when there was nothing to light up or fade.
    EXPECT_EQ(log, std::vector<std::string>{"restore@15.00"});
}

} // namespace
} // namespace quillora::shell
