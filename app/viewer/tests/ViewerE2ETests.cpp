// The unified viewer with the recording player installed as the application installs it, on a
// private desktop with PulseAudio: a generated recording plays within its saved trim, exact seeks
// put the asked frame on the screen, and the keys, grips, wheel, strip, chooser and transcript edit
// the descriptor, mirrored into the recording folder, announced and undoable.
#include "ViewerFixture.h"

#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/library/ImageStore.h"
#include "quillora/library/NotificationCentre.h"
#include "quillora/viewer/ViewerHosting.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace viewertest;
using quillora::viewer::RecordingViewer;

namespace {

void settleEvents(int ms = 100) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Screenshots named here are kept for the README when QUILLORA_SCREENSHOT_DIR is set.
void keepScreenshot(const QImage& image, const char* name) {
    if (const char* dir = std::getenv("QUILLORA_SCREENSHOT_DIR")) image.save(QString("%1/%2.png").arg(dir, name));
}

struct ViewerE2E : ::testing::Test {
    Session& session = Session::shared();
    std::unique_ptr<LibraryFixture> library;
    std::unique_ptr<quillora::library::ImageStore> store;
    std::unique_ptr<quillora::editor::ViewerController> controller;
    std::vector<QString> notifications;
    QMetaObject::Connection observer;

    void open(const fs::path& movie, double duration = 10, double trimOffsets = 2) {
        char pattern[] = "/tmp/quillora-viewer-XXXXXX";
        const fs::path scratch = mkdtemp(pattern);
        library = std::make_unique<LibraryFixture>(scratch, movie, duration, trimOffsets);
        quillora::library::ImageStoreOptions o;
        o.imagesDir = QString::fromStdString(library->images.string());
        o.recordingsRoot = QString::fromStdString(library->recordings.string());
        store = std::make_unique<quillora::library::ImageStore>(o);
        store->reload();
        ASSERT_EQ(store->images().size(), 1);
        quillora::editor::EditorWindowOptions options;
        RecordingViewer::Options viewerOptions;
        viewerOptions.recordingsRoot = library->recordings;
        quillora::viewer::installRecordingViewer(options, viewerOptions);
        controller = std::make_unique<quillora::editor::ViewerController>(options);
        observer = QObject::connect(&quillora::library::NotificationCentre::defaultCentre(),
                                    &quillora::library::NotificationCentre::posted,
                                    [this](const QString& name, const QVariantMap& info) {
                                        if (name == "com.quillora.recordingManifestUpdated") notifications.push_back(info.value("stem").toString());
                                    });
        controller->open(store->images().front(), *store, QGuiApplication::primaryScreen());
        ASSERT_NE(viewer(), nullptr);
        QWidget* window = controller->viewerWindow();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }, 20));
    }

    void TearDown() override {
        QObject::disconnect(observer);
        controller.reset();
        store.reset();
        if (library) {
            std::error_code ec;
            fs::remove_all(library->root.parent_path(), ec);
        }
    }

    RecordingViewer* viewer() const { return dynamic_cast<RecordingViewer*>(controller->recordingContent()); }
    quillora::viewer::MoviePlayer& player() const { return *viewer()->player(); }

    // The key as the window receives it: through the application's event filters to the focus.
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : controller->viewerWindow();
        QTest::keyClick(target, Qt::Key(k), mods);
        settleEvents(50);
    }

    // The video as the screen shows it.
    QImage screenVideo() const {
        auto* view = viewer()->playerView();
        const QRectF b = view->videoBounds();
        const QPoint topLeft = view->mapToGlobal(b.topLeft().toPoint());
        return grabScreen(QRect(topLeft, b.size().toSize()).adjusted(2, 2, -2, -2));
    }

    // Pauses and seeks exactly, then waits until the frame is on the screen.
    int seekAndRead(double movieTime) {
        player().pause();
        bool done = false;
        player().seek(movieTime, [&](bool) { done = true; });
        if (!waitFor([&] { return done; })) return -2;
        settleEvents(150);
        return readBarcode(screenVideo());
    }

    nlohmann::json descriptor() const { return readJson(library->descriptor); }
    nlohmann::json manifest() const { return readJson(library->manifest); }
};

void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, buttons, mods);
    QApplication::sendEvent(w, &e);
}

void drag(QWidget* w, QPointF from, QPointF to) {
    mouse(w, QEvent::MouseButtonPress, from);
    for (int i = 1; i <= 10; ++i) mouse(w, QEvent::MouseMove, from + (to - from) * (i / 10.0));
    mouse(w, QEvent::MouseButtonRelease, to);
    settleEvents(50);
}

} // namespace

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

// Clicks the edit bar's speed button and, in the menu it opens, the item named `label`.
void chooseSpeed(quillora::viewer::EditBar* bar, const QString& label) {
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
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return chosen; }, 30)) << "no speed item " << label.toStdString();
    settleEvents(50);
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
    auto* paper = panel->findChild<QToolButton*>("swatch-Paper");
    ASSERT_NE(paper, nullptr);
    QTest::mouseClick(paper, Qt::LeftButton);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
    panel->close();
    controller->viewerWindow()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == controller->viewerWindow(); }, 20));
    settleEvents(300);
    // The stage shows the paper colour around the video.
    auto* container = viewer()->container();
    const QRect canvas = container->videoCanvasRect();
    const QImage shot = grabScreen(QRect(container->mapToGlobal(QPoint(0, 0)), container->size()));
    keepScreenshot(grabScreen(controller->viewerWindow()->frameGeometry()), "viewer-backdrop");
    const QColor margin = shot.pixelColor(canvas.left() - 3 > 0 ? canvas.left() - 3 : 1, canvas.center().y());
    EXPECT_GT(margin.red(), 200);
    EXPECT_GT(margin.green(), 200);
    // Undo takes it away again; redo brings it back.
    key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(descriptor().contains("backdrop"));
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(descriptor()["backdrop"]["fill"], "paper");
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
