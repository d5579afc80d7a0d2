// The edit bar's widgets offscreen, driven with the pointer as a user drives them: the zoom segments
// strip (clicks, block and edge drags, the marquee, hover handles and cursors, the drawn blocks and
// the empty-strip hint), the drawn symbols, the chips and buttons with their hover looks, and the
// muted waveform's fade.
#include "quillora/viewer/ViewerViews.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rc = quillora::recordingcore;
using quillora::viewer::ChromeButton;
using quillora::viewer::EditBar;
using quillora::viewer::EditChip;
using quillora::viewer::SegmentsStrip;
using quillora::viewer::Symbol;
using quillora::viewer::WaveformView;

namespace {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "viewer_editbar_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

bool waitFor(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

rc::ZoomSegment segment(double start, double end, double ramp = 0.9) {
    rc::ZoomSegment s;
    s.id = QUuid::createUuid();
    s.startSeconds = start;
    s.endSeconds = end;
    s.scale = 2;
    s.rampDuration = ramp;
    return s;
}

void send(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, at, w->mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void hoverAt(QWidget* w, QPointF at) { send(w, QEvent::MouseMove, at, Qt::NoButton); }
void drag(QWidget* w, QPointF from, QPointF to, int steps = 8) {
    send(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i) send(w, QEvent::MouseMove, from + (to - from) * (double(i) / steps), Qt::LeftButton);
    send(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}
void click(QWidget* w, QPointF at) {
    send(w, QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(w, QEvent::MouseButtonRelease, at, Qt::NoButton);
}

// A 600-point strip over 60 s: 10 points a second. Every callback is written down in order.
struct Strip : ::testing::Test {
    rc::EditBarState state;
    std::unique_ptr<SegmentsStrip> strip;
    std::vector<std::string> calls;
    std::vector<double> seeks;
    std::vector<std::set<QUuid>> selections;
    std::vector<std::pair<double, double>> moves;   // start asked
    std::vector<std::pair<SegmentsStrip::Edge, double>> resizes;
    std::vector<std::optional<rc::ZoomSegment>> previews;

    void SetUp() override {
        ensureApplication();
        state.duration = 60;
        strip = std::make_unique<SegmentsStrip>();
        strip->state = &state;
        strip->time = [] { return 59.0; }; // the playhead out of the way of the blocks
        strip->resize(600, 26);
        strip->onPauseAndSeek = [this](double t) {
            calls.push_back("seek");
            seeks.push_back(t);
        };
        strip->onSelectSegment = [this](const rc::ZoomSegment& s) {
            calls.push_back("select");
            selections.push_back({s.id});
        };
        strip->onSelectSegments = [this](const std::set<QUuid>& ids) {
            calls.push_back("selectMany");
            selections.push_back(ids);
        };
        strip->onDeselect = [this] { calls.push_back("deselect"); };
        strip->onMoveSegment = [this](const rc::ZoomSegment& s, double start) {
            calls.push_back("move");
            moves.push_back({s.startSeconds, start});
        };
        strip->onResizeSegment = [this](const rc::ZoomSegment&, SegmentsStrip::Edge edge, double t) {
            calls.push_back("resize");
            resizes.push_back({edge, t});
        };
        strip->onDragPreview = [this](std::optional<rc::ZoomSegment> s, std::optional<SegmentsStrip::Edge>) {
            // A run of previews is written down once.
            if (!s) calls.push_back("withdraw");
            else if (calls.empty() || calls.back() != "preview") calls.push_back("preview");
            previews.push_back(s);
        };
        strip->refresh();
    }
    void clear() {
        calls.clear();
        seeks.clear();
        selections.clear();
        moves.clear();
        resizes.clear();
        previews.clear();
    }
    QImage render() {
        QImage image(strip->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        strip->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    }
};

} // namespace

// A click on the empty strip seeks there and clears a selection (only seeks without one); a click
// in a block, narrow or not, seeks to the clicked time and selects that block.
TEST_F(Strip, ClicksSeekAndSelect) {
    state.segments = {segment(10, 22), segment(40, 43)}; // 120 and 30 points wide
    strip->refresh();
    const struct {
        const char* what;
        double x;
        bool selected;
        std::vector<std::string> calls;
        double seek;
        int segment; // the one selected, -1 for none
    } cases[] = {
        {"empty strip at half, nothing selected", 300, false, {"seek"}, 30, -1},
        {"empty strip at half with a selection", 300, true, {"seek", "deselect"}, 30, -1},
        {"inside the wide block", 161, false, {"seek", "select"}, 16.1, 0},
        {"inside the narrow block", 415, true, {"seek", "select"}, 41.5, 1},
    };
    for (const auto& c : cases) {
        clear();
        state.selectedSegmentIds = c.selected ? std::set<QUuid>{state.segments[0].id} : std::set<QUuid>{};
        click(strip.get(), QPointF(c.x, 13));
        std::vector<std::string> seen;
        for (const auto& call : calls)
            if (call != "withdraw") seen.push_back(call);
        EXPECT_EQ(seen, c.calls) << c.what;
        ASSERT_EQ(seeks.size(), 1u) << c.what;
        EXPECT_NEAR(seeks[0], c.seek, 1e-9) << c.what;
        if (c.segment >= 0) {
            ASSERT_EQ(selections.size(), 1u) << c.what;
            EXPECT_EQ(*selections[0].begin(), state.segments[c.segment].id) << c.what;
        }
        EXPECT_TRUE(moves.empty() && resizes.empty()) << c.what << ": a click edits nothing";
    }
}

// Blocks lie one point inside their times, 4 points from the top and bottom; under 50 points of
// their own width they are narrow: a drag from the left half moves the start, from the right half
// the end; from 50 points the same drags move the whole segment.
TEST_F(Strip, NarrowBlocksAreResizedByTheHalfTheyAreGrabbedIn) {
    // 10 points a second: a block of 5.1 s is 49 points wide, one of 5.2 s 50 points.
    const struct {
        double length;
        double grabFraction;
        const char* expected; // "start", "end" or "move"
    } cases[] = {{5.1, 0.4, "start"}, {5.1, 0.6, "end"}, {5.2, 0.4, "move"}, {5.2, 0.6, "move"}}; // between the handles
    for (const auto& c : cases) {
        state.segments = {segment(20, 20 + c.length)};
        strip->refresh();
        const auto block = strip->block(state.segments[0]);
        EXPECT_NEAR(block.rect.left(), 201, 1e-9);
        EXPECT_NEAR(block.rect.top(), 4, 1e-9);
        EXPECT_NEAR(block.rect.height(), 18, 1e-9);
        EXPECT_NEAR(block.rect.width(), c.length * 10 - 2, 1e-9);
        EXPECT_EQ(block.narrow, c.length < 5.15) << c.length;
        clear();
        const QPointF from(block.rect.left() + block.rect.width() * c.grabFraction, 13);
        drag(strip.get(), from, from + QPointF(-20, 0)); // two seconds earlier
        const std::string what = std::to_string(c.length) + " s grabbed at " + std::to_string(c.grabFraction);
        if (std::string(c.expected) == "move") {
            ASSERT_EQ(moves.size(), 1u) << what;
            EXPECT_NEAR(moves[0].second, 18, 1e-9) << what;
            EXPECT_TRUE(resizes.empty()) << what;
        } else {
            ASSERT_EQ(resizes.size(), 1u) << what;
            const bool start = std::string(c.expected) == "start";
            EXPECT_EQ(resizes[0].first, start ? SegmentsStrip::Edge::start : SegmentsStrip::Edge::end) << what;
            EXPECT_NEAR(resizes[0].second, (start ? 20 : 20 + c.length) - 2, 1e-9) << what;
            EXPECT_TRUE(moves.empty()) << what;
        }
        // The preview is withdrawn before the edit is handed on.
        ASSERT_GE(calls.size(), 3u) << what << ": " << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[calls.size() - 3], "preview") << what;
        EXPECT_EQ(calls[calls.size() - 2], "withdraw") << what;
        EXPECT_FALSE(previews.back().has_value()) << what;
    }
}

// While a block is dragged it is drawn where the drop would put it: against its neighbour, never
// over it; the drop then snaps back to the stored range until the viewer applies the edit.
TEST_F(Strip, ADraggedBlockIsDrawnWhereTheDropWouldPutIt) {
    state.segments = {segment(10, 20), segment(30, 40)};
    strip->refresh();
    const QPointF from = strip->block(state.segments[0]).rect.center();
    send(strip.get(), QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(strip.get(), QEvent::MouseMove, from + QPointF(200, 0), Qt::LeftButton); // 20 s later: into the neighbour
    ASSERT_TRUE(strip->activeDrag().has_value());
    EXPECT_EQ(strip->activeDrag()->kind, SegmentsStrip::ActiveDrag::Kind::body);
    EXPECT_NEAR(strip->activeDrag()->deltaSec, 20, 1e-9);
    const auto [s, e] = strip->displayedRange(state.segments[0]);
    EXPECT_NEAR(s, 20, 1e-9) << "stops at the neighbour's start less its length";
    EXPECT_NEAR(e, 30, 1e-9);
    ASSERT_TRUE(previews.back().has_value());
    EXPECT_NEAR(previews.back()->startSeconds, 20, 1e-9);
    send(strip.get(), QEvent::MouseButtonRelease, from + QPointF(200, 0), Qt::NoButton);
    EXPECT_FALSE(strip->activeDrag().has_value());
    EXPECT_NEAR(strip->block(state.segments[0]).rect.left(), 101, 1e-9);
}

// A block drag of 0.005 s changes nothing; an edge handle's drag of the same size still resizes.
TEST_F(Strip, TinyBlockDragsCommitNothingButHandleDragsAlwaysResize) {
    // 600 points a second: 0.005 s is 3 points, just enough not to be a click.
    state.duration = 2;
    strip->resize(1200, 26);
    state.segments = {segment(0.2, 1.6)};
    strip->refresh();
    const QPointF middle = strip->block(state.segments[0]).rect.center();
    drag(strip.get(), middle, middle + QPointF(3, 0));
    EXPECT_TRUE(moves.empty() && resizes.empty());
    EXPECT_TRUE(seeks.empty()) << "3 points of movement is no click";
    clear();
    hoverAt(strip.get(), middle);
    const auto handles = strip->edgeHandles(state.segments[0]);
    ASSERT_EQ(handles.size(), 2u);
    const QPointF grip = handles[1].second.center();
    drag(strip.get(), grip, grip + QPointF(3, 0));
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].first, SegmentsStrip::Edge::end);
    EXPECT_NEAR(resizes[0].second, 1.605, 1e-9);
}

// Handles show while a block is hovered, and only on blocks of 50 points and more; the pointer is
// the resize arrow over a handle or a narrow block, the open hand over a block, and the app's
// selection cursor again once it leaves them.
TEST_F(Strip, HoverShowsHandlesAndTheMatchingCursors) {
    state.segments = {segment(5, 9), segment(20, 32)}; // 38 and 118 points wide
    strip->refresh();
    const auto narrow = strip->block(state.segments[0]), wide = strip->block(state.segments[1]);
    EXPECT_TRUE(strip->edgeHandles(state.segments[1]).empty()) << "not hovered";
    hoverAt(strip.get(), narrow.rect.center());
    EXPECT_EQ(strip->hoveredSegmentId(), state.segments[0].id);
    EXPECT_TRUE(strip->edgeHandles(state.segments[0]).empty());
    EXPECT_EQ(strip->cursor().shape(), Qt::SizeHorCursor);
    hoverAt(strip.get(), wide.rect.center());
    EXPECT_EQ(strip->hoveredSegmentId(), state.segments[1].id);
    const auto handles = strip->edgeHandles(state.segments[1]);
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0].second, QRectF(wide.rect.left(), 4, 16, 18));
    EXPECT_EQ(handles[1].second, QRectF(wide.rect.right() - 16, 4, 16, 18));
    EXPECT_EQ(strip->cursor().shape(), Qt::OpenHandCursor);
    hoverAt(strip.get(), handles[0].second.center());
    EXPECT_EQ(strip->cursor().shape(), Qt::SizeHorCursor);
    hoverAt(strip.get(), QPointF(500, 13));
    EXPECT_FALSE(strip->hoveredSegmentId().has_value());
    EXPECT_TRUE(strip->edgeHandles(state.segments[1]).empty());
    EXPECT_EQ(strip->cursor().shape(), Qt::BitmapCursor) << "the drawn selection cursor";
    // While the end handle is dragged only that handle remains.
    hoverAt(strip.get(), wide.rect.center());
    const QPointF end = strip->edgeHandles(state.segments[1])[1].second.center();
    send(strip.get(), QEvent::MouseButtonPress, end, Qt::LeftButton);
    send(strip.get(), QEvent::MouseMove, end + QPointF(10, 0), Qt::LeftButton);
    const auto during = strip->edgeHandles(state.segments[1]);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].first, SegmentsStrip::Edge::end);
    send(strip.get(), QEvent::MouseButtonRelease, end + QPointF(10, 0), Qt::NoButton);
}

// Dragging across the empty strip selects what the marquee spans, either way round, live and at
// the end; a block that only touches the span is left out, and under 4 points it is a click.
TEST_F(Strip, TheMarqueeSelectsTheBlocksItSpans) {
    // 10–20 s ends exactly at 20 s = x 200; 25–28 s and 45–50 s.
    state.segments = {segment(10, 20), segment(25, 28), segment(45, 50)};
    strip->refresh();
    const std::set<QUuid> middle = {state.segments[1].id};
    for (const auto& [from, to] : {std::pair{200.0, 300.0}, std::pair{300.0, 200.0}}) {
        clear();
        send(strip.get(), QEvent::MouseButtonPress, QPointF(from, 24), Qt::LeftButton);
        send(strip.get(), QEvent::MouseMove, QPointF(from + (to - from) / 2, 24), Qt::LeftButton);
        ASSERT_TRUE(strip->marquee().has_value());
        EXPECT_EQ(strip->marquee()->startX, from);
        send(strip.get(), QEvent::MouseMove, QPointF(to, 24), Qt::LeftButton);
        const QImage shown = render();
        send(strip.get(), QEvent::MouseButtonRelease, QPointF(to, 24), Qt::NoButton);
        EXPECT_FALSE(strip->marquee().has_value());
        ASSERT_FALSE(selections.empty());
        EXPECT_EQ(selections.back(), middle) << from << " to " << to;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "selectMany"), 3) << "each change and the end";
        EXPECT_TRUE(seeks.empty());
        // The marquee is drawn in the blocks' cyan over the empty strip between the two positions.
        const QColor inside = shown.pixelColor(290, 6);
        EXPECT_GT(inside.blue(), inside.red() + 10) << from << " to " << to;
    }
    EXPECT_EQ(strip->marqueeSelection(0, 600).size(), 3u);
    EXPECT_EQ(strip->marqueeSelection(600, 450).size(), 1u);
    clear();
    send(strip.get(), QEvent::MouseButtonPress, QPointF(300, 24), Qt::LeftButton);
    send(strip.get(), QEvent::MouseMove, QPointF(303, 24), Qt::LeftButton);
    EXPECT_FALSE(strip->marquee().has_value()) << "3 points is not yet a marquee";
    send(strip.get(), QEvent::MouseButtonRelease, QPointF(303, 24), Qt::NoButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"seek"}));
    EXPECT_NEAR(seeks[0], 30.3, 1e-9);
}

// Blocks are cyan with darker ends where their zoom ramps in and out; blocks under 28 points and
// ramps of 0.01 s or less have no shading. The selected or playing block is brighter.
TEST_F(Strip, BlocksShadeTheirRampsAndBrightenWhenActive) {
    const struct {
        double start, end, ramp;
        bool shaded;
    } cases[] = {{5, 15, 2, true}, {20, 30, 0.01, false}, {40, 42.6, 1, false} /* 24 points */};
    state.segments.clear();
    for (const auto& c : cases) state.segments.push_back(segment(c.start, c.end, c.ramp));
    strip->refresh();
    ASSERT_TRUE(waitFor([&] { return strip->hintOpacity() == 0; }));
    const QImage image = render();
    for (size_t i = 0; i < state.segments.size(); ++i) {
        const QRectF r = strip->block(state.segments[i]).rect;
        const int y = int(r.center().y());
        const QColor end = image.pixelColor(int(r.left() + 3), y), middle = image.pixelColor(int(r.center().x()), y);
        EXPECT_GT(middle.blue(), 90) << i << ": a cyan block";
        if (cases[i].shaded)
            EXPECT_LT(end.blue(), middle.blue() - 15) << i << ": the ramp darkens the end";
        else
            EXPECT_NEAR(end.blue(), middle.blue(), 4) << i << ": no shading";
    }
    const QRectF first = strip->block(state.segments[1]).rect;
    const int restBlue = image.pixelColor(first.center().toPoint()).blue();
    state.selectedSegmentIds = {state.segments[1].id};
    EXPECT_GT(render().pixelColor(first.center().toPoint()).blue(), restBlue + 20) << "selected";
    state.selectedSegmentIds.clear();
    strip->time = [] { return 25.0; };
    EXPECT_GT(render().pixelColor(first.center().toPoint()).blue(), restBlue + 20) << "under the playhead";
}

// An empty strip says how to make a zoom, in words the keyboard has ("Ctrl"); the first segment
// fades the hint out over 0.18 s, and removing the last fades it back in.
TEST_F(Strip, TheEmptyStripHintFadesOutWhenASegmentArrives) {
    EXPECT_EQ(strip->hintOpacity(), 1);
    const auto lit = [&] {
        const QImage image = render();
        int bright = 0;
        for (int x = 200; x < 400; ++x)
            for (int y = 0; y < 26; ++y) bright += qGray(image.pixel(x, y)) > 60;
        return bright;
    };
    EXPECT_GT(lit(), 20) << "the hint is drawn";
    state.segments = {segment(1, 3)};
    QElapsedTimer clock;
    clock.start();
    strip->refresh();
    EXPECT_GT(strip->hintOpacity(), 0.5) << "fading, not gone at once";
    ASSERT_TRUE(waitFor([&] { return strip->hintOpacity() == 0; }));
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_EQ(lit(), 0);
    state.segments.clear();
    strip->refresh();
    ASSERT_TRUE(waitFor([&] { return strip->hintOpacity() == 1; }));
}

// Every symbol of the bar is drawn with paths: each leaves pixels, and no two look alike.
TEST(DrawnSymbols, EverySymbolIsDrawnAndDistinct) {
    ensureApplication();
    const Symbol all[] = {Symbol::xmark,       Symbol::checkmark,   Symbol::play,         Symbol::pause,
                          Symbol::goBackward10, Symbol::goForward10, Symbol::scissors,     Symbol::textQuote,
                          Symbol::speakerWave, Symbol::speakerSlash, Symbol::expand,       Symbol::backdrop};
    std::vector<QImage> drawn;
    for (Symbol s : all) {
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        quillora::viewer::paintSymbol(p, s, QRectF(4, 4, 24, 24), Qt::white);
        p.end();
        int ink = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) ink += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(ink, 25) << int(s);
        for (size_t i = 0; i < drawn.size(); ++i) EXPECT_NE(drawn[i], image) << int(s) << " looks like " << i;
        drawn.push_back(image);
    }
}

namespace {
QColor cornerOf(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    w.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image.pixelColor(3, w.height() / 2); // inside the rounded shape, left of the label
}
void enter(QWidget& w) {
    QEnterEvent e(QPointF(2, 2), QPointF(2, 2), w.mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(&w, &e);
}
void leave(QWidget& w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(&w, &e);
}
} // namespace

// A chip is clear at rest, faintly lit while the pointer is over it and brightest when active; an
// icon button is lit only while hovered. Help falls back from the help text to the title.
TEST(Chips, HoverAndActiveLooksAndHelp) {
    ensureApplication();
    EditChip chip(QString("Trim"), Symbol::scissors, QString("Trim (Ctrl+T)"));
    EXPECT_EQ(chip.height(), 32);
    EXPECT_EQ(chip.toolTip(), "Trim (Ctrl+T)");
    const int rest = cornerOf(chip).red();
    enter(chip);
    EXPECT_TRUE(chip.hovering());
    const int hovered = cornerOf(chip).red();
    leave(chip);
    EXPECT_FALSE(chip.hovering());
    chip.setActive(true);
    const int active = cornerOf(chip).red();
    EXPECT_EQ(rest, 0);
    EXPECT_NEAR(hovered, 255 * 0.08, 3);
    EXPECT_NEAR(active, 255 * 0.15, 3);

    EditChip untitled(std::nullopt, Symbol::backdrop, QString("Background"));
    EXPECT_EQ(untitled.width(), 12 + 16 + 12) << "only its symbol";
    EXPECT_EQ(untitled.toolTip(), "Background");
    EditChip titledOnly(QString("Script"), Symbol::textQuote, std::nullopt);
    EXPECT_EQ(titledOnly.toolTip(), "Script");
    EditChip bare(std::nullopt, Symbol::textQuote, std::nullopt);
    EXPECT_TRUE(bare.toolTip().isEmpty());

    ChromeButton button(Symbol::expand, 18, 32);
    EXPECT_EQ(button.size(), QSize(32, 32));
    EXPECT_EQ(cornerOf(button).red(), 0);
    enter(button);
    EXPECT_NEAR(cornerOf(button).red(), 255 * 0.10, 3);
    leave(button);
    EXPECT_EQ(cornerOf(button).red(), 0);
}

// The edit bar's tools and transport are drawn buttons that follow the state: the play symbol
// turns to pause while playing, the speaker is struck through while muted, the script chip is
// active while the script shows.
TEST(EditBarTools, ButtonsFollowTheState) {
    ensureApplication();
    rc::EditBarState state;
    state.duration = 6;
    state.hasAudio = true;
    rc::ViewerFooterState controls;
    controls.scriptEnabled = true;
    rc::TrimState trim;
    EditBar bar(state, controls, trim, {}, [] { return 0.0; });
    bar.resize(1000, 144);
    bar.refresh();
    for (const char* name : {"back10", "playPause", "forward10", "mute", "fullscreen"})
        EXPECT_NE(bar.chromeButton(name), nullptr) << name;
    EXPECT_EQ(bar.chromeButton("playPause")->symbol(), Symbol::play);
    EXPECT_EQ(bar.chromeButton("playPause")->size(), QSize(40, 40));
    EXPECT_EQ(bar.chromeButton("back10")->size(), QSize(36, 36));
    EXPECT_EQ(bar.chromeButton("mute")->symbol(), Symbol::speakerWave);
    EXPECT_FALSE(bar.chip("scriptChip")->isActive());
    state.isPlaying = true;
    state.isMuted = true;
    controls.scriptVisible = true;
    bar.refresh();
    EXPECT_EQ(bar.chromeButton("playPause")->symbol(), Symbol::pause);
    EXPECT_EQ(bar.chromeButton("playPause")->toolTip(), "Pause");
    EXPECT_EQ(bar.chromeButton("mute")->symbol(), Symbol::speakerSlash);
    EXPECT_EQ(bar.chromeButton("mute")->toolTip(), "Unmute (M)");
    EXPECT_TRUE(bar.chip("scriptChip")->isActive());
    EXPECT_EQ(bar.chip("scriptChip")->toolTip(), "Hide Script (Ctrl+\\)");
}

// Muting fades the waveform's bars out over a quarter second while the playhead stays; unmuting
// fades them back.
TEST(Waveform, MutingFadesTheBarsButNotThePlayhead) {
    ensureApplication();
    rc::EditBarState state;
    state.duration = 10;
    state.peaks.assign(100, 0.8f);
    WaveformView waveform;
    waveform.state = &state;
    // The playhead line lands on whole pixels at x = 200 (f × (400 − 1.5)).
    waveform.time = [] { return 10 * 200 / 398.5; };
    waveform.resize(400, 54);
    waveform.refresh();
    const auto shot = [&] {
        QImage image(waveform.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    const QColor barBefore = shot().pixelColor(302, 27); // an unplayed bar, right of the playhead
    EXPECT_GT(barBefore.red(), 20);
    EXPECT_EQ(waveform.barsOpacity(), 1);
    state.isMuted = true;
    QElapsedTimer clock;
    clock.start();
    waveform.refresh();
    EXPECT_GT(waveform.barsOpacity(), 0.5) << "fading, not gone at once";
    ASSERT_TRUE(waitFor([&] { return waveform.barsOpacity() == 0; }));
    EXPECT_GE(clock.elapsed(), 200);
    const QImage muted = shot();
    EXPECT_LT(muted.pixelColor(302, 27).red(), 5) << "no bars";
    const QColor line = muted.pixelColor(200, 5);
    EXPECT_GT(line.red(), 180) << "the playhead line stays";
    state.isMuted = false;
    waveform.refresh();
    ASSERT_TRUE(waitFor([&] { return waveform.barsOpacity() == 1; }));
    EXPECT_EQ(shot().pixelColor(302, 27), barBefore);
}

// The waveform's playhead: where the item's time is, kept where it was while the item cannot tell
// a time, and hidden without an item, without a duration or without size. While the peaks load a
// small indicator turns beside "Loading waveform".
TEST(Waveform, ThePlayheadFollowsTheItemAndHidesWithoutADuration) {
    ensureApplication();
    rc::EditBarState state;
    state.duration = 10;
    state.peaks.assign(100, 0.8f);
    double itemTime = 2.5;
    WaveformView waveform;
    waveform.state = &state;
    waveform.time = [&] { return itemTime; };
    waveform.resize(400, 54);
    waveform.refresh();
    const auto pinkColumns = [&] {
        QImage image(waveform.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        int columns = 0;
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, 2); // above the bars: only the wash and the line
            if (c.red() > 40 && c.red() > c.green() + 20) ++columns;
        }
        return columns;
    };
    const struct {
        const char* what;
        std::function<void()> set;
        std::optional<double> fraction;
    } cases[] = {
        {"a quarter in", [&] { itemTime = 2.5; }, 0.25},
        {"a time the item cannot tell keeps the line", [&] { itemTime = std::nan(""); }, 0.25},
        {"past the end", [&] { itemTime = 12; }, 1.0},
        {"no duration (no readable descriptor)", [&] { state.duration = 0; }, std::nullopt},
        {"no item", [&] { state.duration = 10, waveform.time = nullptr; }, std::nullopt},
    };
    for (const auto& c : cases) {
        c.set();
        EXPECT_EQ(waveform.playheadFraction(), c.fraction) << c.what;
        const int columns = pinkColumns();
        if (c.fraction) EXPECT_GE(columns, int(*c.fraction * 398) - 1) << c.what;
        else EXPECT_EQ(columns, 0) << c.what << ": no wash, no line";
    }
    state.isLoading = true;
    waveform.refresh();
    EXPECT_TRUE(waveform.spinnerRunning());
    state.isLoading = false;
    waveform.refresh();
    EXPECT_FALSE(waveform.spinnerRunning());
}

// The bars are drawn once for a set of peaks and a size; frames only show the played part of them.
TEST(Waveform, BarsAreDrawnOncePerPeaksAndSize) {
    ensureApplication();
    rc::EditBarState state;
    state.duration = 10;
    state.peaks.assign(600, 0.5f);
    double t = 0;
    WaveformView waveform;
    waveform.state = &state;
    waveform.time = [&] { return t; };
    waveform.resize(600, 54);
    waveform.refresh();
    QImage image(waveform.size(), QImage::Format_ARGB32_Premultiplied);
    for (int frame = 0; frame < 30; ++frame) {
        t = frame * 0.3;
        waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    }
    EXPECT_EQ(waveform.barDrawings(), 1);
    // A bar is pink once its centre is played: at 5 s of 10, the first 300 of 600 bars.
    t = 5.0;
    image.fill(Qt::black);
    waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor played = image.pixelColor(298, 27), unplayed = image.pixelColor(303, 27);
    EXPECT_GT(played.red(), played.green() + 40) << "pink";
    EXPECT_LT(std::abs(unplayed.red() - unplayed.green()), 10) << "pale";
    state.peaks.assign(600, 0.2f);
    waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(waveform.barDrawings(), 2);
    waveform.resize(500, 54);
    waveform.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    EXPECT_EQ(waveform.barDrawings(), 3);
}

// While playing, the zoom strip redraws on a schedule of 60 a second and the waveform's bars on one of
// 120, each never faster; the time readout keeps its 30. Each schedule redraws its own part only.
// Paused, no schedule runs, so nothing redraws by itself. (What is checked is the schedule, not how
// closely a busy machine keeps it.)
TEST(EditBarTools, WhilePlayingTheStripAndTheWaveformRedrawAtTheirOwnRates) {
    ensureApplication();
    rc::EditBarState state;
    state.duration = 60;
    state.peaks.assign(200, 0.5f);
    state.isPlaying = true;
    rc::ViewerFooterState controls;
    rc::TrimState trim;
    EditBar bar(state, controls, trim, {}, [] { return 0.0; });
    bar.resize(1000, 144);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));

    struct Schedule {
        const char* name;
        int hz;
        QTimer* timer = nullptr;
    };
    Schedule schedules[] = {{"readoutSchedule", 30}, {"stripSchedule", 60}, {"waveformSchedule", 120}};
    for (Schedule& s : schedules) {
        s.timer = bar.findChild<QTimer*>(s.name, Qt::FindDirectChildrenOnly);
        ASSERT_NE(s.timer, nullptr) << s.name;
        EXPECT_TRUE(s.timer->isActive()) << s.name << " runs while playing";
        EXPECT_EQ(s.timer->timerType(), Qt::PreciseTimer) << s.name;
        EXPECT_GE(s.timer->interval() * s.hz, 1000) << s.name << " never faster than " << s.hz << " a second";
        EXPECT_LT((s.timer->interval() - 1) * s.hz, 1000) << s.name << " as often as " << s.hz << " a second";
    }
    QTimer* readout = schedules[0].timer;
    QTimer* strip = schedules[1].timer;
    QTimer* waveform = schedules[2].timer;

    struct PaintCounter : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++count;
            return false;
        }
    } stripPaints, waveformPaints;
    bar.strip()->installEventFilter(&stripPaints);
    bar.waveform()->installEventFilter(&waveformPaints);
    // All three running: both parts redraw again and again with nothing else asking.
    ASSERT_TRUE(waitFor([&] { return stripPaints.count >= 3 && waveformPaints.count >= 3; }, 20000))
        << stripPaints.count << " strip and " << waveformPaints.count << " waveform paints";

    // One schedule at a time: each redraws its own part and nothing else. The playhead's clock stands
    // at 5 s meanwhile, so a readout that redrew would show it.
    auto runAlone = [&](QTimer* running) {
        for (QTimer* t : {readout, strip, waveform}) t->stop();
        // Paints already asked for land before the count starts.
        for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
        stripPaints.count = waveformPaints.count = 0;
        running->start();
    };
    const QString readoutBefore = bar.timeReadout()->text();
    state.clockAnchorTime = 5;
    state.clockRate = 0;
    runAlone(strip);
    ASSERT_TRUE(waitFor([&] { return stripPaints.count >= 3; }, 20000));
    EXPECT_EQ(waveformPaints.count, 0) << "the strip's schedule redrew the waveform";
    EXPECT_EQ(bar.timeReadout()->text(), readoutBefore) << "the strip's schedule moved the readout";

    runAlone(waveform);
    ASSERT_TRUE(waitFor([&] { return waveformPaints.count >= 3; }, 20000));
    EXPECT_EQ(stripPaints.count, 0) << "the waveform's schedule redrew the strip";
    EXPECT_EQ(bar.timeReadout()->text(), readoutBefore) << "the waveform's schedule moved the readout";

    runAlone(readout);
    ASSERT_TRUE(waitFor([&] { return bar.timeReadout()->text().contains("00:05"); }, 20000)) << bar.timeReadout()->text().toStdString();
    EXPECT_EQ(stripPaints.count, 0) << "the readout's schedule redrew the strip";
    EXPECT_EQ(waveformPaints.count, 0) << "the readout's schedule redrew the waveform";

    // Paused: no schedule runs.
    state.isPlaying = false;
    bar.refresh();
    for (const Schedule& s : schedules) EXPECT_FALSE(s.timer->isActive()) << s.name << " runs while paused";
    // Playing again: all three run again.
    state.isPlaying = true;
    bar.refresh();
    for (const Schedule& s : schedules) EXPECT_TRUE(s.timer->isActive()) << s.name << " stopped after a pause";
}
