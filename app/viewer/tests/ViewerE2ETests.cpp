// The unified viewer with the recording player installed as the application installs it, on a
// private desktop with PulseAudio: a generated recording plays within its saved trim, exact seeks
// put the asked frame on the screen, and the keys, grips, wheel, strip, chooser and transcript edit
// the descriptor, mirrored into the recording folder, announced and undoable.
#include "ViewerSession.h"

#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/export/BackdropRenderer.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/viewer/ViewerHosting.h"
#include "quillora/recordingcore/WaveformPeaks.h"

#include <fstream>
#include <map>

#include <QAccessible>
#include <QClipboard>
#include <QCursor>
#include <QColorDialog>
#include <QLineEdit>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <QMenu>
#include <QGraphicsOpacityEffect>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QToolBar>
#include <gtest/gtest.h>

using namespace viewertest;
using quillora::viewer::RecordingViewer;


TEST_F(ViewerE2E, PlaysWithinTheSavedTrimWithSound) {
    ASSERT_TRUE(session.desktop->soundReady());
    open(generatedMovie(session.desktop->scratch()));
    EXPECT_TRUE(player().hasSoundOutput());
    // It plays at once from the saved start (2 s).
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    ASSERT_TRUE(waitFor([&] { return player().currentFrameTime() >= 2.0; }));
    EXPECT_LT(player().currentFrameTime(), 3.0);
    keepScreenshot(grabScreen(controller->viewerWindow()->frameGeometry()), "viewer-normal");
    // ... and stops at the saved end (8 s) by itself.
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }, 90));
    EXPECT_DOUBLE_EQ(player().currentTime(), 8.0);
    settleEvents(200);
    const int last = readBarcode(screenVideo());
    EXPECT_GE(last, 230);
    EXPECT_LE(last, 240);
    // Space near the end starts over at the saved start.
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    EXPECT_LT(player().currentTime(), 3.0);
    key(Qt::Key_Space);
    EXPECT_FALSE(player().isPlaying());
}

TEST_F(ViewerE2E, ExactSeeksPutTheAskedFrameOnTheScreen) {
    open(generatedMovie(session.desktop->scratch()));
    for (int frame : {75, 123, 200, 61, 239, 119, 120})
        EXPECT_EQ(seekAndRead(frame / 30.0), frame) << "frame " << frame;
}

TEST_F(ViewerE2E, TrimByKeysAndGripIsWrittenMirroredAnnouncedAndUndone) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    key(Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    auto* overlay = viewer()->editBar()->trimOverlay();
    ASSERT_TRUE(waitFor([&] { return overlay->isVisible(); }));
    keepScreenshot(grabScreen(controller->viewerWindow()->frameGeometry()), "viewer-trim");
    // The end grip dragged left by a tenth of the width: 8 s becomes 7 s.
    const QRectF grip = overlay->gripRect(quillora::recordingcore::TrimTimeline::Side::end);
    drag(overlay, grip.center(), grip.center() - QPointF(overlay->width() / 10.0, 0));
    EXPECT_NEAR(viewer()->trimState().endRatio, 0.7, 0.01);
    key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(viewer()->footerState().trimActive);
    const auto d = descriptor();
    EXPECT_NEAR(d["trim"]["startOffset"].get<double>(), 2.0, 1e-9);
    EXPECT_NEAR(d["trim"]["endOffset"].get<double>(), 3.0, 0.1);
    EXPECT_TRUE(d["customKey"]["kept"].get<bool>());
    // Pretty printed with sorted keys.
    EXPECT_EQ(readText(library->descriptor), d.dump(2) + "\n");
    EXPECT_EQ(manifest()["trim"], d["trim"]);
    // One notification per write (trim, then zoom edits), each with the stem.
    ASSERT_TRUE(waitFor([&] { return notifications.size() >= 2; }));
    settleEvents(100);
    EXPECT_EQ(notifications, (std::vector<QString>{"Rec", "Rec"}));
    // The player keeps to the new range.
    ASSERT_TRUE(waitFor([&] { return player().forwardEnd() && std::abs(*player().forwardEnd() - (10 - d["trim"]["endOffset"].get<double>())) < 1e-9; }));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(descriptor()["trim"], (nlohmann::json{{"endOffset", 2.0}, {"startOffset", 2.0}}));
    EXPECT_EQ(manifest()["trim"], descriptor()["trim"]);
    EXPECT_DOUBLE_EQ(*player().forwardEnd(), 8.0);
    // Escape leaves trim mode without writing.
    key(Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    const std::string before = readText(library->descriptor);
    key(Qt::Key_Escape);
    EXPECT_FALSE(viewer()->footerState().trimActive);
    EXPECT_EQ(readText(library->descriptor), before);
}

// The current time as the edit bar's readout shows it ("00:03" of "00:03 / 00:06").
QString shownTime(quillora::viewer::EditBar* bar) {
    QTextDocument text;
    text.setHtml(bar->timeReadout()->text());
    return text.toPlainText().section(" / ", 0, 0).trimmed();
}

// Paused, every way of moving the playhead shows its new time at once (nothing redraws by itself
// while paused). Saved trim 2–8 s: the edit bar runs 0–6 s.
TEST_F(ViewerE2E, PausedSeeksShowTheirTimeInTheReadout) {
    open(generatedMovie(session.desktop->scratch()));
    auto* bar = viewer()->editBar();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    auto* strip = bar->strip();
    const struct {
        const char* what;
        std::function<void()> act;
        QString shown;
    } cases[] = {
        {"a click halfway along the empty strip", [&] { QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 2, strip->height() / 2)); }, "00:03"},
        {"back 10 s", [&] { QTest::mouseClick(bar->button("back10"), Qt::LeftButton); }, "00:00"},
        {"forward 10 s", [&] { QTest::mouseClick(bar->button("forward10"), Qt::LeftButton); }, "00:06"},
        {"a click a sixth along the strip", [&] { QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 6 + 1, strip->height() / 2)); }, "00:01"},
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_TRUE(waitFor([&] { return shownTime(bar) == c.shown; }, 5)) << c.what << ": shows " << shownTime(bar).toStdString();
        EXPECT_FALSE(player().isPlaying()) << c.what;
    }
}

// A skip that could not move the playhead is disabled: "Back 10s" at the start, "Forward 10s" at
// the end; each comes back as soon as the playhead has room its way. Saved trim 2–8 s: the edit
// bar runs 0–6 s.
TEST_F(ViewerE2E, SkipButtonsAreEnabledOnlyWhileThePlayheadHasRoomTheirWay) {
    open(generatedMovie(session.desktop->scratch()));
    auto* bar = viewer()->editBar();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    QToolButton* back = bar->button("back10");
    QToolButton* forward = bar->button("forward10");
    auto* strip = bar->strip();
    const struct {
        const char* what;
        std::function<void()> act;
        QString shown;
        bool backEnabled, forwardEnabled;
    } cases[] = {
        {"back 10 s to the start", [&] { QTest::mouseClick(back, Qt::LeftButton); }, "00:00", false, true},
        {"back 10 s again, disabled", [&] { QTest::mouseClick(back, Qt::LeftButton); }, "00:00", false, true},
        {"forward 10 s to the end", [&] { QTest::mouseClick(forward, Qt::LeftButton); }, "00:06", true, false},
        {"forward 10 s again, disabled", [&] { QTest::mouseClick(forward, Qt::LeftButton); }, "00:06", true, false},
        {"a click halfway along the strip", [&] { QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 2, strip->height() / 2)); }, "00:03", true, true},
        {"back 10 s from the middle", [&] { QTest::mouseClick(back, Qt::LeftButton); }, "00:00", false, true},
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_TRUE(waitFor([&] { return shownTime(bar) == c.shown; }, 5)) << c.what << ": shows " << shownTime(bar).toStdString();
        EXPECT_TRUE(waitFor([&] { return back->isEnabled() == c.backEnabled && forward->isEnabled() == c.forwardEnabled; }, 5))
            << c.what << ": back " << back->isEnabled() << ", forward " << forward->isEnabled();
        EXPECT_FALSE(player().isPlaying()) << c.what;
    }
    // Playing from the start, back comes on with the first moment played.
    key(Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return back->isEnabled(); }, 5));
}

// A recording takes none of the Edit menu's keys but Copy (Ctrl+C copies it): the viewer says so,
// and the app's Edit items Cut, Paste, Duplicate and Select All show disabled over it. Typed
// anyway, those keys change nothing of the recording.
TEST_F(ViewerE2E, ARecordingTakesNoEditKeyButCopy) {
    open(generatedMovie(session.desktop->scratch()));
    EXPECT_TRUE(controller->takesEditCommand("copy:"));
    const std::string before = readText(library->descriptor);
    const std::pair<const char*, Qt::Key> keys[] = {
        {"cut:", Qt::Key_X}, {"paste:", Qt::Key_V}, {"duplicate:", Qt::Key_D}, {"selectAll:", Qt::Key_A}};
    for (const auto& [action, k] : keys) {
        EXPECT_FALSE(controller->takesEditCommand(action)) << action;
        key(k, Qt::ControlModifier);
        EXPECT_EQ(readText(library->descriptor), before) << action;
        EXPECT_FALSE(viewer()->footerState().trimActive) << action;
    }
}

// F hides the bars for the video alone; every way out of full screen brings them back.
TEST_F(ViewerE2E, LeavingTheVideoOnlyFullScreenAnyWayBringsTheBarsBack) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    QWidget* window = controller->viewerWindow();
    auto* bar = viewer()->editBar();
    const auto toolbars = window->findChildren<QToolBar*>(QString(), Qt::FindDirectChildrenOnly);
    std::vector<bool> toolbarsShown;
    for (auto* t : toolbars) toolbarsShown.push_back(t->isVisible());
    const struct {
        const char* way;
        std::function<void()> leave;
    } ways[] = {
        {"Escape", [&] { key(Qt::Key_Escape); }},
        {"Ctrl+Shift+F", [&] { key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier); }},
        {"F again", [&] { key(Qt::Key_F); }},
    };
    for (const auto& w : ways) {
        key(Qt::Key_F);
        ASSERT_TRUE(waitFor([&] { return window->isFullScreen() && !bar->isVisible(); }, 20)) << w.way;
        ASSERT_TRUE(viewer()->videoOnlyFullScreen());
        w.leave();
        EXPECT_TRUE(waitFor([&] { return !window->isFullScreen() && bar->isVisible(); }, 20)) << w.way;
        EXPECT_FALSE(viewer()->videoOnlyFullScreen()) << w.way;
        for (qsizetype i = 0; i < toolbars.size(); ++i) EXPECT_EQ(toolbars[i]->isVisible(), toolbarsShown[size_t(i)]) << w.way;
        window->activateWindow();
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }, 20)) << w.way;
    }
}

namespace {

bool near(QColor c, QColor want, int tolerance = 24) {
    return std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
           std::abs(c.blue() - want.blue()) <= tolerance;
}

// Pixels of `image` inside `box` that `test` accepts.
int countPixels(const QImage& image, QRect box, const std::function<bool(QColor)>& test) {
    int n = 0;
    box = box.intersected(image.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) n += test(image.pixelColor(x, y));
    return n;
}

const QColor yellow(255, 199, 46), activeYellow(255, 219, 102);

} // namespace

// Ctrl+T: the trim overlay frames the kept 2–8 s in yellow with the kept length in a yellow bubble
// at its middle, time labels in dark capsules along the top, and grips that carry drawn chevrons.
// The pointer over a grip widens and brightens it and shows the resize pointer; a grip's drag
// leaves it idle at its end, though the pointer is still over it.
TEST_F(ViewerE2E, TrimOverlayDrawsTheKeptLengthLabelsChevronsAndTheHoveredGrip) {
    open(generatedMovie(session.desktop->scratch()));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    key(Qt::Key_T, Qt::ControlModifier);
    auto* bar = viewer()->editBar();
    auto* overlay = bar->findChild<quillora::viewer::TrimOverlay*>("trimOverlay");
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(waitFor([&] { return overlay->isVisible(); }));
    // The overlay lies at the edit bar's top-left corner: its points are the bar's.
    ASSERT_EQ(overlay->mapTo(bar, QPoint(0, 0)), QPoint(0, 0));
    const int w = overlay->width(), h = overlay->height();
    const int startX = int(w * 0.2), endX = int(w * 0.8), mid = w / 2;
    const auto shot = [&] { return bar->grab().toImage(); };
    QImage image = shot();
    ASSERT_EQ(image.width(), bar->width()) << "one image pixel per point";

    // The bubble: yellow around the middle, with dark text on it.
    const QRect bubble(mid - 14, h / 2 - 4, 28, 8);
    EXPECT_GT(countPixels(image, bubble, [](QColor c) { return near(c, yellow); }), 40);
    EXPECT_GT(countPixels(image, bubble, [](QColor c) { return c.lightness() < 90; }), 8);
    // The start label (2 s, "0:02.0") sits inside the kept range, 7 points from the top: light text on
    // a dark capsule; nothing yellow along the bottom where labels once were.
    const QRect startLabel(startX + 43 - 27, 8, 54, 10);
    EXPECT_GT(countPixels(image, startLabel, [](QColor c) { return c.lightness() > 200 && c.saturation() < 40; }), 8);
    EXPECT_EQ(countPixels(image, QRect(startX + 20, h - 14, 30, 8), [](QColor c) { return near(c, yellow); }), 0);
    // Idle grips are 12 wide with a dark chevron drawn at their middle.
    for (int gripLeft : {startX, endX - 12}) {
        EXPECT_GT(countPixels(image, QRect(gripLeft, h / 2 - 6, 12, 12), [](QColor c) { return c.lightness() < 110; }), 6)
            << "chevron in the grip at " << gripLeft;
        EXPECT_TRUE(near(image.pixelColor(gripLeft + 6, h - 20), yellow)) << gripLeft;
    }
    EXPECT_FALSE(near(image.pixelColor(endX - 14, h - 20), activeYellow));

    // The pointer comes over the end grip.
    QTest::mouseMove(overlay, QPoint(endX - 4, h - 20));
    ASSERT_TRUE(waitFor([&] { return overlay->activeGrip() == quillora::recordingcore::TrimTimeline::Side::end; }, 5));
    EXPECT_EQ(overlay->cursor().shape(), Qt::SizeHorCursor);
    EXPECT_TRUE(waitFor([&] { return near(shot().pixelColor(endX - 14, h - 20), activeYellow, 12); }, 5))
        << "the hovered grip is 16 wide and brighter";
    EXPECT_TRUE(near(shot().pixelColor(startX + 6, h - 20), yellow)) << "the other grip stays idle";
    // Its drag ends with the grip idle again under the pointer.
    drag(overlay, QPointF(endX - 4, h - 20), QPointF(endX - 34, h - 20));
    EXPECT_FALSE(overlay->activeGrip().has_value());
    EXPECT_LT(viewer()->trimState().endRatio, 0.8);
    // Away from the grips the pointer is the viewer's own again: the selection arrow the container
    // shows everywhere above the control row.
    QTest::mouseMove(overlay, QPoint(mid, h / 2));
    EXPECT_TRUE(waitFor([&] { return overlay->cursor().shape() == viewer()->container()->cursor().shape(); }, 5));
    EXPECT_EQ(overlay->cursor().shape(), Qt::BitmapCursor);
    key(Qt::Key_Escape);
}

// A kept range narrower than 24 points still gets a 24-point frame, pulled left to stay inside the
// overlay; the bubble shows only from a kept width of 90 points.
TEST(TrimOverlay, FrameKeepsTwentyFourPointsInsideAndTheBubbleNeedsNinetyPoints) {
    Session::shared();
    quillora::recordingcore::TrimState state;
    state.duration = 10;
    quillora::viewer::TrimOverlay overlay;
    overlay.trimState = &state;
    overlay.resize(300, 80);
    overlay.setAttribute(Qt::WA_NoSystemBackground);
    const auto draw = [&] {
        QImage image(overlay.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        overlay.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    state.startRatio = 290.0 / 300, state.endRatio = 1;
    QImage image = draw();
    // The frame's left line is at 300 − 24, left of both grips.
    EXPECT_TRUE(near(image.pixelColor(277, 60), yellow)) << "frame's left line";
    EXPECT_FALSE(near(image.pixelColor(272, 60), yellow)) << "dimmed before the frame";
    const struct {
        double kept;
        bool bubble;
    } widths[] = {{89.9, false}, {90, true}};
    for (const auto& c : widths) {
        state.startRatio = 100.0 / 300, state.endRatio = (100 + c.kept) / 300;
        image = draw();
        const int mid = int(100 + c.kept / 2);
        EXPECT_EQ(countPixels(image, QRect(mid - 10, 36, 20, 8), [](QColor p) { return p.alpha() > 200 && near(p, yellow); }) > 20,
                  c.bubble)
            << c.kept;
    }
}

// The edit bar's control row at the widths where its arrangement changes: in trim mode symbol
// buttons below 670 points, text buttons above, "Current:" only from 800; the transport in the
// row's middle from the required width on, beside the tools one point below it.
TEST(EditBarRow, TrimButtonsCurrentTimeAndTransportFollowTheRowsWidth) {
    Session::shared();
    quillora::recordingcore::EditBarState state;
    state.duration = 6;
    state.hasAudio = true;
    quillora::recordingcore::ViewerFooterState controls;
    controls.scriptEnabled = false;
    quillora::recordingcore::TrimState trim;
    trim.duration = 10;
    trim.startRatio = 0.2, trim.endRatio = 0.8;
    quillora::viewer::EditBar bar(state, controls, trim, {}, [] { return 0.0; });
    const auto transportCentre = [&] {
        QWidget* t = bar.findChild<QWidget*>("transportGroup");
        return t->mapTo(&bar, t->rect().center()).x();
    };
    const auto readout = [&] {
        QTextDocument text;
        text.setHtml(bar.findChild<QLabel*>("trimReadout")->text());
        return text.toPlainText().simplified();
    };
    controls.trimActive = true;
    const struct {
        int width;
        bool icons, current;
    } trimRows[] = {{669, true, false}, {700, false, false}, {799, false, false}, {800, false, true}};
    for (const auto& c : trimRows) {
        bar.resize(c.width, 144);
        bar.refresh();
        EXPECT_EQ(bar.button("trimCommitIcon")->isVisibleTo(&bar), c.icons) << c.width;
        EXPECT_EQ(bar.button("trimCancelIcon")->isVisibleTo(&bar), c.icons) << c.width;
        EXPECT_EQ(bar.button("trimCommit")->isVisibleTo(&bar), !c.icons) << c.width;
        EXPECT_EQ(readout(), c.current ? "Current: 00:00 Trimmed: 00:06" : "Trimmed: 00:06") << c.width;
    }
    EXPECT_EQ(bar.button("trimCommitIcon")->size(), QSize(32, 28));
    EXPECT_EQ(bar.button("trimCommitIcon")->toolTip(), "Trim");
    EXPECT_EQ(bar.button("trimCancelIcon")->toolTip(), "Cancel trim");
    EXPECT_FALSE(bar.button("trimCommitIcon")->icon().isNull()) << "a drawn tick";
    // Outside trim mode with sound and no script: (max(190, 318) + 32) × 2 + 192 = 892.
    controls.trimActive = false;
    EXPECT_EQ(quillora::viewer::EditBar::requiredRowWidth(0, false, true, false), 892);
    for (int width : {892, 891}) {
        bar.resize(width, 144);
        bar.refresh();
        const bool centred = width == 892;
        EXPECT_EQ(bar.rowIsCentred(), centred) << width;
        if (centred) {
            EXPECT_NEAR(transportCentre(), width / 2, 1) << width;
        } else {
            QWidget* tools = bar.findChild<QWidget*>("toolGroup");
            QWidget* transport = bar.findChild<QWidget*>("transportGroup");
            EXPECT_EQ(tools->x() - (transport->x() + transport->width()), 16) << "beside the tools";
            EXPECT_EQ(tools->x() + tools->width(), width - 16);
        }
    }
}

TEST_F(ViewerE2E, MKeyMutesAndUnmutes) {
    open(generatedMovie(session.desktop->scratch()));
    key(Qt::Key_M);
    EXPECT_TRUE(player().isMuted());
    EXPECT_TRUE(descriptor()["audioMuted"].get<bool>());
    EXPECT_EQ(manifest()["audioMuted"], true);
    key(Qt::Key_M);
    EXPECT_FALSE(player().isMuted());
    EXPECT_FALSE(descriptor().contains("audioMuted"));
}

// Clicks the edit bar's speed button (or presses it as a screen reader does) and, in the menu it
// opens, the item named `label`.
void chooseSpeed(quillora::viewer::EditBar* bar, const QString& label, bool assistive = false) {
    QToolButton* button = bar->button("speed");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    bool chosen = false;
    // The menu runs its own loop while it is open: the choice is made from inside it.
    std::function<void()> pick;
    pick = [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return void(QTimer::singleShot(50, pick));
        for (QAction* action : menu->actions())
            if (action->text() == label) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                chosen = true;
                return;
            }
        menu->close();
    };
    QTimer::singleShot(50, pick);
    if (assistive) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible && accessible->actionInterface());
        // The first action the button offers, as a screen reader's default action takes it.
        const QStringList actions = accessible->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        accessible->actionInterface()->doAction(actions.first());
    } else {
        QTest::mouseClick(button, Qt::LeftButton);
    }
    ASSERT_TRUE(waitFor([&] { return chosen; }, 30)) << "no speed item " << label.toStdString();
    settleEvents(50);
}

// A screen reader presses the speed button through the first action it offers; the menu of speeds
// opens for it as for a click (an instant pop-up offered only "show menu" and ignored it).
TEST_F(ViewerE2E, TheSpeedMenuOpensForAScreenReadersPress) {
    open(generatedMovie(session.desktop->scratch()));
    auto* bar = viewer()->editBar();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    chooseSpeed(bar, "1.5×", true);
    EXPECT_EQ(player().rate(), 1.5);
    EXPECT_EQ(bar->button("speed")->text(), "1.5×");
}

TEST_F(ViewerE2E, TheSpeedMenuSetsThePlayersRateWhilePlayingAndOnlyTheNextPlaysWhilePaused) {
    open(generatedMovie(session.desktop->scratch()));
    auto* bar = viewer()->editBar();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    EXPECT_EQ(bar->button("speed")->text(), "1×");

    // Playing: 2× at once, and playback goes on at that rate.
    chooseSpeed(bar, "2×");
    EXPECT_EQ(viewer()->footerState().speed, quillora::recordingcore::PlaybackSpeed::x2);
    EXPECT_EQ(player().rate(), 2.0);
    EXPECT_EQ(bar->button("speed")->text(), "2×");
    const double from = player().currentTime();
    EXPECT_TRUE(waitFor([&] { return player().isPlaying() && player().currentTime() > from + 0.5; }, 60));

    // Paused: 0.75× is kept for the next play; nothing starts.
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    chooseSpeed(bar, "0.75×");
    EXPECT_EQ(viewer()->footerState().speed, quillora::recordingcore::PlaybackSpeed::x075);
    EXPECT_EQ(player().rate(), 0.75);
    settleEvents(300);
    EXPECT_FALSE(player().isPlaying());
    QMenu* menu = bar->button("speed")->menu();
    ASSERT_NE(menu, nullptr);
    QStringList labels, checked;
    for (QAction* a : menu->actions()) {
        labels << a->text();
        if (a->isChecked()) checked << a->text();
    }
    EXPECT_EQ(labels, (QStringList{"0.75×", "1×", "1.25×", "1.5×", "2×"}));
    EXPECT_EQ(checked, QStringList{"0.75×"});
    key(Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return player().isPlaying(); }));
    EXPECT_EQ(player().rate(), 0.75);

    // Trim mode hides the control.
    key(Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    EXPECT_FALSE(bar->button("speed")->isVisible());
}

TEST_F(ViewerE2E, APortraitRecordingStoredTurnedIsLaidOutUprightWithItsTurnedAspectRatio) {
    open(generatedPortraitMovie(), 6, 0.5);
    EXPECT_EQ(player().videoSize(), QSize(kHeight, kWidth));
    const QRectF bounds = viewer()->playerView()->videoBounds();
    ASSERT_GT(bounds.width(), 0);
    EXPECT_NEAR(bounds.width() / bounds.height(), double(kHeight) / kWidth, 0.02) << "portrait, not the stored landscape";
    // The frames on the screen are upright: their barcodes read (stored turned, they would not).
    EXPECT_EQ(seekAndRead(3.0), 90);
    EXPECT_EQ(seekAndRead(1.0 + 1.0 / kFps), 31);
}

TEST_F(ViewerE2E, CtrlWheelMakesOneZoomSegmentMovedAndResizedInTheStrip) {
    open(generatedMovie1080(), 6, 0.5);
    // Trim 0.5–5.5 of a 6 s movie; pause at edit bar time 2.5 (movie 3 s).
    viewer()->pauseAndSeek(2.5);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying() && std::abs(player().currentTime() - 3.0) < 1e-9; }));
    auto* view = viewer()->playerView();
    const QPointF centre = view->videoBounds().center();
    for (int notch = 0; notch < 2; ++notch) {
        QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
    }
    EXPECT_TRUE(viewer()->hasGesture());
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
    QApplication::sendEvent(view, &release);
    EXPECT_FALSE(viewer()->hasGesture());
    auto segments = descriptor()["zoomEdits"];
    ASSERT_EQ(segments.size(), 1u);
    // Two notches: 1.05^(10 × 0.25) twice = 1.276, under the 1.5 cap of a 1080-pixel source.
    const double scale = std::pow(1.05, 2.5 * 2);
    EXPECT_NEAR(segments[0]["scale"].get<double>(), scale, 1e-9);
    const double ramp = std::clamp(std::abs(scale - 1) * 0.25 * 0.45 + 0.7, 0.7, 1.4);
    EXPECT_NEAR(segments[0]["rampDuration"].get<double>(), ramp, 1e-9);
    EXPECT_NEAR(segments[0]["startSeconds"].get<double>(), 3.0 - ramp, 1e-9);
    EXPECT_NEAR(segments[0]["endSeconds"].get<double>(), 6.0, 1e-9);
    EXPECT_EQ(manifest()["zoomEdits"], segments);
    // The playhead snapped to where the zoom is complete.
    EXPECT_NEAR(player().currentTime(), 3.0 - ramp + ramp, 1e-9);

    // Move it in the strip: the body dragged left by a quarter second's width.
    auto* strip = viewer()->editBar()->strip();
    const auto segment = viewer()->editBarState().segments.at(0);
    const QRectF pill = strip->segmentRect(segment);
    const double perSecond = strip->width() / viewer()->editBarState().duration;
    drag(strip, pill.center(), pill.center() - QPointF(0.25 * perSecond, 0));
    segments = descriptor()["zoomEdits"];
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_LT(segments[0]["startSeconds"].get<double>(), 3.0 - ramp - 0.1);
    EXPECT_GE(segments[0]["startSeconds"].get<double>(), 0.5 - 1e-9); // not before the saved trim start
    // Resize its start edge to the right: never shorter than 1.5 s.
    const auto moved = viewer()->editBarState().segments.at(0);
    const QRectF pill2 = strip->segmentRect(moved);
    drag(strip, QPointF(pill2.left() + 1, pill2.center().y()), QPointF(strip->width() - 2, pill2.center().y()));
    segments = descriptor()["zoomEdits"];
    EXPECT_NEAR(segments[0]["endSeconds"].get<double>() - segments[0]["startSeconds"].get<double>(), 1.5, 1e-9);
    // Each edit is one undo step.
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_NEAR(descriptor()["zoomEdits"][0]["startSeconds"].get<double>(), 3.0 - ramp, 1e-9);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(descriptor()["zoomEdits"].empty());
}

// In the strip a marquee selects the zoom segments it spans and Delete removes just those from the
// descriptor; a click in a remaining block pauses there, shows that time and selects the block.
// Paused, the picture shows the zoom of where it stands: after seeks into and out of a zoomed passage,
// and after the zoom's undo and redo.
TEST_F(ViewerE2E, PausedTheZoomFollowsSeeksAndEdits) {
    open(generatedMovie1080(), 6, 0.5);
    viewer()->pauseAndSeek(2.5);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying() && std::abs(player().currentTime() - 3.0) < 1e-9; }));
    auto* view = viewer()->playerView();
    const QPointF centre = view->videoBounds().center();
    for (int notch = 0; notch < 2; ++notch) {
        QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
    }
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
    QApplication::sendEvent(view, &release);
    ASSERT_EQ(descriptor()["zoomEdits"].size(), 1u);
    const double zoomed = descriptor()["zoomEdits"][0]["scale"].get<double>();
    ASSERT_GT(zoomed, 1.2);
    auto showsScale = [&](double scale) { return waitFor([&] { return std::abs(view->zoomScale() - scale) < 1e-6; }, 10); };
    ASSERT_TRUE(showsScale(zoomed));

    const struct {
        const char* what;
        std::function<void()> act;
        double scale;
    } steps[] = {
        {"seek before the passage", [&] { viewer()->pauseAndSeek(0.5); }, 1.0},
        {"seek into the passage", [&] { viewer()->pauseAndSeek(4.5); }, zoomed},
        {"undo of the zoom", [&] { key(Qt::Key_Z, Qt::ControlModifier); }, 1.0},
        {"redo of the zoom", [&] { key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }, zoomed},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_TRUE(showsScale(step.scale)) << step.what << ": shows " << view->zoomScale();
        EXPECT_FALSE(player().isPlaying()) << step.what;
    }
}

// Ctrl going down with the pointer over the video begins the Ctrl-scroll zoom there (the player
// pauses); the wheel then zooms and Ctrl coming up saves it. Ctrl away from the video, or in trim
// mode, begins nothing.
TEST_F(ViewerE2E, CtrlHeldOverTheVideoBeginsTheCtrlScrollZoomAtThePointer) {
    open(generatedMovie1080(), 6, 0.5);
    auto* view = viewer()->playerView();
    const QRectF video = view->videoBounds();
    const QPoint over = (video.topLeft() + QPointF(video.width() * 0.25, video.height() * 0.5)).toPoint();
    auto pointerAt = [&](QPoint global) {
        QCursor::setPos(global);
        return waitFor([&] { return QCursor::pos() == global; }, 10);
    };
    auto ctrl = [&](QEvent::Type type) {
        QKeyEvent e(type, Qt::Key_Control, type == QEvent::KeyPress ? Qt::ControlModifier : Qt::NoModifier);
        QApplication::sendEvent(view, &e);
    };

    // Away from the video: nothing begins.
    ASSERT_TRUE(pointerAt(viewer()->editBar()->mapToGlobal(QPoint(5, 5))));
    ctrl(QEvent::KeyPress);
    EXPECT_FALSE(viewer()->hasGesture());
    ctrl(QEvent::KeyRelease);

    player().play();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    ASSERT_TRUE(pointerAt(view->mapToGlobal(over)));
    ctrl(QEvent::KeyPress);
    EXPECT_TRUE(viewer()->hasGesture()) << "Ctrl held over the video begins the zoom";
    EXPECT_FALSE(player().isPlaying()) << "the zoom pauses the player";
    for (int notch = 0; notch < 2; ++notch) {
        QWheelEvent wheel(QPointF(over), view->mapToGlobal(QPointF(over)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
    }
    ctrl(QEvent::KeyRelease);
    EXPECT_FALSE(viewer()->hasGesture());
    const auto segments = descriptor()["zoomEdits"];
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0]["scale"].get<double>(), std::pow(1.05, 2.5 * 2), 1e-9);
    EXPECT_LT(segments[0]["focusX"].get<double>(), 0.45) << "the zoom is not about the pointer, a quarter in";

    // Ctrl alone, let go: nothing is written.
    ctrl(QEvent::KeyPress);
    EXPECT_TRUE(viewer()->hasGesture());
    ctrl(QEvent::KeyRelease);
    EXPECT_FALSE(viewer()->hasGesture());
    EXPECT_EQ(descriptor()["zoomEdits"], segments);

    // In trim mode Ctrl begins no zoom.
    key(Qt::Key_T, Qt::ControlModifier);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    ctrl(QEvent::KeyPress);
    EXPECT_FALSE(viewer()->hasGesture());
    ctrl(QEvent::KeyRelease);
}

TEST_F(ViewerE2E, StripMarqueeSelectsSegmentsThatDeleteRemovesAndAClickSeeksIntoABlock) {
    open(generatedMovie(session.desktop->scratch()));
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    // Saved trim 2–8 s: movie 2.5–4, 4.5–6 and 6.5–8 are edit bar 0.5–2, 2.5–4 and 4.5–6.
    std::vector<quillora::recordingcore::ZoomSegment> made;
    for (double start : {2.5, 4.5, 6.5}) {
        quillora::recordingcore::ZoomSegment s;
        s.id = QUuid::createUuid();
        s.startSeconds = start;
        s.endSeconds = start + 1.5;
        s.scale = 2;
        viewer()->applyZoomCommit(s, {});
        made.push_back(s);
    }
    ASSERT_EQ(descriptor()["zoomEdits"].size(), 3u);
    auto* strip = viewer()->editBar()->strip();
    ASSERT_EQ(viewer()->editBarState().segments.size(), 3u);
    const double perSecond = strip->width() / viewer()->editBarState().duration;
    // Below the blocks, from edit bar 0.2 s to 4.2 s: the first two.
    const double y = strip->height() - 2;
    drag(strip, QPointF(0.2 * perSecond, y), QPointF(4.2 * perSecond, y));
    EXPECT_EQ(viewer()->editBarState().selectedSegmentIds, (std::set<QUuid>{made[0].id, made[1].id}));
    key(Qt::Key_Backspace);
    const auto left = descriptor()["zoomEdits"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], quillora::recordingcore::uuidText(made[2].id));
    EXPECT_EQ(manifest()["zoomEdits"], left);
    EXPECT_TRUE(viewer()->editBarState().selectedSegmentIds.empty());
    // The deletion is an edit of its own: Ctrl+Z brings both segments back (not the edit before
    // it), Ctrl+Shift+Z takes them again.
    const auto before = descriptor()["zoomEdits"];
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(descriptor()["zoomEdits"].size(), 3u);
    EXPECT_EQ(viewer()->editBarState().segments.size(), 3u);
    EXPECT_EQ(manifest()["zoomEdits"].size(), 3u);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(descriptor()["zoomEdits"], before);
    EXPECT_EQ(viewer()->editBarState().segments.size(), 1u);

    const QRectF block = strip->segmentRect(viewer()->editBarState().segments.at(0));
    const QPoint inside(int(block.left() + block.width() * 0.5), int(block.center().y()));
    const double clicked = inside.x() / perSecond; // edit bar time
    QTest::mouseClick(strip, Qt::LeftButton, {}, inside);
    EXPECT_EQ(viewer()->editBarState().selectedSegmentIds, std::set<QUuid>{made[2].id});
    EXPECT_FALSE(player().isPlaying());
    EXPECT_TRUE(waitFor([&] { return std::abs(player().currentTime() - (clicked + 2)) < 1e-6; }, 5));
    const QString expected = QString::fromStdString(
        quillora::recordingcore::formatMinutesSeconds(clicked, quillora::recordingcore::MinutesSecondsFormat::padded));
    EXPECT_TRUE(waitFor([&] { return shownTime(viewer()->editBar()) == expected; }, 5)) << shownTime(viewer()->editBar()).toStdString();
}

// A press on a block's edge handle let go without a move changes nothing: no write, no undo step
// that would make the next Ctrl+Z seem to do nothing.
TEST_F(ViewerE2E, AnEdgeHandlePressedAndReleasedInPlaceAddsNoUndoStep) {
    open(generatedMovie(session.desktop->scratch()));
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    key(Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying(); }));
    quillora::recordingcore::ZoomSegment s;
    s.id = QUuid::createUuid();
    s.startSeconds = 3;
    s.endSeconds = 6;
    s.scale = 2;
    viewer()->applyZoomCommit(s, {});
    ASSERT_EQ(descriptor()["zoomEdits"].size(), 1u);
    const int steps = viewer()->undoStack()->count();
    auto* strip = viewer()->editBar()->strip();
    const QRectF block = strip->segmentRect(viewer()->editBarState().segments.at(0));
    const QPoint edge(int(block.left() + 3), int(block.center().y()));
    QTest::mouseMove(strip, edge);
    QTest::mouseClick(strip, Qt::LeftButton, {}, edge);
    EXPECT_EQ(viewer()->undoStack()->count(), steps);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(descriptor()["zoomEdits"].empty()) << "Ctrl+Z undoes the segment itself";
}

TEST_F(ViewerE2E, PinchMakesASegmentToo) {
    open(generatedMovie1080(), 6, 0.5);
    viewer()->pauseAndSeek(2.5);
    ASSERT_TRUE(waitFor([&] { return std::abs(player().currentTime() - 3.0) < 1e-9; }));
    auto* view = viewer()->playerView();
    const QPointF at = view->videoBounds().center();
    const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
    for (auto [type, value] : {std::pair{Qt::BeginNativeGesture, 0.0}, std::pair{Qt::ZoomNativeGesture, 0.2},
                               std::pair{Qt::ZoomNativeGesture, 0.2}, std::pair{Qt::EndNativeGesture, 0.0}}) {
        QNativeGestureEvent e(type, device, 2, at, at, view->mapToGlobal(at), value, QPointF());
        QApplication::sendEvent(view, &e);
    }
    const auto segments = descriptor()["zoomEdits"];
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0]["scale"].get<double>(), 1.4, 1e-9);
}

// Over a zoomed passage, scrolling moves the picture the way the scroll says, as every scrolled
// view on this desktop does: a wheel turned away from the user brings what is above into view
// (the picture moves down), and two fingers on a touchpad move it with them, exactly as far as a
// drag of the same length moves it. Each pan is saved into the passage's segment as one undo step.
TEST_F(ViewerE2E, ScrollingOverAZoomedPassageMovesThePictureTheWayTheScrollSays) {
    open(generatedMovie1080(), 6, 0.5);
    viewer()->pauseAndSeek(2.5);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying() && std::abs(player().currentTime() - 3.0) < 1e-9; }));
    auto* view = viewer()->playerView();
    const QPointF centre = view->videoBounds().center();
    for (int notch = 0; notch < 4; ++notch) {
        QWheelEvent wheel(centre, view->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
    }
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
    QApplication::sendEvent(view, &release);
    ASSERT_EQ(descriptor()["zoomEdits"].size(), 1u);
    ASSERT_GT(descriptor()["zoomEdits"][0]["scale"].get<double>(), 1.2);
    auto focus = [&] {
        const auto segment = descriptor()["zoomEdits"].at(0);
        return QPointF(segment["focusX"].get<double>(), segment["focusY"].get<double>());
    };
    auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
        QWheelEvent e(centre, view->mapToGlobal(centre), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false);
        QApplication::sendEvent(view, &e);
    };
    auto touchpad = [&](QPoint fingers) {
        wheel(QPoint(), QPoint(), Qt::ScrollBegin);
        wheel(fingers, fingers * 4, Qt::ScrollUpdate);
        wheel(QPoint(), QPoint(), Qt::ScrollEnd);
    };
    const QPoint down(0, 24), right(24, 0);
    const struct {
        const char* what;
        std::function<void()> act;
    } moves[] = {
        {"a drag down", [&] { drag(view, centre, centre + down); }},
        {"two fingers down", [&] { touchpad(down); }},
        {"a wheel notch away from the user", [&] { wheel(QPoint(), QPoint(0, 120), Qt::NoScrollPhase); }},
        {"a drag to the right", [&] { drag(view, centre, centre + right); }},
        {"two fingers to the right", [&] { touchpad(right); }},
    };
    std::map<std::string, QPointF> moved;
    for (const auto& move : moves) {
        SCOPED_TRACE(move.what);
        const QPointF before = focus();
        move.act();
        // A wheel's pan is saved once its notches rest.
        ASSERT_TRUE(waitFor([&] { return !viewer()->hasGesture(); }, 10));
        ASSERT_EQ(descriptor()["zoomEdits"].size(), 1u) << "the pan changes the passage's own segment";
        moved[move.what] = focus() - before;
        key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_NEAR(focus().x(), before.x(), 1e-9) << "one undo step takes the pan back";
        EXPECT_NEAR(focus().y(), before.y(), 1e-9);
    }
    // The focus is counted from the bottom: a picture moving down shows what lies higher up.
    EXPECT_GT(moved["a drag down"].y(), 0.01);
    EXPECT_NEAR(moved["a drag down"].x(), 0, 1e-9);
    EXPECT_NEAR(moved["two fingers down"].y(), moved["a drag down"].y(), 1e-9);
    EXPECT_GT(moved["a wheel notch away from the user"].y(), 0.01);
    EXPECT_LT(moved["a drag to the right"].x(), -0.01);
    EXPECT_NEAR(moved["two fingers to the right"].x(), moved["a drag to the right"].x(), 1e-9);
    EXPECT_NEAR(moved["two fingers to the right"].y(), 0, 1e-9);
}

// The wheel as a user turns it: real X button presses over the video, on a recording of few
// pixels whose passage is saved at 2x (more than its resolution lets a gesture zoom to). Each
// notch moves the picture and the passage keeps its scale; before, the pan cut the zoom down to
// the resolution's limit of 1, so the picture could not move and the passage was saved unzoomed.
TEST_F(ViewerE2E, RealWheelNotchesOverAZoomedPassagePanItAndKeepItsScale) {
    prepare = [](LibraryFixture& lib) {
        auto d = readJson(lib.descriptor);
        d["zoomEdits"] = nlohmann::json::array({{{"id", "1D7CD781-8D78-487F-9436-B171724FE186"},
                                                 {"startSeconds", 1.0},
                                                 {"endSeconds", 5.0},
                                                 {"scale", 2.0},
                                                 {"focusX", 0.5},
                                                 {"focusY", 0.5},
                                                 {"rampDuration", 0.5}}});
        std::ofstream(lib.descriptor) << d.dump(2);
    };
    viewerOptions.pausedAt = 3;
    open(generatedMovie(session.desktop->scratch()), 10, 0.5);
    ASSERT_TRUE(waitFor([&] { return !player().isPlaying() && std::abs(player().currentTime() - 3.0) < 1e-9; }));
    auto* view = viewer()->playerView();
    const QPoint at = view->mapToGlobal(view->videoBounds().center().toPoint());
    auto xdotool = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(quillora::testing::runProcess(argv, std::chrono::seconds(30)).exitCode, 0);
    };
    xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y())});
    auto segment = [&] { return descriptor()["zoomEdits"].at(0); };
    const struct {
        const char* what;
        const char* button;
        const char* key;
        double towards;
    } notches[] = {
        {"a notch away from the user brings what is higher into view", "4", "focusY", +1},
        {"a notch to the right brings what is to the right into view", "7", "focusX", +1},
    };
    for (const auto& notch : notches) {
        SCOPED_TRACE(notch.what);
        const double before = segment()[notch.key].get<double>();
        xdotool({"click", notch.button});
        // The pan is saved once the wheel rests.
        ASSERT_TRUE(waitFor([&] { return (segment()[notch.key].get<double>() - before) * notch.towards > 0.01; }, 30))
            << segment().dump();
        ASSERT_TRUE(waitFor([&] { return !viewer()->hasGesture(); }, 10));
        ASSERT_EQ(descriptor()["zoomEdits"].size(), 1u);
        EXPECT_DOUBLE_EQ(segment()["scale"].get<double>(), 2);
    }
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(segment()["focusX"].get<double>(), 0.5) << "one undo step takes the last pan back";
    EXPECT_GT(segment()["focusY"].get<double>(), 0.51);
}

// The backdrop chooser as a click on the edit bar's "Background" chip pops it up.
quillora::viewer::BackdropPanel* popUpBackdropPanel(RecordingViewer* viewer) {
    auto* chip = viewer->editBar()->button("backdropChip");
    if (!chip) return nullptr;
    QTest::mouseClick(chip, Qt::LeftButton);
    quillora::viewer::BackdropPanel* panel = nullptr;
    waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!panel && w->objectName() == "backdropPanel" && w->isVisible()) panel = static_cast<quillora::viewer::BackdropPanel*>(w);
        return panel != nullptr;
    });
    return panel;
}

QToolButton* customSwatch(QWidget* panel) {
    for (auto* b : panel->findChildren<QToolButton*>())
        if (b->objectName().startsWith("swatch-Custom")) return b;
    return nullptr;
}

// The pop-up closes as soon as the user works in the colour dialog (any click outside a pop-up
// closes it); the colours chosen there afterwards are still shown, saved, and shown by the next
// pop-up.
TEST_F(ViewerE2E, CustomColourChosenAfterThePopUpClosedIsShownAndSaved) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    QPointer<quillora::viewer::BackdropPanel> panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    QToolButton* custom = customSwatch(panel);
    ASSERT_NE(custom, nullptr);
    QTest::mouseClick(custom, Qt::LeftButton);
    QPointer<QColorDialog> dialog;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QColorDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
    }, 20));
    panel->close();
    ASSERT_TRUE(waitFor([&] { return panel.isNull(); }, 20)) << "the pop-up is deleted when it closes";
    // The colour typed into the dialog's HTML field.
    QLineEdit* html = nullptr;
    for (auto* e : dialog->findChildren<QLineEdit*>())
        if (e->text().startsWith('#')) html = e;
    ASSERT_NE(html, nullptr);
    html->selectAll();
    QTest::keyClicks(html, "#3366cc");
    ASSERT_TRUE(waitFor([&] {
        const auto d = descriptor();
        return d.contains("backdrop") && std::abs(d["backdrop"]["color"]["red"].get<double>() - 0x33 / 255.0) < 1e-3;
    }, 20)) << "the chosen colour is committed";
    const auto saved = descriptor()["backdrop"];
    EXPECT_EQ(saved["fill"], "custom");
    EXPECT_NEAR(saved["color"]["green"].get<double>(), 0x66 / 255.0, 1e-3);
    EXPECT_NEAR(saved["color"]["blue"].get<double>(), 0xcc / 255.0, 1e-3);
    ASSERT_TRUE(viewer()->footerState().backdrop.has_value());
    EXPECT_NEAR(viewer()->footerState().backdrop->color.blue, 0xcc / 255.0, 1e-3);
    // A second colour after the commit: one more undo step, and the next pop-up shows it selected.
    html->selectAll();
    QTest::keyClicks(html, "#cc3300");
    dialog->close();
    ASSERT_TRUE(waitFor([&] { return dialog.isNull(); }, 20));
    EXPECT_NEAR(descriptor()["backdrop"]["color"]["red"].get<double>(), 0xcc / 255.0, 1e-3) << "closing commits at once";
    controller->viewerWindow()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == controller->viewerWindow(); }, 20));
    panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(customSwatch(panel)->isChecked());
    EXPECT_NEAR(panel->draft().color.red, 0xcc / 255.0, 1e-3);
    panel->close();
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_NEAR(descriptor()["backdrop"]["color"]["red"].get<double>(), 0x33 / 255.0, 1e-3);
}

TEST_F(ViewerE2E, BackdropPickIsWrittenAndShownOnTheStage) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    auto* chip = viewer()->editBar()->button("backdropChip");
    ASSERT_NE(chip, nullptr);
    QTest::mouseClick(chip, Qt::LeftButton);
    quillora::viewer::BackdropPanel* panel = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (!panel && w->objectName() == "backdropPanel" && w->isVisible()) panel = static_cast<quillora::viewer::BackdropPanel*>(w);
        return panel != nullptr;
    }));
    auto* lit = viewer()->editBar()->chip("backdropChip");
    EXPECT_TRUE(lit->isActive()) << "lit while its panel is open, before any backdrop";
    auto* paper = panel->findChild<QToolButton*>("swatch-Paper");
    ASSERT_NE(paper, nullptr);
    QTest::mouseClick(paper, Qt::LeftButton);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
    panel->close();
    EXPECT_TRUE(lit->isActive()) << "a backdrop is set";
    controller->viewerWindow()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == controller->viewerWindow(); }, 20));
    // The stage shows the paper colour around the video once its picture is made (off the GUI thread).
    auto* container = viewer()->container();
    const QRect canvas = container->videoCanvasRect();
    QColor margin;
    EXPECT_TRUE(waitFor([&] {
        const QImage shot = grabScreen(QRect(container->mapToGlobal(QPoint(0, 0)), container->size()));
        margin = shot.pixelColor(canvas.left() - 3 > 0 ? canvas.left() - 3 : 1, canvas.center().y());
        return margin.red() > 200 && margin.green() > 200;
    }, 20)) << margin.name().toStdString();
    keepScreenshot(grabScreen(controller->viewerWindow()->frameGeometry()), "viewer-backdrop");
    // Undo takes it away again; redo brings it back.
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(descriptor().contains("backdrop"));
    EXPECT_FALSE(lit->isActive()) << "no backdrop and no panel";
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
}

// Previewing a backdrop (a slider dragged, not yet let go) draws the stage at half resolution; letting
// go chooses it, and the stage then shows the export's own background picture at full
// resolution. The selection cursor shows over the video, the ordinary arrow over the control row.
TEST_F(ViewerE2E, TheStageShowsTheExportsBackdropPictureAndPreviewsAtHalfResolution) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    QPointer<quillora::viewer::BackdropPanel> panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-Ink"), Qt::LeftButton);
    auto* container = viewer()->container();
    auto* stage = container->findChild<quillora::viewer::BackdropStage*>("backdropStage");
    ASSERT_NE(stage, nullptr);
    // The picture the stage should show now: the export's background at the stage's pixel scale.
    auto showsRenderersPicture = [&] {
        if (!container->backdrop() || container->stageDrawPending()) return false;
        const auto& b = *container->backdrop();
        const auto expected = quillora::exporting::BackdropRenderer::renderBackground(b, b.layout(kWidth, kHeight),
                                                                                     container->stagePixelScale());
        return expected && stage->image() == *expected;
    };
    ASSERT_TRUE(waitFor(showsRenderersPicture, 20));
    EXPECT_FALSE(container->stageIsDraft());
    EXPECT_NEAR(stage->image().width(), stage->width() * stage->devicePixelRatioF(), 1.5);

    // The padding slider's handle, dragged: a preview while the button is held.
    auto* padding = panel->findChild<QSlider*>("backdropPadding");
    ASSERT_NE(padding, nullptr);
    QStyleOptionSlider option;
    option.initFrom(padding);
    option.orientation = padding->orientation();
    option.minimum = padding->minimum();
    option.maximum = padding->maximum();
    option.sliderPosition = option.sliderValue = padding->value();
    const QPoint handle =
        padding->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, padding).center();
    QTest::mousePress(padding, Qt::LeftButton, {}, handle);
    QMouseEvent drag(QEvent::MouseMove, QPointF(handle + QPoint(30, 0)), padding->mapToGlobal(QPointF(handle + QPoint(30, 0))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(padding, &drag);
    ASSERT_TRUE(container->stageIsDraft()) << "a slider being dragged previews";
    ASSERT_TRUE(waitFor(showsRenderersPicture, 20));
    EXPECT_NEAR(stage->image().width(), stage->width() * stage->devicePixelRatioF() * 0.5, 1.5);

    QTest::mouseRelease(padding, Qt::LeftButton, {}, handle + QPoint(30, 0));
    EXPECT_FALSE(container->stageIsDraft()) << "letting go chooses the backdrop";
    EXPECT_EQ(descriptor()["backdrop"]["padding"].get<double>(), container->backdrop()->padding);
    ASSERT_TRUE(waitFor(showsRenderersPicture, 20));
    EXPECT_NEAR(stage->image().width(), stage->width() * stage->devicePixelRatioF(), 1.5);
    panel->close();

    EXPECT_EQ(container->cursor().shape(), Qt::BitmapCursor) << "the selection arrow over the video";
    auto* controlRow = viewer()->editBar()->findChild<QWidget*>("controlRow");
    ASSERT_NE(controlRow, nullptr);
    EXPECT_EQ(controlRow->cursor().shape(), Qt::ArrowCursor);
}

// A slider moved with the keyboard previews with each press and is chosen once the keys rest: a
// run of presses is one choice, written once and undone in one step. Closing the pop-up right after
// a press chooses what it shows.
TEST_F(ViewerE2E, BackdropSliderMovedByKeysIsChosenOnceTheKeysRest) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    QPointer<quillora::viewer::BackdropPanel> panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-Ink"), Qt::LeftButton);
    ASSERT_EQ(descriptor()["backdrop"]["fill"], "ink");
    ASSERT_TRUE(waitFor([&] { return !notifications.empty(); }, 20)) << "the swatch's write is announced";
    const double before = descriptor()["backdrop"]["padding"].get<double>();
    auto* padding = panel->findChild<QSlider*>("backdropPadding");
    ASSERT_NE(padding, nullptr);
    padding->setFocus(Qt::TabFocusReason);
    const std::size_t announcedBefore = notifications.size();
    for (int i = 0; i < 5; ++i) QTest::keyClick(padding, Qt::Key_PageUp);
    auto* container = viewer()->container();
    ASSERT_TRUE(container->backdrop().has_value());
    const double moved = container->backdrop()->padding;
    EXPECT_GT(moved, before + 0.04) << "each press previews";
    EXPECT_TRUE(container->stageIsDraft()) << "a preview while the keys are still moving it";
    EXPECT_EQ(descriptor()["backdrop"]["padding"].get<double>(), before) << "nothing written while the keys move it";

    ASSERT_TRUE(waitFor([&] { return descriptor()["backdrop"]["padding"].get<double>() == moved; }, 20))
        << "the keys' value is never chosen";
    EXPECT_FALSE(container->stageIsDraft());
    settleEvents(quillora::viewer::BackdropPanel::keyboardSettleMs * 2);
    EXPECT_EQ(notifications.size(), announcedBefore + 1) << "one write for the run of presses";

    // Closing at once after a press still chooses it.
    QTest::keyClick(padding, Qt::Key_PageUp);
    const double last = container->backdrop()->padding;
    panel->close();
    ASSERT_TRUE(waitFor([&] { return panel.isNull(); }, 20));
    EXPECT_EQ(descriptor()["backdrop"]["padding"].get<double>(), last);

    // One undo step per choice: the close's, then the run's, then the swatch's.
    controller->viewerWindow()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == controller->viewerWindow(); }, 20));
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(descriptor()["backdrop"]["padding"].get<double>(), moved);
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(descriptor()["backdrop"]["padding"].get<double>(), before);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "ink");
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(descriptor().contains("backdrop"));
}

// Each swatch chosen in a pop-up of its own, one edit each.
void chooseBackdrops(RecordingViewer* viewer, std::initializer_list<const char*> swatches) {
    for (const char* swatch : swatches) {
        auto* panel = popUpBackdropPanel(viewer);
        ASSERT_NE(panel, nullptr);
        QTest::mouseClick(panel->findChild<QToolButton*>(swatch), Qt::LeftButton);
        QPointer<QWidget> closing = panel;
        panel->close();
        ASSERT_TRUE(waitFor([&] { return closing.isNull(); }, 20));
    }
}

// Edit › Undo and Redo of the app call the viewer's undo for the recording it shows.
TEST_F(ViewerE2E, TheAppsUndoAndRedoReachTheRecordingsEdits) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    ASSERT_NO_FATAL_FAILURE(chooseBackdrops(viewer(), {"swatch-Paper", "swatch-Ink"}));
    ASSERT_EQ(descriptor()["backdrop"]["fill"], "ink");
    EXPECT_TRUE(controller->undoRecordingEdit(false));
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
    EXPECT_TRUE(controller->undoRecordingEdit(false));
    EXPECT_FALSE(descriptor().contains("backdrop"));
    EXPECT_TRUE(controller->undoRecordingEdit(true));
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
    EXPECT_EQ(viewer()->footerState().backdrop->fill, quillora::recordingcore::VideoBackdrop::Fill::paper);
}

// The toolbar's Undo and Redo follow the recording's edits: enabled while there is one to take
// back or bring again, and a press acts on the recording (there is no canvas while it shows).
TEST_F(ViewerE2E, TheToolbarsUndoAndRedoFollowTheRecordingsEdits) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    QAction* undo = controller->toolbarAction("undo");
    QAction* redo = controller->toolbarAction("redo");
    ASSERT_NE(undo, nullptr);
    ASSERT_NE(redo, nullptr);
    EXPECT_FALSE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled());
    ASSERT_NO_FATAL_FAILURE(chooseBackdrops(viewer(), {"swatch-Paper", "swatch-Ink"}));
    ASSERT_EQ(descriptor()["backdrop"]["fill"], "ink");
    EXPECT_TRUE(undo->isEnabled()) << "an edit was made";
    EXPECT_FALSE(redo->isEnabled());

    const auto press = [&](QAction* action) {
        auto* button = controller->windowToolbar()->widgetForAction(action);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    };
    press(undo);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_TRUE(redo->isEnabled()) << "the undone edit can come back";
    press(undo);
    EXPECT_FALSE(descriptor().contains("backdrop"));
    EXPECT_FALSE(undo->isEnabled()) << "nothing left to undo";
    press(redo);
    press(redo);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "ink");
    EXPECT_FALSE(redo->isEnabled());
}

TEST_F(ViewerE2E, TranscriptSidebarKaraokeSearchAndCopy) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    ASSERT_TRUE(viewer()->hasTranscript());
    key(Qt::Key_Backslash, Qt::ControlModifier);
    auto* sidebar = viewer()->transcriptSidebar();
    ASSERT_TRUE(waitFor([&] { return sidebar->isVisible() && sidebar->width() == 320; }, 20));
    auto* text = sidebar->textView();
    // The word starting at 3 s ("quarterly") is spoken from 2.96 s on.
    const auto& words = text->wordRefs();
    ASSERT_EQ(words.size(), 9u);
    ASSERT_EQ(words[3].startTime, 3.0);
    // Edit bar time is movie time less the saved 2 s start.
    viewer()->pauseAndSeek(0.95);
    ASSERT_TRUE(waitFor([&] { return std::abs(viewer()->playbackState().currentTime - 2.95) < 1e-6; }, 10));
    settleEvents(100);
    EXPECT_EQ(text->spokenCount(), 3);
    viewer()->pauseAndSeek(0.96);
    ASSERT_TRUE(waitFor([&] { return text->spokenCount() == 4; }, 10));
    ASSERT_TRUE(waitFor([&] { return text->opacityAt(words[3].location) > 0.99; }, 5));
    EXPECT_LT(text->opacityAt(words[4].location), 0.5);
    // The long pause shows its dots.
    EXPECT_EQ(text->dotRefs().size(), 3u);
    keepScreenshot(grabScreen(controller->viewerWindow()->frameGeometry()), "viewer-sidebar");
    // Search: every "the", in any case, also inside other words.
    QTest::keyClicks(sidebar->searchField(), " the ");
    EXPECT_TRUE(text->highlightedAt(words[2].location));
    EXPECT_TRUE(text->highlightedAt(words[7].location));
    EXPECT_FALSE(text->highlightedAt(words[0].location));
    // Typing M or arrows in the field neither mutes nor pages.
    sidebar->searchField()->setFocus();
    key(Qt::Key_M);
    EXPECT_FALSE(player().isMuted());
    // Copy: paragraphs separated by one empty line.
    QTest::mouseClick(sidebar->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "Welcome to the quarterly review\n\nHere are the numbers");
    // A click on a word plays from it.
    const QRect wordRect = text->cursorRect([&] {
        QTextCursor c(text->document());
        c.setPosition(words[5].location + 1);
        return c;
    }());
    QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, wordRect.center());
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    EXPECT_GE(player().currentTime(), 6.2 - 1e-9);
    key(Qt::Key_Backslash, Qt::ControlModifier); // focus is in the sidebar's text view: still toggles
}

TEST_F(ViewerE2E, MissingMovieShowsRecordingUnavailable) {
    char pattern[] = "/tmp/quillora-viewer-XXXXXX";
    open(generatedMovie(session.desktop->scratch()));
    controller->closeViewer();
    fs::remove(library->images / "Rec.mov");
    controller->open(store->images().front(), *store, QGuiApplication::primaryScreen());
    ASSERT_NE(viewer(), nullptr);
    EXPECT_EQ(viewer()->player(), nullptr);
    auto* label = controller->viewerWindow()->findChild<QLabel*>("recordingUnavailable");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Recording unavailable");
    key(Qt::Key_M); // nothing to mute: no write
    EXPECT_FALSE(descriptor().contains("audioMuted"));
    (void)pattern;
}

TEST_F(ViewerE2E, ViewerToolOpensPausedAtATimeAndExits) {
    char pattern[] = "/tmp/quillora-viewer-tool-XXXXXX";
    const fs::path scratch = mkdtemp(pattern);
    LibraryFixture lib(scratch, generatedMovie(session.desktop->scratch()));
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_VIEWER_TOOL}).exitCode, 2);
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_VIEWER_TOOL, "--images", lib.images.string(), "Nope.png"}).exitCode, 2);
    EXPECT_EQ(quillora::testing::runProcess({QUILLORA_VIEWER_TOOL, "--paused-at", "x", "Rec.png"}).exitCode, 2);
    const fs::path out = scratch / "out.txt";
    const pid_t pid = quillora::testing::startProcess(
        {QUILLORA_VIEWER_TOOL, "--images", lib.images.string(), "--paused-at", "5", "Rec.png"}, out.string());
    ASSERT_TRUE(quillora::testing::waitUntil([&] { return readText(out).find("ready") != std::string::npos; },
                                             std::chrono::seconds(60)));
    // Ctrl+W closes the window; the tool ends with 0.
    const auto windows = quillora::testing::runProcess({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)},
                                                       std::chrono::seconds(90));
    ASSERT_EQ(windows.exitCode, 0);
    const std::string window = windows.output.substr(0, windows.output.find('\n'));
    // On a loaded machine the first key may come before the window takes the focus: try again.
    auto windowShown = [&] {
        return !quillora::testing::runProcess({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                                              std::chrono::seconds(30))
                    .output.empty();
    };
    for (int attempt = 0; attempt < 4 && windowShown(); ++attempt) {
        quillora::testing::runProcess({"xdotool", "windowfocus", window, "key", "--window", window, "ctrl+w"},
                                      std::chrono::seconds(30));
        quillora::testing::waitUntil([&] { return !windowShown(); }, std::chrono::seconds(30), std::chrono::milliseconds(200));
    }
    EXPECT_EQ(quillora::testing::waitProcess(pid, std::chrono::seconds(60)), 0);
}

// ---- the waveform, the playhead and the clock --------------------------------------------------

namespace {
// Pink (the playhead's colour, also washed) among a picture's pixels.
int pinkPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 60 && c.red() > c.green() + 25 && c.blue() > c.green() + 10) ++n;
        }
    return n;
}
} // namespace

// The viewer's own extraction (no peaks cache yet) leaves the sound where it was heard: a movie whose
// sound stopped at 4 s shows silence after it, and the cache it writes holds the same peaks.
TEST_F(ViewerE2E, AWaveformOfSoundThatStoppedEarlyStaysWhereItWasHeardAndIsCachedSo) {
    open(generatedMovieWithEarlySilence(), 10, 0);
    auto* waveform = viewer()->editBar()->waveform();
    ASSERT_TRUE(waitFor([&] { return !viewer()->editBarState().isLoading; }, 60));
    EXPECT_FALSE(waveform->spinnerRunning());
    const auto& peaks = viewer()->editBarState().peaks;
    ASSERT_EQ(peaks.size(), 600u);
    // 600 peaks over 10 s: 60 a second. Sound until 4 s, silence from about 4.1 s on.
    for (int i = 10; i < 230; ++i) EXPECT_GT(peaks[size_t(i)], 0.2f) << i;
    for (int i = 250; i < 600; ++i) EXPECT_LT(peaks[size_t(i)], 0.01f) << i;
    const fs::path cache = library->images / "Rec.peaks";
    ASSERT_TRUE(waitFor([&] { return fs::exists(cache); }, 10));
    const auto cached = quillora::recordingcore::WaveformPeaksFile::readPeaksCache(cache);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, peaks);
}

// Without a readable descriptor the edit bar has no duration: the playhead line and its wash are
// hidden, not spread over the whole waveform.
TEST_F(ViewerE2E, WithoutAReadableDescriptorTheWaveformShowsNoPlayhead) {
    prepare = [](LibraryFixture& l) { std::ofstream(l.descriptor) << "{ not json"; };
    open(generatedMovie(session.desktop->scratch()));
    auto* waveform = viewer()->editBar()->waveform();
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));
    ASSERT_TRUE(waitFor([&] { return player().currentTime() > 0.5; }));
    EXPECT_EQ(viewer()->editBarState().duration, 0);
    EXPECT_FALSE(waveform->playheadFraction());
    EXPECT_EQ(pinkPixels(waveform->grab().toImage()), 0);
}

// With a descriptor the playhead is drawn where the item's time is, in its pink.
TEST_F(ViewerE2E, TheWaveformsPlayheadFollowsTheItemsTime) {
    open(generatedMovie(session.desktop->scratch()));
    auto* waveform = viewer()->editBar()->waveform();
    viewer()->pauseAndSeek(3);
    ASSERT_TRUE(waitFor([&] { return std::abs(player().currentTime() - 5) < 1e-9; }));
    const auto f = waveform->playheadFraction();
    ASSERT_TRUE(f);
    EXPECT_NEAR(*f, 0.5, 1e-9); // edit bar 3 s of 6
    EXPECT_GT(pinkPixels(waveform->grab().toImage()), 0);
}

// The playhead moves from the moment playback starts (the clock is anchored playing at once, not at
// the next observation a quarter second later).
TEST_F(ViewerE2E, ThePlayheadClockRunsAsSoonAsPlaybackStarts) {
    open(generatedMovie(session.desktop->scratch()));
    // Autoplay: the first observation comes 0.25 s after the content was built.
    ASSERT_TRUE(player().isPlaying());
    EXPECT_TRUE(viewer()->editBarState().isPlaying);
    EXPECT_GT(viewer()->editBarState().clockRate, 0);
    key(Qt::Key_Space);
    ASSERT_FALSE(player().isPlaying());
    EXPECT_EQ(viewer()->editBarState().clockRate, 0);
    EXPECT_FALSE(viewer()->playbackState().isPlaying);
    // Started by the player itself (not through the viewer's toggle), the clock runs at once too.
    player().play();
    EXPECT_GT(viewer()->editBarState().clockRate, 0);
    EXPECT_TRUE(viewer()->playbackState().isPlaying);
}

// The transcript's model carries the recording's chapters and its spoken entries.
TEST_F(ViewerE2E, ThePlaybackStateHoldsTheChaptersAndTheSpokenEntries) {
    prepare = [](LibraryFixture& l) {
        auto body = descriptorBody();
        body["chapters"] = {{{"t", 0}, {"title", "Start"}, {"kind", "start"}}, {{"t", 6}, {"title", "Numbers"}, {"kind", "smart"}}};
        body["timeline"].push_back({{"t", 9}, {"app", "Editor"}, {"title", "Review"}, {"transcript", ""}});
        std::ofstream(l.descriptor) << body.dump(2);
    };
    open(generatedMovie(session.desktop->scratch()));
    const auto& state = viewer()->playbackState();
    ASSERT_EQ(state.chapters.size(), 2u);
    EXPECT_EQ(state.chapters[1].title, "Numbers");
    ASSERT_EQ(state.transcripts.size(), 2u) << "the entry without text is not spoken";
    EXPECT_EQ(state.transcripts[0].transcript, "Welcome to the quarterly review");
}

// While a recording is under way the zoom preview updates 30 times a second, else 60; the viewer
// follows the flag's changes, and a repeated value changes nothing.
TEST_F(ViewerE2E, TheZoomPreviewRunsAtThirtyWhileARecordingIsUnderWay) {
    bool active = false;
    quillora::services::ChangeSignal changed;
    viewerOptions.isRecordingActive = [&] { return active; };
    viewerOptions.recordingActivityChanged = &changed;
    open(generatedMovie(session.desktop->scratch()));
    EXPECT_EQ(viewer()->zoomObserverInterval(), 17);
    active = true;
    changed.notify();
    EXPECT_EQ(viewer()->zoomObserverInterval(), 34);
    changed.notify();
    EXPECT_EQ(viewer()->zoomObserverInterval(), 34);
    active = false;
    changed.notify();
    EXPECT_EQ(viewer()->zoomObserverInterval(), 17);
}

// ---- keys ----------------------------------------------------------------------------------------

// Ctrl+T typed with Caps Lock on is not "Ctrl only": trim mode does not start.
TEST_F(ViewerE2E, CapsLockKeepsCtrlTFromStartingTrimMode) {
    open(generatedMovie(session.desktop->scratch()));
    const quint32 lockMask = 0x2; // X11's Lock modifier, as the key events carry it
    QKeyEvent locked(QEvent::KeyPress, Qt::Key_T, Qt::ControlModifier, 0, 0, lockMask);
    EXPECT_FALSE(viewer()->handleKey(locked));
    EXPECT_FALSE(viewer()->footerState().trimActive);
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_T, Qt::ControlModifier, 0, 0, 0);
    EXPECT_TRUE(viewer()->handleKey(plain));
    EXPECT_TRUE(viewer()->footerState().trimActive);
    // Return alone in trim mode passes through; Ctrl+Return commits.
    QKeyEvent bareReturn(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    EXPECT_FALSE(viewer()->handleKey(bareReturn));
    EXPECT_TRUE(viewer()->footerState().trimActive);
    key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(viewer()->footerState().trimActive);
}

// The same keys as the window gets them from the X server, through the unified viewer's key path:
// the Lock state they carry reaches the recording, so Caps Lock keeps Ctrl+T and Ctrl+Return idle.
TEST_F(ViewerE2E, CapsLockThroughTheWindowKeepsCtrlTAndCtrlReturnIdle) {
    open(generatedMovie(session.desktop->scratch()));
    const quint32 lock = 0x2, control = 0x4; // X11's Lock and Control state bits
    auto press = [&](int k, Qt::KeyboardModifiers mods, quint32 state) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : controller->viewerWindow();
        QKeyEvent down(QEvent::KeyPress, k, mods, 0, 0, state);
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, k, mods, 0, 0, state);
        QApplication::sendEvent(target, &up);
        settleEvents(50);
    };
    press(Qt::Key_T, Qt::ControlModifier, control | lock);
    EXPECT_FALSE(viewer()->footerState().trimActive) << "Ctrl+T with Caps Lock on";
    press(Qt::Key_T, Qt::ControlModifier, control);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    press(Qt::Key_Return, Qt::ControlModifier, control);
    EXPECT_FALSE(viewer()->footerState().trimActive) << "Ctrl+Return commits";
    press(Qt::Key_T, Qt::ControlModifier, control);
    ASSERT_TRUE(viewer()->footerState().trimActive);
    // Last: a key the recording leaves goes on to the focused control, which may take the focus.
    press(Qt::Key_Return, Qt::ControlModifier, control | lock);
    EXPECT_TRUE(viewer()->footerState().trimActive) << "Ctrl+Return with Caps Lock on";
}

// ---- the edit bar's looks ------------------------------------------------------------------------

// The control row's hairline shows over its fill; the icon-only Cancel's cross dims while pressed.
TEST_F(ViewerE2E, TheControlRowsHairlineShowsAndThePressedCancelCrossDims) {
    open(generatedMovie(session.desktop->scratch()));
    auto* bar = viewer()->editBar();
    const QImage shot = bar->grab().toImage();
    const int x = bar->width() / 2;
    const QColor line = shot.pixelColor(int(x * shot.devicePixelRatio()), int(80 * shot.devicePixelRatio()));
    const QColor fill = shot.pixelColor(int(x * shot.devicePixelRatio()), int(100 * shot.devicePixelRatio()));
    EXPECT_GT(line.red(), fill.red()) << "hairline " << line.name().toStdString() << " over " << fill.name().toStdString();

    QToolButton* cancel = bar->button("trimCancelIcon");
    ASSERT_TRUE(cancel);
    const auto brightest = [](const QIcon& icon) {
        const QImage image = icon.pixmap(QSize(28, 28)).toImage();
        int alpha = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
        return alpha;
    };
    EXPECT_NEAR(brightest(cancel->icon()), 0.85 * 255, 3);
    Q_EMIT cancel->pressed();
    EXPECT_NEAR(brightest(cancel->icon()), 0.6 * 255, 3);
    Q_EMIT cancel->released();
    EXPECT_NEAR(brightest(cancel->icon()), 0.85 * 255, 3);
}

// ---- the transcript panel ------------------------------------------------------------------------

namespace {
// A transcript of three long paragraphs (taller than the panel) within the saved 2–8 s.
nlohmann::json longTranscriptBody() {
    auto body = descriptorBody();
    nlohmann::json timeline = nlohmann::json::array();
    const double starts[] = {2.0, 4.5, 7.0};
    const int counts[] = {40, 40, 30};
    for (int p = 0; p < 3; ++p) {
        nlohmann::json words = nlohmann::json::array();
        std::string text;
        for (int i = 0; i < counts[p]; ++i) {
            const std::string w = "word" + std::to_string(p) + std::to_string(i);
            const double s = starts[p] + i * 0.03;
            words.push_back({{"w", w}, {"s", s}, {"e", s + 0.025}});
            text += (i ? " " : "") + w;
        }
        timeline.push_back({{"t", int(starts[p])}, {"app", "Editor"}, {"title", "Review"}, {"transcript", text}, {"words", words}});
    }
    body["timeline"] = timeline;
    return body;
}

void wheelOver(QWidget* w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}
} // namespace

// A transcript whose words all lie outside the saved trim has no paragraphs: the panel says "No
// speech captured" under its drawn symbol, and the copy button is dimmed and does nothing.
TEST_F(ViewerE2E, ATranscriptWithNothingInTheKeptRangeShowsNoSpeechCaptured) {
    prepare = [](LibraryFixture& l) {
        auto body = descriptorBody();
        body["trim"] = {{"startOffset", 8.0}, {"endOffset", 0.0}};
        std::ofstream(l.descriptor) << body.dump(2);
    };
    open(generatedMovie(session.desktop->scratch()));
    ASSERT_TRUE(viewer()->hasTranscript());
    key(Qt::Key_Backslash, Qt::ControlModifier);
    auto* sidebar = viewer()->transcriptSidebar();
    ASSERT_TRUE(waitFor([&] { return sidebar->isVisible() && sidebar->width() == 320; }, 20));
    EXPECT_TRUE(viewer()->playbackState().paragraphs.empty());
    EXPECT_TRUE(sidebar->emptyNote()->isVisible());
    EXPECT_FALSE(sidebar->copyButton()->isEnabled());
    const QImage icon = sidebar->copyButton()->icon().pixmap(QSize(16, 16)).toImage();
    int alpha = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) alpha = std::max(alpha, qAlpha(icon.pixel(x, y)));
    EXPECT_NEAR(alpha, 0.2 * 255, 4) << "the copy sign at 0.2";
    // The note is drawn: faint pixels in the middle of the transcript area.
    const QImage note = sidebar->emptyNote()->grab().toImage();
    int lit = 0;
    for (int y = 0; y < note.height(); ++y)
        for (int x = 0; x < note.width(); ++x) lit += qGray(note.pixel(x, y)) > 40;
    EXPECT_GT(lit, 50);
    QApplication::clipboard()->setText("before");
    QTest::mouseClick(sidebar->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    // Scrolling it never brings the jump button.
    wheelOver(sidebar->textView()->viewport());
    settleEvents(100);
    EXPECT_FALSE(sidebar->jumpButton()->isRevealed());
}

// The transcript follows the spoken paragraph, gliding to it; scrolling it by hand stops that and
// shows "Jump to current" (coming in from the bottom edge), which resumes following; left alone,
// following resumes 2.5 s after the scrolling, and the next paragraph is followed again.
TEST_F(ViewerE2E, ScrollingTheTranscriptByHandPausesFollowingUntilJumpOrAWhile) {
    prepare = [](LibraryFixture& l) { std::ofstream(l.descriptor) << longTranscriptBody().dump(2); };
    open(generatedMovie(session.desktop->scratch()));
    key(Qt::Key_Backslash, Qt::ControlModifier);
    auto* sidebar = viewer()->transcriptSidebar();
    ASSERT_TRUE(waitFor([&] { return sidebar->isVisible() && sidebar->width() == 320; }, 20));
    auto* text = sidebar->textView();
    auto* jump = sidebar->jumpButton();
    ASSERT_EQ(viewer()->playbackState().paragraphs.size(), 3u);
    ASSERT_GT(text->verticalScrollBar()->maximum(), 0) << "the transcript is taller than the panel";
    viewer()->seekFromEditBar(0, true);
    ASSERT_TRUE(waitFor([&] { return player().isPlaying(); }));

    // By hand: following stops, and the button comes in.
    wheelOver(text->viewport());
    EXPECT_TRUE(text->autoScrollSuspended());
    ASSERT_TRUE(waitFor([&] { return jump->isRevealed() && jump->isVisible(); }, 5));
    ASSERT_TRUE(waitFor([&] { return jump->revealLevel() == 1.0; }, 5));
    const QRect rest = jump->geometry();
    EXPECT_EQ(rest.right() + 1 - 10, text->width() - 14) << "14 from the trailing edge, beside its shadow's margin";
    EXPECT_EQ(rest.bottom() + 1 - 10, text->height() - 14) << "14 from the bottom edge";

    // Pressed, it asks to follow again (each press counts) and goes the way it came.
    QTest::mouseClick(jump, Qt::LeftButton, {}, QRect(QPoint(), jump->size()).center());
    EXPECT_EQ(sidebar->jumpRequest(), 1);
    EXPECT_FALSE(text->autoScrollSuspended());
    ASSERT_TRUE(waitFor([&] { return !jump->isVisible() && jump->revealLevel() == 0; }, 5));
    sidebar->requestJump();
    EXPECT_EQ(sidebar->jumpRequest(), 2);

    // Left alone after a scroll, following resumes by itself.
    wheelOver(text->viewport());
    ASSERT_TRUE(text->autoScrollSuspended());
    ASSERT_TRUE(waitFor([&] { return jump->isRevealed(); }, 5));
    ASSERT_TRUE(waitFor([&] { return !text->autoScrollSuspended(); }, 15));
    ASSERT_TRUE(waitFor([&] { return !jump->isRevealed(); }, 5));
    // The next paragraph change glides the transcript to it.
    viewer()->seekFromEditBar(7.05 - 2, true);
    ASSERT_TRUE(waitFor([&] { return text->isScrolling(); }, 10)) << "a glide, not a jump";
    ASSERT_TRUE(waitFor([&] { return !text->isScrolling(); }, 10));
    EXPECT_GT(text->verticalScrollBar()->value(), 0);
    EXPECT_FALSE(text->autoScrollSuspended()) << "its own glide is not taken for the user's scrolling";
}

// ---- the backdrop chooser ------------------------------------------------------------------------

// The shape is a segmented control (one segment per shape, the chosen one checked); None dims the
// controls to 0.4 and disables them; a preset brings them back with the earlier shape. The card's
// corners show the stage's colour, not black.
TEST_F(ViewerE2E, TheBackdropShapeIsASegmentedControlAndNoneDimsTheControls) {
    open(generatedMovie(session.desktop->scratch()));
    player().pause();
    auto* panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-Paper"), Qt::LeftButton);
    auto* square = panel->findChild<QToolButton*>("shape-1:1");
    ASSERT_NE(square, nullptr);
    ASSERT_TRUE(square->isCheckable());
    QTest::mouseClick(square, Qt::LeftButton);
    EXPECT_EQ(descriptor()["backdrop"]["aspect"], "square");
    EXPECT_TRUE(square->isChecked());
    EXPECT_FALSE(panel->findChild<QToolButton*>("shape-Auto")->isChecked()) << "one segment at a time";
    QWidget* controls = square->parentWidget()->parentWidget();
    auto* dim = dynamic_cast<QGraphicsOpacityEffect*>(controls->graphicsEffect());
    ASSERT_NE(dim, nullptr);
    EXPECT_EQ(dim->opacity(), 1.0);
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-None"), Qt::LeftButton);
    EXPECT_FALSE(descriptor().contains("backdrop"));
    EXPECT_EQ(dim->opacity(), 0.4);
    EXPECT_FALSE(square->isEnabled());
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-Ink"), Qt::LeftButton);
    EXPECT_EQ(descriptor()["backdrop"]["aspect"], "square") << "the draft kept its shape";
    EXPECT_EQ(dim->opacity(), 1.0);
    QPointer<QWidget> closing(panel);
    panel->close();
    ASSERT_TRUE(waitFor([&] { return !closing; }, 10));

    // The video's rounded corners show the stage behind the card.
    panel = popUpBackdropPanel(viewer());
    ASSERT_NE(panel, nullptr);
    QTest::mouseClick(panel->findChild<QToolButton*>("swatch-Paper"), Qt::LeftButton);
    panel->close();
    auto* video = viewer()->playerView();
    ASSERT_TRUE(waitFor([&] {
        const QImage shot = video->grab().toImage();
        const QColor corner = shot.pixelColor(0, 0), inside = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        return corner.red() > 200 && corner.green() > 200 && inside != corner;
    }, 20)) << "the stage's paper in the card's corner";
}
