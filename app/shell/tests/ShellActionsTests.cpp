// The gallery's and the shortcuts' callbacks, the menus, the launch duties, the scrolling capture
// flow and the laser set-up, each driven through the recording doubles on a fake clock.
#include "QtTestApp.h"
#include "quillora/capture/OutOfCaptures.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/ai/AIConnection.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/settings/PrivacyPanelView.h"
#include "quillora/settings/SettingsRowKit.h"
#include "quillora/library/gallery/GalleryThumbnailInteraction.h"
#include "quillora/library/gallery/ImageThumbnailView.h"
#include "quillora/pairing/TrustRecords.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/shell/TrayIconMotion.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/shell/MenuKeyStyle.h"
#include "quillora/shell/RealNeighbours.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/EditorWindowController.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/UnifiedViewerController.h"
#include "quillora/editor/ViewerDisplay.h"
#include "quillora/updates/StandardUpdateCoordinator.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"
#include "quillora/testing/TextFit.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QBuffer>
#include <atomic>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QMenu>
#include <QTest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <set>
#include <QSystemTrayIcon>
#include <QWindow>
#include <gtest/gtest.h>

#include <QAccessible>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quillora::shell {
namespace {

using testing::qtApp;
namespace fs = std::filesystem;

library::ImageEntry entryOfPath(const QString& path) { return *library::ImageEntry::fromFile(path); }

struct Copied {
    QByteArray png;
    QString file;
};

struct Shell {
    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<platform::Settings> settings;
    std::unique_ptr<AppDelegate> app;
    editor::RecordingOverlayWindowController* editor = nullptr;
    editor::RecordingOverlayWindowController* whiteboard = nullptr;
    editor::RecordingUnifiedViewer* viewer = nullptr;
    updates::RecordingUpdateCoordinator* updates = nullptr;
    ipad::RecordingNetworkManager* network = nullptr;
    recording::RecordingRecordingCoordinator* coordinator = nullptr;
    recording::RecordingFnLaserController* laser = nullptr;
    scrolling::RecordingScrollingCaptureController* scroller = nullptr;
    std::shared_ptr<updates::RecordingUpdaterController> updater = std::make_shared<updates::RecordingUpdaterController>();
    std::shared_ptr<onboarding::RecordingPermissionsWindowController> permissions =
        std::make_shared<onboarding::RecordingPermissionsWindowController>();
    std::shared_ptr<tools::RecordingTextReadQueue> textQueue = std::make_shared<tools::RecordingTextReadQueue>();
    std::shared_ptr<updates::RecordingUsageReporter> usage = std::make_shared<updates::RecordingUsageReporter>();
    std::shared_ptr<updates::RecordingUpdateState> updateState = std::make_shared<updates::RecordingUpdateState>();
    bool clipboardTakes = true;
    bool scrollingReady = true;
    std::vector<std::function<void()>> whenScrollingReady;
    std::vector<Copied> clipboard;
    std::vector<std::string> alerts;
    int alertAnswer = 1;
    int terminated = 0;
    QWindow* key = nullptr;

    explicit Shell(std::optional<fs::path> imagesDir = std::nullopt, std::optional<fs::path> installFolder = std::nullopt) {
        qtApp();
        settings = std::make_unique<platform::Settings>(dir.filePath("settings.ini"));
        AppDelegate::Options options;
        options.imagesDir = imagesDir ? *imagesDir : fs::path(dir.filePath("images").toStdString());
        options.settings = settings.get();
        options.clock = &clock;
        options.version = "2.1.0";
        options.installFolder = installFolder ? *installFolder : fs::path(dir.path().toStdString());
        app = std::make_unique<AppDelegate>(options);
        auto e = std::make_unique<editor::RecordingOverlayWindowController>();
        auto w = std::make_unique<editor::RecordingOverlayWindowController>();
        auto v = std::make_unique<editor::RecordingUnifiedViewer>();
        editor = e.get();
        whiteboard = w.get();
        viewer = v.get();
        app->neighbours.editorWindow = std::move(e);
        app->neighbours.whiteboardWindow = std::move(w);
        app->neighbours.unifiedViewer = std::move(v);
        app->neighbours.textReadQueue = textQueue;
        app->neighbours.updaterController = updater;
        app->neighbours.permissionsWindow = permissions;
        app->neighbours.usageReporter = usage;
        app->neighbours.updateState = updateState;
        app->neighbours.makeNetworkManager = [this](library::ImageStore&, capture::ScreenCaptureManager&) {
            auto n = std::make_unique<ipad::RecordingNetworkManager>();
            network = n.get();
            return n;
        };
        app->neighbours.makeRecordingCoordinator = [this] {
            auto c = std::make_unique<recording::RecordingRecordingCoordinator>();
            coordinator = c.get();
            return c;
        };
        app->neighbours.makeFnLaserController = [this] {
            auto l = std::make_unique<recording::RecordingFnLaserController>();
            laser = l.get();
            return l;
        };
        app->neighbours.makeScrollingCaptureController = [this] {
            auto s = std::make_unique<scrolling::RecordingScrollingCaptureController>();
            scroller = s.get();
            return s;
        };
        // The capture's display connections: ready unless a test holds them back.
        app->neighbours.scrollingCaptureReady = [this](std::function<void()> ready) {
            if (scrollingReady) return true;
            whenScrollingReady.push_back(std::move(ready));
            return false;
        };
        app->neighbours.makeUpdateCoordinator = [this](ThumbnailToast*, updates::UpdateState&, platform::Settings&) {
            auto u = std::make_unique<updates::RecordingUpdateCoordinator>();
            updates = u.get();
            return u;
        };
        app->copyImage = [this](const QImage&) { return clipboardTakes; };
        app->copyPngWithFile = [this](const QByteArray& png, const QString& file) {
            clipboard.push_back({png, file});
            return clipboardTakes;
        };
        app->hasScreenCaptureAccess = [] { return true; };
        // The permissions are in place: the onboarding has nothing to ask.
        app->accessibilityTrusted = [] { return true; };
        app->neighbours.permissionsOnboarding = std::make_unique<onboarding::NullPermissionsOnboarding>();
        app->keyWindow = [this] { return key; };
        app->terminate = [this] { ++terminated; };
        app->showAboutPanel = [this] { alerts.push_back("about"); };
        app->askAlert = [this](const QString& message, const QString&, const QStringList&) {
            alerts.push_back(message.toStdString());
            return alertAnswer;
        };
        app->presentAlert = [this](const QString& m, const QString&) { alerts.push_back(m.toStdString()); };
    }
    // The full set-up as the launch runs it (shortcuts are not grabbed without an X display).
    void setUp() {
        app->finishSetUp();
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    // The gallery as the app sets it up, shown at its usual size.
    std::unique_ptr<library::GalleryView> showGallery() {
        auto view = std::make_unique<library::GalleryView>(*app->imageStore);
        app->configureGalleryView(*view);
        view->resize(400, 640);
        view->show();
        return view;
    }
    std::string toastText() const {
        if (!app->toast->window()) return "no card";
        const ToastState& s = app->toast->state();
        const char* modes[] = {"content", "confirmation", "processing", "error", "update"};
        std::string text = std::string(modes[static_cast<int>(s.mode())]) + ": " + s.title();
        if (!s.subtitle().empty()) text += " / " + s.subtitle();
        if (s.showsPaste()) text += " [paste]";
        if (s.hoverHint()) text += " {" + *s.hoverHint() + "}";
        return text;
    }
    QString writeCapture(const QString& name) {
        QDir().mkpath(dir.filePath("images"));
        const QString path = dir.filePath("images/" + name);
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::red);
        image.save(path);
        app->imageStore->reload();
        return path;
    }
};

// ------------------------------------------------------------------ gallery and shortcut callbacks

// "Latest" is the capture taken last, whatever the pins that lead the gallery's order.
TEST(LatestCapture, CopyLatestCopiesTheCaptureTakenLastNotThePinnedOne) {
    Shell s;
    s.setUp();
    const QString older = s.writeCapture("Quillora older.png");
    const QString newer = s.writeCapture("Quillora newer.png");
    const timespec then[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(older).constData(), then, 0), 0);
    s.app->imageStore->reload();
    s.app->imageStore->togglePin(entryOfPath(older));
    ASSERT_EQ(s.app->imageStore->images().first().path, older); // the pin leads the gallery
    ASSERT_EQ(s.app->latestCapture()->path, newer);
    s.app->hotkeyManager->onCopyLatest();
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return s.app->toast->state().imageURL().has_value();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(s.app->toast->state().imageURL()->filename().string(), "Quillora newer.png");
}

// The privacy switch of the settings applies the opt-in; it starts no upload of its own.
TEST(UsageOptIn, TheSettingsSwitchAppliesTheChangeWithoutAnUpload) {
    Shell s;
    s.setUp();
    const auto gallery = s.showGallery();
    library::GalleryView& view = *gallery;
    view.switchTopPanel(library::GalleryView::Direction::forward,
                        library::GalleryView::TopPanel{library::GalleryView::TopPanel::Kind::settings,
                                                       library::GalleryView::SettingsSection::privacy});
    auto* panel = view.topPanelWidget() ? view.topPanelWidget()->findChild<settings::PrivacyPanelView*>() : nullptr;
    ASSERT_TRUE(panel);
    const std::size_t before = s.usage->log.calls().size();
    panel->statisticsSwitch()->click();
    s.settle();
    const std::vector<std::string> calls(s.usage->log.calls().begin() + static_cast<long>(before), s.usage->log.calls().end());
    EXPECT_EQ(calls, std::vector<std::string>{"enabledDidChange()"});
}

// The gear's settings panel, opened on the gallery.
settings::SettingsView* openSettings(library::GalleryView& view) {
    view.toggleSettingsPanel();
    QWidget* top = view.topPanelWidget();
    if (!top) return nullptr;
    if (auto* panel = top->findChild<settings::SettingsView*>()) return panel;
    return qobject_cast<settings::SettingsView*>(top);
}

// The gear's settings and the AI pill find the AI helper the same way: both show it or neither.
TEST(AIHelperLookup, TheSettingsAITabFollowsTheSameLookupAsTheAIPill) {
    Shell s;
    s.setUp();
    const auto gallery = s.showGallery();
    library::GalleryView& view = *gallery;
    auto* panel = openSettings(view);
    ASSERT_TRUE(panel);
    const auto tabs = panel->visibleTabs();
    const bool tabShown = std::find(tabs.begin(), tabs.end(), settings::SettingsTab::ai) != tabs.end();
    ASSERT_TRUE(view.isAIHelperPresent);
    EXPECT_EQ(tabShown, view.isAIHelperPresent());
    EXPECT_EQ(tabShown, ai::AIConnection::isHelperPresent());
}

// Every text of the settings, as the gallery draws it on its dark glass, reads (4.5:1 or more
// against what lies behind it), the AI page's "Other apps" with its sections open included: a
// palette that says light text is not enough when a style sheet draws the text.
TEST(SettingsOnTheGallery, EveryTextReadsAsDrawn) {
    Shell s;
    s.app->neighbours.makeAISettingsPage = []() -> QWidget* { return ai::makeAISettingsView(); };
    s.setUp();
    const auto gallery = s.showGallery();
    library::GalleryView& view = *gallery;
    auto* panel = openSettings(view);
    ASSERT_TRUE(panel);
    auto settled = [&] {
        return quillora::testing::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                // At rest: no slide between tabs or pages still running, nothing faded.
                for (auto* a : view.findChildren<QAbstractAnimation*>())
                    if (a->state() == QAbstractAnimation::Running) return false;
                return !panel->pageRowsPending() && !view.topPanelWidget()->graphicsEffect() && !view.mainColumn()->isVisible();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(10));
    };
    auto expectLegible = [&](const std::string& what) {
        s.settle();
        const QImage shot = view.grab().toImage();
        int checked = 0;
        auto check = [&](QWidget* w, const QString& text) {
            if (text.trimmed().isEmpty() || !w->isVisibleTo(&view) || !w->isEnabled()) return;
            const QRect area = QRect(w->mapTo(&view, QPoint(0, 0)), w->size()).intersected(shot.rect());
            if (area.isEmpty()) return;
            ++checked;
            const double contrast = quillora::testing::textContrast(shot, area);
            EXPECT_GE(contrast, 4.5) << what << ": \"" << text.toStdString() << "\" draws at " << contrast << ":1";
        };
        for (auto* label : panel->findChildren<QLabel*>())
            if (label->pixmap().isNull()) check(label, label->text());
        for (auto* button : panel->findChildren<QAbstractButton*>()) check(button, button->text());
        EXPECT_GT(checked, 0) << what;
    };
    for (auto tab : panel->visibleTabs()) {
        panel->selectTab(tab);
        ASSERT_TRUE(settled()) << settings::rawValue(tab);
        expectLegible(settings::rawValue(tab));
        if (tab != settings::SettingsTab::ai) continue;
        auto* other = panel->findChild<QPushButton*>("row-other");
        ASSERT_TRUE(other);
        QTest::mouseClick(other, Qt::LeftButton, {}, other->rect().center());
        QPushButton* privacy = nullptr;
        ASSERT_TRUE(quillora::testing::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                for (auto* b : panel->findChildren<QPushButton*>())
                    if (b->accessibleName() == u"Access & privacy" && b->isVisibleTo(panel)) privacy = b;
                return privacy != nullptr;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(10)));
        QTest::mouseClick(privacy, Qt::LeftButton, {}, privacy->rect().center());
        ASSERT_TRUE(settled());
        expectLegible("ai other apps");
    }
}

// The gallery shows the update banner while an update waits, and follows the update state.
TEST(UpdateBanner, TheGalleryShowsTheBannerWhileAnUpdateWaits) {
    Shell s;
    s.setUp();
    const auto gallery = s.showGallery();
    library::GalleryView& view = *gallery;
    ASSERT_TRUE(view.updateBanner());
    EXPECT_FALSE(view.updateBanner()->isVisibleTo(&view));
    s.updateState->visible = updates::UpdateState::Update{"2.2.0", "Faster scrolling captures"};
    s.updateState->changed.notify();
    EXPECT_TRUE(view.updateBanner()->isVisibleTo(&view));
    EXPECT_EQ(view.updateBannerButton()->title(), "Version 2.2.0 is ready");
    s.updateState->visible.reset();
    s.updateState->changed.notify();
    EXPECT_FALSE(view.updateBanner()->isVisibleTo(&view));
}

// The settings' capture history card: "Clear Gallery" only with captures, its unpinned count,
// disabled when every capture is pinned, and the gallery's confirmation before anything moves.
TEST(CaptureHistory, ClearGalleryCountsUnpinnedCapturesAndAsksTheGalleryFirst) {
    Shell s;
    s.setUp();
    std::vector<std::string> asked;
    int answer = 0; // Cancel
    s.app->imageStore->presentAlert = [&](const library::Alert& alert) {
        asked.push_back(alert.message.toStdString());
        return answer;
    };
    const auto gallery = s.showGallery();
    library::GalleryView& view = *gallery;
    struct Shown {
        QAbstractButton* button = nullptr;
        QString count;
    };
    auto openGeneral = [&] {
        view.switchTopPanel(library::GalleryView::Direction::forward,
                            library::GalleryView::TopPanel{library::GalleryView::TopPanel::Kind::settings,
                                                           library::GalleryView::SettingsSection::top});
        auto* panel = qobject_cast<settings::SettingsView*>(view.topPanelWidget());
        if (!panel && view.topPanelWidget()) panel = view.topPanelWidget()->findChild<settings::SettingsView*>();
        Shown shown;
        if (!panel) return shown;
        // The card sits below the first screen: wait until the last rows ("Quit Quillora") are built.
        auto button = [&](const QString& name) -> QAbstractButton* {
            for (auto* b : panel->tabPage()->findChildren<QAbstractButton*>())
                if (b->accessibleName() == name) return b;
            return nullptr;
        };
        quillora::testing::waitUntil([&] {
            QCoreApplication::processEvents();
            return button("Quit Quillora") != nullptr;
        }, std::chrono::seconds(10));
        shown.button = button("Clear Gallery");
        if (auto* count = panel->tabPage()->findChild<QLabel*>("unpinnedCount")) shown.count = count->text();
        return shown;
    };

    EXPECT_FALSE(openGeneral().button) << "no captures, no card";

    const QString pinned = s.writeCapture("Quillora pinned.png");
    s.writeCapture("Quillora loose.png");
    s.app->imageStore->togglePin(entryOfPath(pinned));
    Shown shown = openGeneral();
    ASSERT_TRUE(shown.button);
    EXPECT_EQ(shown.count, "1 unpinned");
    EXPECT_TRUE(shown.button->isEnabled());
    shown.button->click();
    EXPECT_EQ(asked, std::vector<std::string>{"Move 1 captures to Trash?"});
    EXPECT_EQ(s.app->imageStore->totalCount(), 2) << "cancelled: nothing moved";

    s.app->imageStore->togglePin(entryOfPath(s.app->imageStore->imagesDir() + "/Quillora loose.png"));
    shown = openGeneral();
    ASSERT_TRUE(shown.button);
    EXPECT_EQ(shown.count, "0 unpinned");
    EXPECT_FALSE(shown.button->isEnabled());
}

struct CallbackCase {
    const char* name;
    std::function<void(Shell&, library::GalleryView&)> fire;
    std::string toast;
    std::function<void(Shell&)> check;
};

// A failing row names itself in the log.
void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class GalleryAndShortcutCallbacks : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(GalleryAndShortcutCallbacks, ReachTheirTargets) {
    Shell s;
    s.setUp();
    library::GalleryView view(*s.app->imageStore);
    s.app->configureGalleryView(view);
    GetParam().fire(s, view);
    s.settle();
    EXPECT_EQ(s.toastText(), GetParam().toast);
    if (GetParam().check) GetParam().check(s);
}

library::ImageEntry entryOf(const QString& path) { return *library::ImageEntry::fromFile(path); }

INSTANTIATE_TEST_SUITE_P(
    Table, GalleryAndShortcutCallbacks,
    ::testing::Values(
        CallbackCase{"galleryNewCanvasOpensTheWhiteboard", [](Shell&, library::GalleryView& v) { v.onNewCanvas(); },
                     "no card",
                     [](Shell& s) { EXPECT_EQ(s.whiteboard->log.calls().back(), "showWhiteboard(none)"); }},
        CallbackCase{"shortcutNewWhiteboardOpensTheWhiteboard",
                     [](Shell& s, library::GalleryView&) { s.app->hotkeyManager->onNewWhiteboard(); }, "no card",
                     [](Shell& s) { EXPECT_EQ(s.whiteboard->log.calls().back(), "showWhiteboard(none)"); }},
        CallbackCase{"galleryCopyAnnouncesTheCopy",
                     [](Shell& s, library::GalleryView& v) { v.onCopyEntry(entryOf(s.writeCapture("a.png"))); },
                     "content: Copied [paste] {Click to mark up}",
                     [](Shell& s) { EXPECT_EQ(s.updates->log.calls().back(), "scheduleCheck(0)"); }},
        CallbackCase{"galleryDownloadOfARecordingShowsProcessing",
                     [](Shell& s, library::GalleryView& v) {
                         const QString path = s.writeCapture("R.jpg");
                         QFile sidecar(QFileInfo(path).dir().filePath("R.recording.json"));
                         ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly));
                         sidecar.write("{}");
                         sidecar.close();
                         v.onWillDownloadEntry(entryOf(path));
                     },
                     "processing: Processing / Extracting context…", nullptr},
        CallbackCase{"galleryDownloadOfAnImageShowsNothingFirst",
                     [](Shell& s, library::GalleryView& v) { v.onWillDownloadEntry(entryOf(s.writeCapture("a.png"))); },
                     "no card", nullptr},
        CallbackCase{"galleryAreaStartsAnAreaCapture",
                     [](Shell& s, library::GalleryView& v) {
                         s.app->startRegionCapture = [&s] { s.alerts.push_back("area capture"); };
                         v.onRegionCapture();
                     },
                     "no card", [](Shell& s) { EXPECT_EQ(s.alerts, std::vector<std::string>{"area capture"}); }},
        CallbackCase{"galleryAnnotateImageOpensTheViewer",
                     [](Shell& s, library::GalleryView& v) { v.onAnnotateImage(entryOf(s.writeCapture("a.png"))); },
                     "no card",
                     [](Shell& s) {
                         ASSERT_FALSE(s.viewer->log.calls().empty());
                         EXPECT_EQ(s.viewer->log.calls().back(), "open(\"no screen\")");
                     }},
        // A fresh capture for annotation never carries the file of an image edited before it.
        CallbackCase{"galleryAnnotateOpensAFreshCaptureWithoutASourceFile",
                     [](Shell& s, library::GalleryView& v) {
                         s.editor->setSourceURL(fs::path("/library/earlier.png"));
                         s.editor->setHasSourceImage(true);
                         s.editor->log.clear();
                         v.onAnnotate();
                     },
                     "no card",
                     [](Shell& s) {
                         ASSERT_TRUE(QTest::qWaitFor([&] { return s.editor->log.calls().size() >= 3; }, 30000));
                         const auto& calls = s.editor->log.calls();
                         EXPECT_EQ(calls[0], "setSourceURL(none)");
                         EXPECT_EQ(calls[1], "setHasSourceImage(false)");
                         EXPECT_EQ(calls[2].rfind("showAnnotationWindow(image ", 0), 0u) << calls[2];
                     }},
        CallbackCase{"galleryOpenImageAsksTheWhiteboardToChoose", [](Shell&, library::GalleryView& v) { v.onOpenImage(); },
                     "no card", [](Shell& s) { EXPECT_EQ(s.whiteboard->log.calls().back(), "chooseImage()"); }},
        CallbackCase{"galleryEditLatestOpensTheNewestInTheEditor",
                     [](Shell& s, library::GalleryView& v) {
                         s.writeCapture("a.png");
                         v.onEditLatest();
                     },
                     "no card",
                     [](Shell& s) {
                         ASSERT_FALSE(s.editor->log.calls().empty());
                         EXPECT_EQ(s.editor->log.calls().back(), "showAnnotationWindow(image 30x20)");
                     }},
        CallbackCase{"galleryCopyLatestWithAnEmptyLibraryDoesNothing",
                     [](Shell&, library::GalleryView& v) { v.onCopyLatest(); }, "no card", nullptr},
        CallbackCase{"galleryUpdateTapChecksForUpdates", [](Shell&, library::GalleryView& v) { v.onUpdateTap(); },
                     "no card",
                     [](Shell& s) { EXPECT_EQ(s.updates->log.calls().back(), "checkForUpdatesByUser()"); }},
        CallbackCase{"galleryScrollingCaptureStartsOnTheNextTurn",
                     [](Shell& s, library::GalleryView& v) {
                         v.onScrollingCapture();
                         EXPECT_EQ(s.scroller, nullptr); // deferred: the callback returns first
                     },
                     "no card",
                     [](Shell& s) {
                         ASSERT_NE(s.scroller, nullptr);
                         EXPECT_EQ(s.scroller->log.calls(),
                                   (std::vector<std::string>{"setWantsRecording(false)", "requestSelection()"}));
                     }},
        CallbackCase{"shortcutScrollingCaptureStartsOnTheNextTurn",
                     [](Shell& s, library::GalleryView&) { s.app->hotkeyManager->onScrollingCapture(); }, "no card",
                     [](Shell& s) { ASSERT_NE(s.scroller, nullptr); EXPECT_TRUE(s.app->isCapturing()); }},
        CallbackCase{"galleryRecordingToggleStartsARecording",
                     [](Shell&, library::GalleryView& v) { v.onStartRecording(); }, "no card",
                     [](Shell& s) { EXPECT_EQ(s.coordinator->log.calls().size(), 1u); }},
        CallbackCase{"shortcutRecordToggleStopsARunningRecording",
                     [](Shell& s, library::GalleryView&) {
                         s.coordinator->setState(recording::RecordingCoordinator::CoordinatorState::recording);
                         s.app->hotkeyManager->onRecordToggle();
                     },
                     "no card",
                     [](Shell& s) { EXPECT_EQ(s.coordinator->log.calls(), std::vector<std::string>{"stopRecording()"}); }},
        CallbackCase{"shortcutAnnotateLatestOpensTheNewestInTheViewer",
                     [](Shell& s, library::GalleryView&) {
                         s.writeCapture("a.png");
                         s.app->hotkeyManager->onAnnotateLatest();
                     },
                     "no card",
                     [](Shell& s) {
                         ASSERT_FALSE(s.viewer->log.calls().empty());
                         EXPECT_EQ(s.viewer->log.calls().back().rfind("open(", 0), 0u);
                     }},
        CallbackCase{"shortcutCopyLatestWithAnEmptyLibraryDoesNothing",
                     [](Shell& s, library::GalleryView&) { s.app->hotkeyManager->onCopyLatest(); }, "no card", nullptr},
        CallbackCase{"galleryDeleteMovesToTheTrash",
                     [](Shell& s, library::GalleryView& v) {
                         quillora::testing::TempHome home; // a Trash of the test's own
                         const QString path = s.writeCapture("gone.png");
                         v.onDeleteEntry(entryOf(path));
                         EXPECT_TRUE(quillora::testing::waitUntil(
                             [&] {
                                 QCoreApplication::processEvents();
                                 return !QFile::exists(path) && s.app->toast->window();
                             },
                             std::chrono::seconds(10)));
                     },
                     "confirmation: Moved to Trash / Recoverable from the Trash", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The gallery panel the tray icon opens, with the delegate's actions installed as the app does.
library::GalleryView& openGallery(Shell& s) {
    s.app->didFinishLaunching();
    s.app->finishSetUp();
    s.settle();
    s.app->statusItem->showGalleryPanel();
    s.settle();
    library::GalleryView* view = s.app->statusItem->galleryView();
    EXPECT_NE(view, nullptr);
    return *view;
}

// Opening the gallery panel is one of the moments an update is looked for, every time it opens.
TEST(UpdateLook, OpeningTheGalleryPanelLooksForAnUpdate) {
    Shell s;
    openGallery(s);
    const auto& calls = s.updates->log.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "scheduleCheck(0)");
    const auto before = std::count(calls.begin(), calls.end(), "scheduleCheck(0)");
    s.app->statusItem->hideGalleryPanel();
    s.app->statusItem->showGalleryPanel();
    s.settle();
    EXPECT_EQ(std::count(s.updates->log.calls().begin(), s.updates->log.calls().end(), "scheduleCheck(0)"), before + 1);
}

void clickCaptureBarButton(library::CaptureBar& bar, const QString& label) {
    int index = -1;
    for (int i = 0; i < bar.buttons().size(); ++i)
        if (bar.buttons()[i].label == label) index = i;
    ASSERT_GE(index, 0) << label.toStdString();
    const double w = (bar.width() - 12.0) / bar.buttons().size();
    const QPoint at(int(6 + index * w + w / 2), bar.height() / 2);
    QTest::mouseClick(&bar, Qt::LeftButton, {}, at);
}

TEST(GalleryPanelControls, AreaButtonHidesThePanelAndStartsAnAreaCapture) {
    Shell s;
    int started = 0;
    library::GalleryView& view = openGallery(s);
    s.app->startRegionCapture = [&] { ++started; };
    ASSERT_TRUE(s.app->statusItem->isGalleryShown());
    clickCaptureBarButton(*view.captureBar(), "Area");
    s.settle();
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(s.app->statusItem->isGalleryShown());
}

TEST(GalleryPanelControls, OpenImageButtonShowsAndAsksTheWhiteboardToChooseAnImage) {
    Shell s;
    library::GalleryView& view = openGallery(s);
    QPushButton* open = nullptr;
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->accessibleName() == "Open Image") open = b;
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->isVisible()) << "the header's Open Image button shows once the app gives it an action";
    open->click();
    s.settle();
    ASSERT_FALSE(s.whiteboard->log.calls().empty());
    EXPECT_EQ(s.whiteboard->log.calls().back(), "chooseImage()");
    EXPECT_FALSE(s.app->statusItem->isGalleryShown());
}

TEST(GalleryPanelControls, DoubleClickOnACardOpensThatCaptureInTheViewer) {
    Shell s;
    s.writeCapture("older.png");
    s.writeCapture("newest.png");
    library::GalleryView& view = openGallery(s);
    s.app->imageStore->reload();
    s.settle();
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return view.cards().size() == 2;
        },
        std::chrono::seconds(10)));
    library::ImageThumbnailView* card = nullptr;
    for (library::ImageThumbnailView* c : view.cards())
        if (c->entry().id == "older.png") card = c;
    ASSERT_NE(card, nullptr);
    // The second press of a double click, as the window system delivers it, on the card's face.
    QWidget* face = card->interaction();
    const QPointF at(face->width() / 2.0, face->height() / 2.0);
    QMouseEvent twice(QEvent::MouseButtonDblClick, at, face->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, at, face->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
    QApplication::sendEvent(face, &twice);
    QApplication::sendEvent(face, &release);
    s.settle();
    ASSERT_FALSE(s.viewer->log.calls().empty());
    EXPECT_EQ(s.viewer->log.calls().back().rfind("open(", 0), 0u) << s.viewer->log.calls().back();
    EXPECT_EQ(s.app->imageStore->selectedImageID(), std::optional<QString>("older.png")) << "the card clicked is the one opened";
    EXPECT_FALSE(s.app->statusItem->isGalleryShown());
}

QStringList shownCaptureKeys(library::GalleryView& view) {
    const auto& keys = view.emptyState()->captureKeys();
    return keys ? *keys : QStringList{"none"};
}

TEST(GalleryPanelControls, EmptyStateTeachesTheRegisteredShortcutAndFollowsChanges) {
    Shell s;
    library::GalleryView& view = openGallery(s);
    ASSERT_TRUE(view.isShowingEmptyState());
    EXPECT_EQ(shownCaptureKeys(view), (QStringList{"Shift", "Super", "2"}));
    ASSERT_EQ(view.captureBar()->buttons()[0].keys.value_or(QStringList{}), (QStringList{"Shift", "Super", "1"}));
    // Without an area shortcut the full-screen one is taught.
    s.app->globalHotkeys->setShortcut("regionCapture", std::nullopt);
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return shownCaptureKeys(view) == QStringList{"Shift", "Super", "1"};
        },
        std::chrono::seconds(10)))
        << shownCaptureKeys(view).join(' ').toStdString();
}

// The empty gallery teaches the first screenshot with the brand kit: its mark (cyan, pink and
// purple) and its dark key caps, 24 points high, in the brand's type.
TEST(GalleryPanelControls, EmptyStateDrawsWithTheBrandKit) {
    Shell s;
    library::GalleryView& view = openGallery(s);
    ASSERT_TRUE(view.isShowingEmptyState());
    auto* empty = view.emptyState();
    ASSERT_TRUE(QTest::qWaitFor([&] { return empty->opacity() >= 0.999; }, 5000)) << "the fade-in ended";
    const QImage shot = empty->grab().toImage();
    auto count = [&](QColor wanted, QRect within) {
        int n = 0;
        for (int y = std::max(0, within.top()); y <= std::min(shot.height() - 1, within.bottom()); ++y)
            for (int x = std::max(0, within.left()); x <= std::min(shot.width() - 1, within.right()); ++x) {
                const QColor c = shot.pixelColor(x, y);
                n += std::abs(c.red() - wanted.red()) < 12 && std::abs(c.green() - wanted.green()) < 12 &&
                     std::abs(c.blue() - wanted.blue()) < 12;
            }
        return n;
    };
    const QRect all = shot.rect();
    EXPECT_GT(count(QColor(0, 229, 255), all), 40) << "the mark's cyan";
    EXPECT_GT(count(QColor(255, 96, 226), all), 40) << "the mark's pink";
    // The brand's key caps: faces of the dark look at least 24 points high (the gallery's own are
    // 16), found as a column of opaque face colour 20 points or more long.
    int longestFace = 0;
    for (int x = 0; x < shot.width(); ++x)
        for (int y = 0, run = 0; y < shot.height(); ++y) {
            const QColor c = shot.pixelColor(x, y);
            const bool face = c.alpha() == 255 && std::abs(c.red() - 35) < 6 && std::abs(c.green() - 35) < 6 &&
                              std::abs(c.blue() - 39) < 6;
            run = face ? run + 1 : 0;
            longestFace = std::max(longestFace, run);
        }
    EXPECT_GE(longestFace, 20) << "the brand's key caps";
}

// The tray icon's landing bump and its fade back, through the app's own feedback object.
TEST(TrayIconFeedback, LandingBumpsTheIconAndTheRevertFadesIt) {
    Shell s;
    s.app->didFinishLaunching();
    s.app->finishSetUp();
    s.settle();
    ASSERT_NE(s.app->statusItem, nullptr);
    QSystemTrayIcon* tray = s.app->statusItem->trayIcon();
    ASSERT_NE(tray, nullptr);
    const qint64 resting = tray->icon().cacheKey();
    std::set<qint64> seen;
    auto watch = [&](const std::function<bool()>& until) {
        return quillora::testing::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                seen.insert(tray->icon().cacheKey());
                return until();
            },
            std::chrono::seconds(10));
    };
    s.app->iconFeedback().bump();
    EXPECT_TRUE(watch([&] { return seen.size() > 1 && tray->icon().cacheKey() == resting; }))
        << "the bump draws pictures of its own and ends on the icon it started from";

    s.app->iconFeedback().showActive();
    const qint64 active = tray->icon().cacheKey();
    ASSERT_NE(active, resting);
    seen.clear();
    s.app->iconFeedback().revert();
    EXPECT_TRUE(watch([&] { return seen.size() > 2; })) << "the way back goes through blended pictures";
}

// A tablet connecting or going draws the tray icon again, on the turn after the change, through
// the tablet listeners' own callbacks; another field of the connection changing alone draws
// nothing. What is drawn is seen by an update the icon did not show yet (its tool tip names it
// once drawn).
TEST(TrayIconFollowsTheTablet, ConnectingOrLeavingDrawsTheIconAgain) {
    Shell s;
    auto reconnect = std::make_shared<ipad::RecordingV6ReconnectListener>();
    auto pairingListener = std::make_shared<ipad::RecordingV6ListenerCoordinator>();
    s.app->neighbours.reconnectListener = reconnect;
    s.app->neighbours.listenerCoordinator = pairingListener;
    s.app->didFinishLaunching();
    s.app->finishSetUp();
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return s.network != nullptr && reconnect->onReconnectSuccess != nullptr;
        },
        std::chrono::seconds(10)))
        << "the tablet link was not set up";
    ASSERT_NE(s.app->statusItem, nullptr);
    QSystemTrayIcon* tray = s.app->statusItem->trayIcon();
    ASSERT_NE(tray, nullptr);
    ASSERT_EQ(tray->toolTip(), "Open Quillora");
    const auto drawnAgainWith = [&](const QString& tip) {
        return quillora::testing::waitUntil(
            [&] {
                QCoreApplication::processEvents();
                return tray->toolTip() == tip;
            },
            std::chrono::seconds(10));
    };
    // The update state changes without a word to the icon (its coordinator is a stand-in here).
    s.updateState->visible = updates::UpdateState::Update{"2.2.0"};
    s.settle();
    ASSERT_EQ(tray->toolTip(), "Open Quillora");

    // The paired tablet comes back through the reconnect listener.
    pairing::TrustedIPadV6 tablet;
    tablet.iPadAppDeviceId = "tablet-1";
    tablet.iPadDisplayName = "Studio iPad";
    reconnect->activeTransferSession = true;
    reconnect->tabletName = QStringLiteral("Studio iPad");
    reconnect->onReconnectSuccess(tablet);
    ASSERT_TRUE(s.app->neighbours.connectionState->isIPadConnected());
    EXPECT_EQ(tray->toolTip(), "Open Quillora") << "drawn inside the state's own notification";
    EXPECT_TRUE(drawnAgainWith("Quillora 2.2.0 is available")) << "a tablet connecting left the icon as it was";

    // Only the name changes: the connection did not, and the icon is not drawn.
    s.updateState->visible.reset();
    tablet.iPadDisplayName = "Studio iPad Pro";
    reconnect->tabletName = QStringLiteral("Studio iPad Pro");
    reconnect->onReconnectSuccess(tablet);
    s.settle();
    ASSERT_EQ(s.app->neighbours.connectionState->connectedIPadName(), QStringLiteral("Studio iPad Pro"));
    EXPECT_EQ(tray->toolTip(), "Quillora 2.2.0 is available");

    // The session is lost: the tablet has gone.
    reconnect->activeTransferSession = false;
    pairingListener->onSessionLost();
    ASSERT_FALSE(s.app->neighbours.connectionState->isIPadConnected());
    EXPECT_TRUE(drawnAgainWith("Open Quillora")) << "the tablet going left the icon as it was";
}

// The viewer's brand title shows the brand's mark (its cyan and pink) that the app installs.
TEST(ViewerBrandTitle, ShowsTheBrandsMark) {
    Shell s;
    editor::BrandTitle title;
    auto* logo = title.findChild<QLabel*>("brandLogo");
    ASSERT_NE(logo, nullptr);
    const QImage mark = logo->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    auto has = [&](QColor wanted) {
        for (int y = 0; y < mark.height(); ++y)
            for (int x = 0; x < mark.width(); ++x) {
                const QColor c = mark.pixelColor(x, y);
                if (c.alpha() == 255 && std::abs(c.red() - wanted.red()) < 12 && std::abs(c.green() - wanted.green()) < 12 &&
                    std::abs(c.blue() - wanted.blue()) < 12)
                    return true;
            }
        return false;
    };
    EXPECT_TRUE(has(QColor(0, 229, 255))) << "the mark's cyan";
    EXPECT_TRUE(has(QColor(255, 96, 226))) << "the mark's pink";
}

TEST(TrayIconMotion, BumpScaleFollowsItsKeyframes) {
    const std::pair<double, double> rows[] = {{0, 1.0}, {0.25, 1.12}, {0.5, 0.96}, {0.75, 1.02}, {1, 1.0}, {0.125, 1.06}};
    for (auto [t, scale] : rows) EXPECT_NEAR(TrayIconMotion::bumpScale(t), scale, 1e-9) << t;
}

TEST(GalleryPanel, StaysOutOfTheAppsOwnCaptures) {
    Shell s;
    s.setUp();
    QWidget panel;
    auto* view = new library::GalleryView(*s.app->imageStore, &panel);
    s.app->configureGalleryView(*view);
    panel.show();
    capture::OutOfCaptures& own = capture::OutOfCaptures::shared();
    own.setCapturing(true);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(own.isExcluded(&panel));
    own.setCapturing(false);
    EXPECT_TRUE(panel.isVisible()); // a shortcut capture leaves an open panel in place
}

// ------------------------------------------------------------------ menus

QAction* item(QMenu& menu, const QString& action) {
    for (QAction* a : menu.actions())
        if (a->objectName() == action) return a;
    return nullptr;
}

QAction* mainItem(AppDelegate& app, const QString& action) {
    for (QAction* a : app.mainMenu()->findChildren<QAction*>())
        if (a->objectName() == action) return a;
    return nullptr;
}

TEST(Menus, MainMenuTitlesAndLinuxKeys) {
    Shell s;
    s.setUp();
    QStringList tops;
    for (QAction* a : s.app->mainMenu()->actions()) tops << a->text();
    EXPECT_EQ(tops, (QStringList{"Quillora", "File", "Edit", "View", "Window", "Help"}));
    const std::vector<std::pair<QString, QString>> keys = {
        {"quitOrCloseKeyWindow:", "Ctrl+Q"}, {"menuOpenImage", "Ctrl+O"},     {"menuSave:", "Ctrl+S"},
        {"menuSaveAs:", "Ctrl+Shift+S"},     {"menuSendToIPad:", "Ctrl+Shift+I"}, {"performClose:", "Ctrl+W"},
        {"menuRedo:", "Ctrl+Shift+Z"},       {"duplicate:", "Ctrl+D"},       {"menuZoomToFit:", "Ctrl+1"},
        {"menuActualSize:", "Ctrl+0"},       {"toggleFullScreen:", "Meta+Ctrl+F"}, {"performMiniaturize:", "Ctrl+M"},
        {"menuCopyCanvas:", ""},             {"showPrivacySettings:", ""}};
    for (const auto& [action, key] : keys) {
        QAction* a = mainItem(*s.app, action);
        ASSERT_NE(a, nullptr) << action.toStdString();
        EXPECT_EQ(a->shortcut().toString(), key) << action.toStdString();
    }
}

// The View menu's full-screen item names what it will do for the window it acts on, each time the
// menu opens: enter, or exit while that window is in full screen; and it does what it says.
TEST(Menus, FullScreenItemSaysExitWhileTheKeyWindowIsInFullScreen) {
    Shell s;
    s.setUp();
    QAction* item = mainItem(*s.app, "toggleFullScreen:");
    ASSERT_NE(item, nullptr);
    auto* view = qobject_cast<QMenu*>(item->parent());
    ASSERT_NE(view, nullptr);
    QWidget window;
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto shownTitle = [&] {
        Q_EMIT view->aboutToShow();
        return item->text();
    };
    EXPECT_EQ(shownTitle(), "Enter Full Screen") << "without a key window";
    s.key = window.windowHandle();
    EXPECT_EQ(shownTitle(), "Enter Full Screen");
    item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.windowState() & Qt::WindowFullScreen; }));
    EXPECT_EQ(shownTitle(), "Exit Full Screen");
    item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(window.windowState() & Qt::WindowFullScreen); }));
    EXPECT_EQ(shownTitle(), "Enter Full Screen");
}

// Every item's key column, as the app's style draws it, names keys in this desktop's words (Super,
// never Qt's "Meta"), and no item carries its keys in its text, where a screen reader would read
// them as part of its name.
TEST(Menus, NoKeyColumnSaysMetaAndNoTitleHoldsKeys) {
    Shell s;
    s.setUp();
    QMenu status;
    s.app->buildStatusMenu(status);
    QList<QAction*> items = s.app->mainMenu()->findChildren<QAction*>();
    items += status.actions();
    int withKeys = 0;
    for (QAction* a : items) {
        const QString column = menuKeyColumn(*a);
        if (!column.isEmpty()) ++withKeys;
        EXPECT_FALSE(column.contains(QLatin1String("Meta"))) << a->objectName().toStdString() << ": " << column.toStdString();
        EXPECT_FALSE(a->text().contains(QLatin1Char('\t'))) << a->text().toStdString();
    }
    EXPECT_GT(withKeys, 10) << "the menus were read";
    const QAction* fullScreen = mainItem(*s.app, "toggleFullScreen:");
    ASSERT_NE(fullScreen, nullptr);
    EXPECT_EQ(menuKeyColumn(*fullScreen), "Ctrl+Super+F");
}

TEST(Menus, MinimalMainMenuQuitsThroughTheCloseOrQuitPath) {
    Shell s;
    s.app->buildMinimalMainMenu();
    QAction* quit = mainItem(*s.app, "quitOrCloseKeyWindow:");
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), "Quit Quillora");
    EXPECT_EQ(quit->shortcut().toString(), "Ctrl+Q");
}

TEST(Menus, StatusMenuStartsWithNewCanvasWithoutAnUpdate) {
    Shell s;
    s.setUp();
    QMenu menu;
    s.app->buildStatusMenu(menu);
    QStringList titles;
    for (QAction* a : menu.actions()) titles << (a->isSeparator() ? "-" : a->text());
    // The titles alone: keys written after a tab would be read out as part of each item's name.
    EXPECT_EQ(titles, (QStringList{"New Canvas", "-", "Full Screen", "Area Capture", "Scrolling Capture", "Copy Latest", "-",
                                   "Settings", "About Quillora", "Show Welcome…", "Check for Updates…", "Quit Quillora"}));
    // The global shortcuts' keys are drawn as everywhere else in the app, never as Qt's "Meta".
    const std::vector<std::pair<QString, QString>> keys = {{"menuFullScreen", "Shift+Super+1"},
                                                           {"menuRegion", "Shift+Super+2"},
                                                           {"menuScrolling", "Shift+Super+7"},
                                                           {"menuCopyLatest", "Shift+Super+D"}};
    for (const auto& [action, shown] : keys) EXPECT_EQ(menuKeyColumn(*item(menu, action)), shown) << action.toStdString();
    EXPECT_EQ(item(menu, "menuSettings")->shortcut().toString(), "Ctrl+,");
}

TEST(Menus, StatusMenuLeadsWithTheUpdate) {
    Shell s;
    s.setUp();
    s.updateState->visible = updates::UpdateState::Update{"2.2.0"};
    QMenu menu;
    s.app->buildStatusMenu(menu);
    EXPECT_EQ(menu.actions()[0]->text(), "Restart to Update to 2.2.0");
    EXPECT_TRUE(menu.actions()[1]->isSeparator());
    s.updateState->pending = updates::UpdateState::Update{"2.2.0"};
    s.app->buildStatusMenu(menu);
    EXPECT_EQ(menu.actions()[0]->text(), "Update to 2.2.0…");
    menu.actions()[0]->trigger();
    EXPECT_EQ(s.updates->log.calls().back(), "checkForUpdatesByUser()");
}

TEST(Menus, MinimalStatusMenuOnlyQuits) {
    Shell s;
    QMenu menu;
    s.app->buildMinimalStatusMenu(menu);
    ASSERT_EQ(menu.actions().size(), 1);
    menu.actions()[0]->trigger();
    EXPECT_TRUE(s.app->explicitQuitRequested);
}

struct ValidationCase {
    const char* name;
    int keyWindow; // 0 none, 1 editor, 2 whiteboard, 3 viewer
    bool iPad;
    bool canvas;
    std::vector<std::pair<std::string, bool>> enabled;
    bool content = true;                // what the editors answer: something to copy, save as or send
    std::vector<QString> refused = {};  // the Edit keys the editors and the viewer say they do nothing with
};

// A failing row names itself in the log.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class MenuValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(MenuValidation, FollowsTheFrontWindow) {
    Shell s;
    QWindow editorWindow, whiteboardWindow, viewerWindow;
    canvas::RecordingAnnotationCanvasView canvasView;
    editorcontrols::RecordingZoomControlBinding zoom;
    s.editor->presetWindow = &editorWindow;
    s.whiteboard->presetWindow = &whiteboardWindow;
    s.viewer->presetWindow = &viewerWindow;
    if (GetParam().canvas) {
        s.editor->presetCanvasView = &canvasView;
        s.editor->presetZoomBinding = &zoom;
    }
    QWindow* windows[] = {nullptr, &editorWindow, &whiteboardWindow, &viewerWindow};
    s.key = windows[GetParam().keyWindow];
    s.app->neighbours.connectionState->setIPadConnected(GetParam().iPad);
    s.editor->content = s.whiteboard->content = GetParam().content;
    s.editor->refusedEditCommands = s.whiteboard->refusedEditCommands = s.viewer->refusedEditCommands = GetParam().refused;
    for (const auto& [action, enabled] : GetParam().enabled)
        EXPECT_EQ(s.app->validateMenuItem(QString::fromStdString(action)), enabled) << action;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MenuValidation,
    ::testing::Values(
        ValidationCase{"noWindow", 0, true, true,
                       {{"menuSave:", false}, {"menuUndo:", false}, {"menuZoomIn:", false}, {"copy:", true},
                        {"selectAll:", true}, {"menuSendToIPad:", false}, {"menuNewCanvas", true}}},
        ValidationCase{"editorWithoutIPad", 1, false, true,
                       {{"menuSave:", true}, {"menuRedo:", true}, {"menuSendToIPad:", false}, {"menuZoomToFit:", true}}},
        ValidationCase{"editorWithIPad", 1, true, true, {{"menuSendToIPad:", true}, {"menuCopyCanvas:", true}}},
        ValidationCase{"whiteboardWithoutCanvas", 2, false, false,
                       {{"menuSaveAs:", true}, {"menuActualSize:", false}}},
        ValidationCase{"viewer", 3, true, false, {{"menuSave:", true}, {"menuSendToIPad:", true}, {"menuZoomOut:", false}}},
        // An empty whiteboard has nothing to copy, save as or send; its Save still says why it cannot.
        ValidationCase{"emptyWhiteboard", 2, true, true,
                       {{"menuCopyCanvas:", false}, {"menuSaveAs:", false}, {"menuSendToIPad:", false}, {"menuSave:", true}},
                       false},
        // The Edit items ask the front window whether it acts on their key.
        ValidationCase{"whiteboardWithNothingToDuplicate", 2, false, true,
                       {{"duplicate:", false}, {"cut:", false}, {"copy:", true}, {"selectAll:", true}},
                       true, {"duplicate:", "cut:"}},
        ValidationCase{"viewerOnARecording", 3, false, false,
                       {{"cut:", false}, {"paste:", false}, {"copy:", true}},
                       true, {"cut:", "paste:"}},
        ValidationCase{"noWindowLeavesTheKeyToTheFocusedWidget", 0, false, false, {{"cut:", true}, {"duplicate:", true}},
                       false, {"cut:", "duplicate:"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ActionCase {
    const char* name;
    int keyWindow;
    std::string action;
    std::function<std::vector<std::string>(Shell&)> log;
    std::vector<std::string> calls;
};

// A failing row names itself in the log.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class MenuActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(MenuActions, ReachTheirTargets) {
    Shell s;
    s.setUp();
    QWindow editorWindow, viewerWindow;
    canvas::RecordingAnnotationCanvasView canvasView;
    editorcontrols::RecordingZoomControlBinding zoom;
    s.editor->presetWindow = &editorWindow;
    s.editor->presetCanvasView = &canvasView;
    s.editor->presetZoomBinding = &zoom;
    s.viewer->presetWindow = &viewerWindow;
    s.viewer->presetCanvasView = &canvasView;
    s.viewer->presetZoomBinding = &zoom;
    QWindow* windows[] = {nullptr, &editorWindow, &viewerWindow};
    s.key = windows[GetParam().keyWindow];
    s.app->validateMainMenu(); // the front window changed, as on a focus change
    s.editor->log.clear();
    s.viewer->log.clear();
    QAction* a = mainItem(*s.app, QString::fromStdString(GetParam().action));
    if (a) {
        a->trigger();
    } else {
        QMenu status;
        s.app->buildStatusMenu(status);
        a = item(status, QString::fromStdString(GetParam().action));
        ASSERT_NE(a, nullptr) << GetParam().action;
        a->trigger();
    }
    s.settle();
    std::vector<std::string> got = GetParam().log(s);
    std::vector<std::string> filtered;
    for (const std::string& c : got)
        if (c.rfind("setConnectionState", 0) != 0) filtered.push_back(c);
    EXPECT_EQ(filtered, GetParam().calls);
}

auto editorLog = [](Shell& s) { return s.editor->log.calls(); };
auto viewerLog = [](Shell& s) { return s.viewer->log.calls(); };
auto whiteboardLog = [](Shell& s) { return s.whiteboard->log.calls(); };

INSTANTIATE_TEST_SUITE_P(
    Table, MenuActions,
    ::testing::Values(
        ActionCase{"saveInTheEditor", 1, "menuSave:", editorLog, {"save()"}},
        ActionCase{"saveInTheViewer", 2, "menuSave:", viewerLog, {"saveCurrentImage()"}},
        ActionCase{"saveWithoutAWindowDoesNothing", 0, "menuSave:", editorLog, {}},
        ActionCase{"copyCanvasInTheViewer", 2, "menuCopyCanvas:", viewerLog, {"copyCurrent()"}},
        ActionCase{"saveAsInTheViewerSavesTheShownCaptureAs", 2, "menuSaveAs:", viewerLog, {"saveImageAs()"}},
        ActionCase{"openImageGoesToTheWhiteboard", 0, "menuOpenImage", whiteboardLog, {"chooseImage()"}},
        ActionCase{"newCanvas", 0, "menuNewCanvas", whiteboardLog, {"showWhiteboard(none)"}},
        ActionCase{"undoWithoutACanvasIsHarmless", 1, "menuUndo:", [](Shell&) { return std::vector<std::string>{}; }, {}},
        ActionCase{"checkForUpdates", 0, "checkForUpdates:", [](Shell& s) { return std::vector<std::string>{s.updater->log.calls().back()}; }, {"checkForUpdates()"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MenuActions, ZoomAndUndoReachTheFrontCanvas) {
    Shell s;
    s.setUp();
    QWindow editorWindow;
    canvas::RecordingAnnotationCanvasView canvasView;
    editorcontrols::RecordingZoomControlBinding zoom;
    s.editor->presetWindow = &editorWindow;
    s.editor->presetCanvasView = &canvasView;
    s.editor->presetZoomBinding = &zoom;
    s.key = &editorWindow;
    s.app->validateMainMenu(); // the front window changed, as on a focus change
    for (const char* action : {"menuUndo:", "menuRedo:", "menuZoomIn:", "menuZoomOut:", "menuZoomToFit:", "menuActualSize:"})
        mainItem(*s.app, action)->trigger();
    std::vector<std::string> edits;
    for (const std::string& c : canvasView.log.calls())
        if (c != "hasUnsavedChanges()") edits.push_back(c);
    EXPECT_EQ(edits, (std::vector<std::string>{"undo()", "redo()"}));
    EXPECT_EQ(zoom.log.calls(), (std::vector<std::string>{"zoomIn()", "zoomOut()", "action(\"fit\")", "zoomToPercent(100)"}));
}

// The viewer keeps the canvas of the last image it showed; while it shows a recording, Edit › Undo and
// Redo (Ctrl+Z, Ctrl+Shift+Z) are the recording's and leave that canvas alone.
TEST(MenuActions, UndoAndRedoInTheViewerGoToTheRecordingItShows) {
    const struct {
        bool recording;
        std::vector<std::string> viewerCalls, canvasCalls;
    } cases[] = {
        {true, {"undoRecordingEdit()", "redoRecordingEdit()"}, {}},
        {false, {}, {"undo()", "redo()"}},
    };
    for (const auto& c : cases) {
        Shell s;
        s.setUp();
        QWindow viewerWindow;
        canvas::RecordingAnnotationCanvasView canvasView;
        s.viewer->presetWindow = &viewerWindow;
        s.viewer->presetCanvasView = &canvasView;
        s.viewer->showsRecording = c.recording;
        s.key = &viewerWindow;
        s.app->validateMainMenu(); // the front window changed, as on a focus change
        s.viewer->log.clear();
        for (const char* action : {"menuUndo:", "menuRedo:"}) mainItem(*s.app, action)->trigger();
        std::vector<std::string> viewerCalls, canvasCalls;
        for (const std::string& call : s.viewer->log.calls())
            if (call.find("RecordingEdit") != std::string::npos) viewerCalls.push_back(call);
        for (const std::string& call : canvasView.log.calls())
            if (call != "hasUnsavedChanges()") canvasCalls.push_back(call);
        EXPECT_EQ(viewerCalls, c.viewerCalls) << "recording " << c.recording;
        EXPECT_EQ(canvasCalls, c.canvasCalls) << "recording " << c.recording;
    }
}

// Titles of a menu bar's top-level menus.
QStringList menuTitles(const QMenuBar& bar) {
    QStringList titles;
    for (QAction* a : bar.actions()) titles << a->text();
    return titles;
}

TEST(MenuActions, KeysTypedInAWindowWithTheAppMenuBarReachTheirTargets) {
    Shell s;
    s.setUp();
    QMainWindow window;
    window.setMenuBar(s.app->makeWindowMenuBar(&window));
    window.resize(400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(menuTitles(*window.menuBar()), QStringList({"Quillora", "File", "Edit", "View", "Window", "Help"}));
    canvas::RecordingAnnotationCanvasView canvasView;
    editorcontrols::RecordingZoomControlBinding zoom;
    s.editor->presetWindow = window.windowHandle();
    s.editor->presetCanvasView = &canvasView;
    s.editor->presetZoomBinding = &zoom;
    s.key = window.windowHandle();
    s.editor->log.clear();

    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(s.editor->log.calls(), std::vector<std::string>{"save()"});
    QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Equal, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Plus, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(zoom.log.calls(), (std::vector<std::string>{"zoomToPercent(100)", "action(\"fit\")", "zoomIn()", "zoomIn()", "zoomOut()"}));

    // Ctrl+Q closes the front window; the app goes on.
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(s.terminated, 0);
}

// A focused widget that answers every key itself and claims none as a shortcut (as the canvas).
struct KeyTaker : QWidget {
    std::vector<QKeyCombination> got;
    void keyPressEvent(QKeyEvent* event) override {
        // The modifier keys themselves are pressed before the key they modify.
        if (event->key() != Qt::Key_Control) got.push_back(event->keyCombination());
    }
};

// Cut, Copy, Paste, Duplicate and Select All hand their key to the focused widget exactly once,
// chosen in the menu or typed (the typed key fires the item, which hands the key on).
TEST(MenuActions, EditItemsHandTheirKeyToTheFocusedWidgetOnce) {
    Shell s;
    s.setUp();
    QMainWindow window;
    window.setMenuBar(s.app->makeWindowMenuBar(&window));
    auto* taker = new KeyTaker;
    taker->setFocusPolicy(Qt::StrongFocus);
    window.setCentralWidget(taker);
    window.resize(400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    taker->setFocus();
    s.key = window.windowHandle();
    const std::vector<std::pair<const char*, Qt::Key>> items = {
        {"cut:", Qt::Key_X}, {"copy:", Qt::Key_C}, {"paste:", Qt::Key_V}, {"duplicate:", Qt::Key_D}, {"selectAll:", Qt::Key_A}};
    for (const auto& [action, key] : items) {
        const std::vector<QKeyCombination> once{QKeyCombination(Qt::ControlModifier, key)};
        taker->got.clear();
        mainItem(*s.app, action)->trigger();
        EXPECT_EQ(taker->got, once) << action << " chosen";
        taker->got.clear();
        QTest::keyClick(taker, key, Qt::ControlModifier);
        EXPECT_EQ(taker->got, once) << action << " typed";
    }
}

// A focused text field answers the Edit items itself, read as its selection and text change and
// without the menu being opened: Cut and Copy need a selection (Cut an editable field), Paste an
// editable field, Select All some text; Duplicate is never its. Chosen when enabled, they act.
TEST(MenuActions, EditItemsFollowTheFocusedTextField) {
    Shell s;
    s.setUp();
    QMainWindow window;
    window.setMenuBar(s.app->makeWindowMenuBar(&window));
    auto* field = new QLineEdit;
    window.setCentralWidget(field);
    window.resize(400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    s.key = window.windowHandle();
    auto enabled = [&] {
        s.settle();
        std::string on;
        for (const char* action : {"cut:", "copy:", "paste:", "duplicate:", "selectAll:"})
            if (mainItem(*s.app, action)->isEnabled()) on += std::string(on.empty() ? "" : " ") + action;
        return on;
    };
    EXPECT_EQ(enabled(), "paste:") << "an empty field";
    field->setText("hello there");
    EXPECT_EQ(enabled(), "paste: selectAll:") << "text, nothing selected";
    field->setSelection(0, 5);
    EXPECT_EQ(enabled(), "cut: copy: paste: selectAll:") << "a selection";
    field->setReadOnly(true);
    field->deselect();
    field->setSelection(0, 5);
    EXPECT_EQ(enabled(), "copy: selectAll:") << "read only, a selection";
    field->setReadOnly(false);
    field->setSelection(0, 6);
    EXPECT_EQ(enabled(), "cut: copy: paste: selectAll:");
    mainItem(*s.app, "cut:")->trigger();
    EXPECT_EQ(field->text(), "there") << "Cut took the selection out";
    EXPECT_EQ(enabled(), "paste: selectAll:") << "nothing selected after the cut";
}

// Send to iPad follows the tablet coming and going while an editor is in front, without its menu
// being opened.
TEST(MenuActions, SendToIPadFollowsTheTabletsConnection) {
    Shell s;
    s.setUp();
    QWindow editorWindow;
    s.editor->presetWindow = &editorWindow;
    s.key = &editorWindow;
    s.editor->content = true;
    for (const bool connected : {false, true, false, true}) {
        s.app->neighbours.connectionState->setIPadConnected(connected);
        s.settle();
        EXPECT_EQ(mainItem(*s.app, "menuSendToIPad:")->isEnabled(), connected) << "tablet connected " << connected;
    }
    s.editor->log.clear();
    mainItem(*s.app, "menuSendToIPad:")->trigger();
    EXPECT_EQ(s.editor->log.calls(), std::vector<std::string>{"sendToIPad()"});
}

// The File items that act on an editor's picture follow the editor's word that its content changed
// (a first shape drawn on an empty whiteboard, the board cleared) without their menu being opened.
TEST(MenuActions, CopyToClipboardFollowsTheWhiteboardsContent) {
    Shell s;
    s.setUp();
    QWindow whiteboardWindow;
    s.whiteboard->presetWindow = &whiteboardWindow;
    s.key = &whiteboardWindow;
    ASSERT_TRUE(s.whiteboard->onCommandsChanged) << "the shell listens to the whiteboard";
    for (const bool content : {false, true, false}) {
        s.whiteboard->content = content;
        s.whiteboard->onCommandsChanged();
        s.settle();
        for (const char* action : {"menuCopyCanvas:", "menuSaveAs:"})
            EXPECT_EQ(mainItem(*s.app, action)->isEnabled(), content) << action << " with content " << content;
    }
    s.whiteboard->log.clear();
    mainItem(*s.app, "menuCopyCanvas:")->trigger();
    EXPECT_TRUE(s.whiteboard->log.calls().empty()) << "a disabled Copy to Clipboard acted";
    s.whiteboard->content = true;
    s.whiteboard->onCommandsChanged();
    s.settle();
    mainItem(*s.app, "menuCopyCanvas:")->trigger();
    EXPECT_EQ(s.whiteboard->log.calls(), std::vector<std::string>{"copyToClipboard()"});
}

TEST(MenuActions, AWindowWithoutTheMenuBarDoesNotTakeTheKeys) {
    Shell s;
    s.setUp();
    QMainWindow window;
    window.resize(400, 300);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    s.editor->presetWindow = window.windowHandle();
    s.key = window.windowHandle();
    s.editor->log.clear();
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(s.editor->log.calls().empty());
    EXPECT_TRUE(window.isVisible());
}

TEST(MenuActions, WindowMenuBarsFollowTheMainMenuFromMinimalToFull) {
    Shell s;
    s.app->buildMinimalMainMenu();
    QMainWindow window;
    window.setMenuBar(s.app->makeWindowMenuBar(&window));
    EXPECT_EQ(menuTitles(*window.menuBar()), QStringList({"Quillora"}));
    s.setUp();
    EXPECT_EQ(menuTitles(*window.menuBar()), QStringList({"Quillora", "File", "Edit", "View", "Window", "Help"}));
    // The window's bar shows the main menu's own menus: one set of items for every window.
    QList<QMenu*> shared;
    for (QAction* a : s.app->mainMenu()->actions()) shared << a->menu();
    QList<QMenu*> shown;
    for (QAction* a : window.menuBar()->actions()) shown << a->menu();
    EXPECT_EQ(shown, shared);
}

// Assistive technology reads each window's own menu titles, also once the window that showed the
// menus first has closed, and a title pressed through it opens its menu from that window's bar.
TEST(MenuActions, EveryWindowsBarKeepsItsTitlesForAssistiveTechnology) {
    Shell s;
    s.setUp();
    auto titles = [](QMenuBar* bar) {
        QStringList out;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
        for (int i = 0; iface && i < iface->childCount(); ++i)
            if (QAccessibleInterface* title = iface->child(i); title && title->isValid() && title->parent() &&
                                                                title->parent()->object() == bar)
                out << title->text(QAccessible::Name);
        return out;
    };
    const QStringList all{"Quillora", "File", "Edit", "View", "Window", "Help"};
    auto first = std::make_unique<QMainWindow>();
    first->setMenuBar(s.app->makeWindowMenuBar(first.get()));
    first->show();
    EXPECT_EQ(titles(first->menuBar()), all);
    QMainWindow second;
    second.setMenuBar(s.app->makeWindowMenuBar(&second));
    second.resize(400, 300);
    second.show();
    EXPECT_EQ(titles(second.menuBar()), all);
    first.reset();
    ASSERT_EQ(titles(second.menuBar()), all);

    QAccessibleInterface* file = QAccessible::queryAccessibleInterface(second.menuBar())->child(1);
    ASSERT_TRUE(file && file->actionInterface());
    file->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    QMenu* fileMenu = s.app->mainMenu()->actions().at(1)->menu();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fileMenu->isVisible(); }, 2000));
    EXPECT_EQ(second.menuBar()->activeAction() ? second.menuBar()->activeAction()->menu() : nullptr, fileMenu);
    fileMenu->hide();
}

TEST(MenuActions, RealEditorWindowsGetTheirMenuBarWhenTheyOpen) {
    qtApp();
    QTemporaryDir dir;
    platform::Settings settings(dir.filePath("settings.ini"));
    QList<QMainWindow*> asked;
    QList<QMenuBar*> made;
    Neighbours n = makeNeighbours(settings, [&](QMainWindow* window) {
        asked << window;
        made << new QMenuBar(window);
        return made.last();
    });
    n.whiteboardWindow->showWhiteboard(std::nullopt);
    ASSERT_NE(n.whiteboardWindow->window(), nullptr);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0]->windowHandle(), n.whiteboardWindow->window());
    EXPECT_EQ(asked[0]->menuWidget(), made[0]);
    n.whiteboardWindow->tearDown();
}

TEST(MenuActions, PermissionsAboutAndWelcome) {
    Shell s;
    s.setUp();
    mainItem(*s.app, "showPermissionsWindow:")->trigger();
    s.settle();
    EXPECT_EQ(s.permissions->log.calls(), std::vector<std::string>{"show()"});
    mainItem(*s.app, "orderFrontStandardAboutPanel:")->trigger();
    EXPECT_EQ(s.alerts, std::vector<std::string>{"about"});
    QMenu status;
    s.app->buildStatusMenu(status);
    item(status, "menuShowWelcomeAgain")->trigger();
    ASSERT_TRUE(s.app->welcomeCoordinator);
    EXPECT_EQ(s.app->welcomeCoordinator->state(), onboarding::WelcomeCoordinator::State::visible);
}

// "Show Welcome…" opens the welcome card the way card windows open: transparent and centred, then
// grown from 97 % of its size about its centre to its full size over 0.32 s while it fades in.
TEST(MenuActions, TheWelcomeCardPopsIn) {
    Shell s;
    s.setUp();
    QMenu status;
    s.app->buildStatusMenu(status);
    item(status, "menuShowWelcomeAgain")->trigger();
    ASSERT_TRUE(s.app->welcomeWindowController);
    s.clock.advance(0.2);
    QWindow* window = s.app->welcomeWindowController->window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->isVisible());
    const QRect first = window->geometry();
    EXPECT_LT(window->opacity(), 0.5) << "it starts transparent";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->opacity() == 1.0; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->geometry() != first; }, 5000));
    QTest::qWait(50);
    const QRect full = window->geometry();
    EXPECT_NEAR(first.width(), full.width() * 0.97, 1.0);
    EXPECT_NEAR(first.height(), full.height() * 0.97, 1.0);
    EXPECT_NEAR(first.center().x(), full.center().x(), 1.0) << "the same centre";
    EXPECT_NEAR(first.center().y(), full.center().y(), 1.0);
}

// ------------------------------------------------------------------ launch duties

TEST(LaunchDuties, FirstInstallKeysAreStampedOnce) {
    Shell s;
    AppDelegate::stampFirstInstall(*s.settings, "2.1.0");
    const QVariant date = s.settings->value("firstInstallDate");
    AppDelegate::stampFirstInstall(*s.settings, "2.2.0");
    EXPECT_EQ(s.settings->stringValue("firstInstallVersion"), "2.1.0");
    EXPECT_EQ(s.settings->value("firstInstallDate"), date);
}

// The first read-only mount this system has, if any; root ignores permission bits, so only a
// read-only mount shows the check working for every user.
std::optional<fs::path> readOnlyMount() {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        fields >> device >> point >> type >> options;
        if ((options == "ro" || options.rfind("ro,", 0) == 0) && fs::is_directory(point)) return fs::path(point);
    }
    return std::nullopt;
}

TEST(LaunchDuties, ReadOnlyInstallLocationAsksToMoveOnceAfterTwoSeconds) {
    const std::optional<fs::path> ro = readOnlyMount();
    if (!ro) GTEST_SKIP() << "no read-only mount on this system";
    Shell s(std::nullopt, *ro);
    s.alertAnswer = 0; // "Quit"
    s.setUp();
    s.app->finishSetUp(); // a second call runs no duty again
    s.clock.advance(1.9);
    EXPECT_TRUE(s.alerts.empty());
    s.clock.advance(0.2);
    EXPECT_EQ(s.alerts, std::vector<std::string>{"Move Quillora to a writable folder"});
    EXPECT_TRUE(s.app->explicitQuitRequested);
    EXPECT_EQ(s.terminated, 1);
}

TEST(LaunchDuties, WritableInstallLocationSaysNothing) {
    Shell s;
    EXPECT_FALSE(AppDelegate::isInstallLocationReadOnly(s.dir.path().toStdString()));
    s.setUp();
    s.clock.advance(5);
    EXPECT_TRUE(s.alerts.empty());
}

TEST(LaunchDuties, UpdateSetUpRunsOnceWithItsCallbacks) {
    Shell s;
    s.setUp();
    s.app->finishSetUp();
    ASSERT_NE(s.updates, nullptr);
    EXPECT_EQ(std::count_if(s.updates->log.calls().begin(), s.updates->log.calls().end(),
                            [](const std::string& c) { return c.rfind("start(\"updater\", \"busy test\")", 0) == 0; }),
              1);
    s.clock.advance(1.5);
    EXPECT_EQ(s.updates->log.calls().back(), "recordLaunchVersion()");
    EXPECT_EQ(s.usage->log.calls(), (std::vector<std::string>{"enabledDidChange()", "start()"}));
}

TEST(LaunchDuties, BusyWhileCapturingRecordingOrWithAnIPad) {
    Shell s;
    s.setUp();
    EXPECT_FALSE(s.app->isUpdateBusy());
    s.app->neighbours.connectionState->setIPadConnected(true);
    EXPECT_TRUE(s.app->isUpdateBusy());
    s.app->neighbours.connectionState->setIPadConnected(false);
    s.coordinator->setState(recording::RecordingCoordinator::CoordinatorState::countingDown);
    EXPECT_TRUE(s.app->isUpdateBusy());
}

TEST(LaunchDuties, CheckInHeaderTravelsUntilACheckReachesTheServerThatDay) {
    Shell s;
    s.settings->setValue("com.quillora.privacy.hasSeenUsageIntro.v2", true);
    s.setUp();
    EXPECT_TRUE(s.updater->headers.contains(updates::CheckInHeaders::headerName));
    EXPECT_NE(s.updater->headers.value(updates::CheckInHeaders::headerName), "opted-out");
    s.app->stampCheckInDay();
    s.app->refreshCheckInHeaders();
    EXPECT_FALSE(s.updater->headers.contains(updates::CheckInHeaders::headerName));
    s.app->neighbours.checkInEnabledStore->setEnabled(false);
    s.app->refreshCheckInHeaders();
    EXPECT_EQ(s.updater->headers.value(updates::CheckInHeaders::headerName), "opted-out");
}

TEST(LaunchDuties, InstallGuardAsksTheUnsavedEditorFirst) {
    Shell s;
    s.setUp();
    QWindow editorWindow;
    editorWindow.show();
    canvas::RecordingAnnotationCanvasView canvasView;
    canvasView.unsavedChanges = true;
    s.editor->presetWindow = &editorWindow;
    s.editor->presetCanvasView = &canvasView;
    s.editor->confirmCloseAnswer = std::nullopt; // the save question stays open
    s.app->installReadyUpdate();
    EXPECT_EQ(s.editor->log.calls().back(), "confirmClose()");
    EXPECT_NE(s.updates->log.calls().back(), "installReadyUpdateNow()");
    canvasView.unsavedChanges = false;
    s.app->installReadyUpdate();
    EXPECT_EQ(s.updates->log.calls().back(), "installReadyUpdateNow()");
}

TEST(LaunchDuties, TheUpdatersInstallOfferAsksTheUnsavedEditorFirstAndCancelInstallsNothing) {
    Shell s;
    s.setUp();
    ASSERT_TRUE(s.updater->installAsked) << "the offer's install must go through the shell";
    QWindow editorWindow;
    editorWindow.show();
    canvas::RecordingAnnotationCanvasView canvasView;
    canvasView.unsavedChanges = true;
    s.editor->presetWindow = &editorWindow;
    s.editor->presetCanvasView = &canvasView;
    s.editor->confirmCloseAnswer = false; // the user cancels the save question
    const auto installs = [&] {
        return std::count(s.updates->log.calls().begin(), s.updates->log.calls().end(), std::string("installReadyUpdateNow()"));
    };
    s.updater->installAsked(); // "Install and Restart" on the updater's offer
    EXPECT_EQ(s.editor->log.calls().back(), "confirmClose()");
    EXPECT_EQ(installs(), 0) << "cancelled: the old copy keeps running and nothing is installed";
    // Once the edits are dealt with, the same press installs.
    canvasView.unsavedChanges = false;
    s.updater->installAsked();
    EXPECT_EQ(installs(), 1);
}

// Once an install now has started the new copy, the updater ends the app through the shell's own
// terminate, which a window turning its close away cannot cancel (Qt's quit asks every window).
TEST(LaunchDuties, TheUpdaterEndsTheAppThroughTheShellsOwnTerminate) {
    Shell s;
    s.setUp();
    ASSERT_TRUE(s.updater->endApplication) << "the updater would end the app with a quit a window can refuse";
    s.updater->endApplication();
    EXPECT_EQ(s.terminated, 1);
    EXPECT_TRUE(s.app->explicitQuitRequested);
}

// ------------------------------------------------------------------ what's new

TEST(WhatsNew, ListsEveryNoteSinceTheLastVersionOrOpensTheGallery) {
    Shell s;
    s.setUp();
    updates::RecordingWhatsNewWindowController* card = nullptr;
    s.app->neighbours.makeWhatsNewWindowController = [&card] {
        auto c = std::make_unique<updates::RecordingWhatsNewWindowController>();
        card = c.get();
        return c;
    };
    s.updates->notes = {{"2.2.0", {"future"}}, {"2.1.0", {"c"}}, {"2.0.1", {"b"}}, {"2.0.0", {"a"}}, {"1.9.0", {"z"}}};
    s.app->presentWhatsNew(QString("1.9.0"));
    ASSERT_NE(card, nullptr);
    // 2.2.0 is newer than the running 2.1.0; 1.9.0 is the version the user had.
    EXPECT_EQ(card->log.calls(), (std::vector<std::string>{"setNotes(3)", "show()"}));
    card = nullptr;
    s.app->presentWhatsNew(QString("2.1.0"));
    EXPECT_EQ(card, nullptr); // nothing new: the gallery opens instead
}

// ------------------------------------------------------------------ scrolling capture

QByteArray pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

scrolling::ScrollingCaptureResult resultOf(QSize size, bool verified, std::optional<QString> note) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return {pngOf(image), image, verified, note};
}

bool waitForCapture(AppDelegate& app) {
    QSignalSpy done(&app, &AppDelegate::captureFinished);
    return done.wait(10000);
}

struct ScrollCase {
    const char* name;
    scrolling::ScrollingCaptureResult result;
    bool clipboardTakes;
    std::string toast;
    bool handOff;
};

// A failing row names itself in the log.
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class ScrollingFinish : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ScrollingFinish, SavesCopiesAndAnnounces) {
    Shell s;
    s.setUp();
    s.clipboardTakes = GetParam().clipboardTakes;
    scrolling::RecordingCaptureStage stage;
    s.app->startScrollingCapture();
    ASSERT_NE(s.scroller, nullptr);
    s.scroller->presetStage = &stage;
    const std::size_t checksBefore = s.updates->log.calls().size();
    s.scroller->onFinished(GetParam().result);
    EXPECT_TRUE(s.app->imageStore->isSaving());
    ASSERT_TRUE(waitForCapture(*s.app));
    EXPECT_EQ(s.toastText(), GetParam().toast);
    EXPECT_EQ(stage.log.calls(), std::vector<std::string>{"close()"});
    EXPECT_FALSE(s.app->isCapturing());
    EXPECT_FALSE(s.app->imageStore->isSaving());
    EXPECT_EQ(s.updates->log.calls().size() > checksBefore, GetParam().handOff);
    ASSERT_EQ(s.clipboard.size(), 1u);
    ASSERT_TRUE(s.app->imageStore->selectedImageID());
    EXPECT_TRUE(s.clipboard[0].file.endsWith(*s.app->imageStore->selectedImageID()));
    QFile saved(s.clipboard[0].file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), GetParam().result.png); // the library keeps the full PNG
    EXPECT_EQ(saved.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScrollingFinish,
    ::testing::Values(
        ScrollCase{"noteThenUnverified", resultOf({40, 120}, false, QString("Side panel trimmed")), true,
                   "content: Copied / Side panel trimmed · Last part not verified [paste] {Click to mark up}", true},
        ScrollCase{"plain", resultOf({40, 120}, true, std::nullopt), true, "content: Copied [paste] {Click to mark up}", true},
        ScrollCase{"refusedClipboardNeverSaysCopied", resultOf({40, 120}, true, std::nullopt), false,
                   "content: Captured / Clipboard unavailable. Copy again from the gallery. {Click to mark up}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScrollingCapture, VeryLongImageGoesToTheClipboardScaled) {
    Shell s;
    s.setUp();
    s.app->startScrollingCapture();
    s.scroller->onFinished(resultOf({200, 9000}, true, std::nullopt));
    ASSERT_TRUE(waitForCapture(*s.app));
    ASSERT_EQ(s.clipboard.size(), 1u);
    QBuffer buffer(&s.clipboard[0].png);
    QImageReader reader(&buffer);
    EXPECT_LT(reader.size().height(), 9000);
    EXPECT_GT(reader.size().height(), 0);
    QImageReader file(s.clipboard[0].file);
    EXPECT_EQ(file.size(), QSize(200, 9000));
}

TEST(ScrollingCapture, CancelShowsNothingAndClearsBothFlags) {
    Shell s;
    s.setUp();
    s.app->startScrollingCapture();
    EXPECT_TRUE(s.app->isCapturing());
    s.app->startScrollingCapture(); // the gate: one capture at a time
    s.scroller->onCancelled();
    s.settle();
    EXPECT_FALSE(s.app->isCapturing());
    EXPECT_FALSE(s.app->imageStore->isSaving());
    EXPECT_FALSE(s.app->scrollingCapture);
    EXPECT_EQ(s.toastText(), "no card");
}

// The shortcut pressed, twice, before the capture's display connections are open (they open on
// another thread as the app starts): nothing waits for them and nothing starts until they are
// ready; then one capture starts, by itself.
TEST(ScrollingCapture, ShortcutBeforeTheDisplayConnectionsAreReadyStartsOneCaptureOnceTheyAre) {
    Shell s;
    s.setUp();
    s.scrollingReady = false;
    s.app->hotkeyManager->onScrollingCapture();
    s.app->hotkeyManager->onScrollingCapture();
    s.settle();
    EXPECT_EQ(s.scroller, nullptr);
    EXPECT_FALSE(s.app->isCapturing());
    ASSERT_EQ(s.whenScrollingReady.size(), 2u);
    s.scrollingReady = true;
    for (auto& ready : s.whenScrollingReady) ready();
    s.settle();
    ASSERT_NE(s.scroller, nullptr);
    EXPECT_TRUE(s.app->isCapturing());
    EXPECT_EQ(s.scroller->log.calls(), (std::vector<std::string>{"setWantsRecording(false)", "requestSelection()"}))
        << "the second press found the first capture running";
}

// A quit right after a scrolling capture ended, before the event loop turned again: the ended
// controller goes with the delegate, and the threads it handed to the scrolling reaper (as the
// real controller hands its engine's worker and live feed) are joined before the delegate is gone.
TEST(ScrollingCapture, QuitJoinsWhatAnEndedCaptureLetGo) {
    auto s = std::make_unique<Shell>();
    s->setUp();
    const std::shared_ptr<platform::OwnedThreads> reaper = s->app->neighbours.reaper;
    ASSERT_TRUE(reaper);
    auto letGo = std::make_shared<std::atomic<int>>(0);
    auto joined = std::make_shared<std::atomic<bool>>(false);
    struct LettingGo final : scrolling::ScrollingCaptureController {
        std::shared_ptr<platform::OwnedThreads> reaper;
        std::shared_ptr<std::atomic<int>> letGo;
        std::shared_ptr<std::atomic<bool>> joined;
        bool wantsRecording() const override { return false; }
        void setWantsRecording(bool) override {}
        scrolling::CaptureStage* stage() const override { return nullptr; }
        void clearStage() override {}
        void requestSelection() override {}
        ~LettingGo() override {
            ++*letGo;
            // A thread that runs until its owner asks it to stop, as a worker's job in hand does.
            reaper->start("let-go", [joined = joined](std::stop_token stop) {
                while (platform::OwnedThreads::sleepFor(stop, std::chrono::milliseconds(20))) {
                }
                *joined = true;
            });
        }
    };
    LettingGo* capture = nullptr;
    s->app->neighbours.makeScrollingCaptureController = [&capture, reaper, letGo, joined] {
        auto c = std::make_unique<LettingGo>();
        c->reaper = reaper;
        c->letGo = letGo;
        c->joined = joined;
        capture = c.get();
        return c;
    };
    s->app->startScrollingCapture();
    ASSERT_TRUE(capture);
    capture->onCancelled();
    EXPECT_EQ(*letGo, 0) << "the controller went inside its own callback";
    s->app.reset();
    EXPECT_EQ(*letGo, 1);
    EXPECT_TRUE(*joined) << "the thread the capture let go outlived the delegate";
    EXPECT_EQ(reaper->running(), 0u);
}

TEST(ScrollingCapture, MessageEndsWithTheScrollingCaptureCard) {
    Shell s;
    s.setUp();
    s.app->startScrollingCapture();
    s.scroller->onMessage("The page did not move");
    EXPECT_FALSE(s.app->isCapturing());
    EXPECT_EQ(s.toastText(), "error: Scrolling capture / The page did not move");
}

TEST(ScrollingCapture, RecordingInProgressBlocksTheStart) {
    Shell s;
    s.setUp();
    s.coordinator->setState(recording::RecordingCoordinator::CoordinatorState::recording);
    s.app->startScrollingCapture();
    EXPECT_EQ(s.scroller, nullptr);
    EXPECT_FALSE(s.app->isCapturing());
}

TEST(ScrollingCapture, FailedSaveSaysSoAndCopiesNothing) {
    QTemporaryDir dir;
    const QString blocker = dir.filePath("not-a-folder");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    Shell s(fs::path(blocker.toStdString()));
    s.setUp();
    s.app->startScrollingCapture();
    s.scroller->onFinished(resultOf({40, 120}, true, std::nullopt));
    ASSERT_TRUE(waitForCapture(*s.app));
    EXPECT_EQ(s.toastText(), "error: Screenshot failed / Please try again.");
    EXPECT_TRUE(s.clipboard.empty());
    EXPECT_FALSE(s.app->isCapturing());
}

// ------------------------------------------------------------------ laser trigger

struct LaserCase {
    const char* name;
    std::optional<QVariant> olderSetting;  // "globalFnLaser"
    std::optional<QString> trigger;        // "laserTrigger" before the launch
    QString storedAfter;
    std::string controllerTrigger;
};

// A failing row names itself in the log.
void PrintTo(const LaserCase& c, std::ostream* os) { *os << c.name; }

class LaserSetUp : public ::testing::TestWithParam<LaserCase> {};

TEST_P(LaserSetUp, MigratesAndArmsTheTrigger) {
    Shell s;
    if (GetParam().olderSetting) s.settings->setValue("globalFnLaser", *GetParam().olderSetting);
    if (GetParam().trigger) s.settings->setValue("laserTrigger", *GetParam().trigger);
    s.app->globalHotkeys->setShortcut("laserPointer", platform::Shortcut{});
    s.setUp();
    EXPECT_EQ(s.settings->stringValue("laserTrigger"), GetParam().storedAfter);
    EXPECT_FALSE(s.settings->contains("globalFnLaser") && !GetParam().trigger);
    if (!GetParam().trigger) {
        EXPECT_FALSE(s.app->globalHotkeys->shortcut("laserPointer"));
    }
    ASSERT_NE(s.laser, nullptr);
    EXPECT_EQ(s.laser->log.calls().front(), "setTrigger(\"" + GetParam().controllerTrigger + "\")");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaserSetUp,
    ::testing::Values(LaserCase{"olderOffStaysOff", QVariant(false), std::nullopt, "off", "off"},
                      LaserCase{"olderOnIsFn", QVariant(true), std::nullopt, "fn", "fn"},
                      LaserCase{"nothingIsFn", std::nullopt, std::nullopt, "fn", "fn"},
                      LaserCase{"olderNotABoolIsFn", QVariant("yes please"), std::nullopt, "fn", "fn"},
                      LaserCase{"leftControlIsKept", QVariant(false), QString("leftControl"), "leftControl", "leftControl"},
                      LaserCase{"unknownTextIsFnButNotRewritten", std::nullopt, QString("thumb"), "thumb", "fn"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaserSetUp, FollowsTheSettingAndPausesFromTheCountdown) {
    Shell s;
    s.setUp();
    s.laser->log.clear();
    s.settings->setValue("laserTrigger", "leftControl");
    s.settle();
    EXPECT_EQ(s.laser->log.calls(), std::vector<std::string>{"setTrigger(\"leftControl\")"});
    s.laser->log.clear();
    using S = recording::RecordingCoordinator::CoordinatorState;
    s.coordinator->setState(S::picking);
    s.coordinator->setState(S::countingDown);
    s.coordinator->setState(S::recording);
    s.coordinator->setState(S::idle);
    EXPECT_EQ(s.laser->log.calls(), (std::vector<std::string>{"setPaused(true)", "reapplyActivation()", "setPaused(false)",
                                                              "reapplyActivation()"}));
}

TEST(LaserSetUp, FnIsRightCtrlAndLeftControlStaysLeftCtrl) {
    EXPECT_EQ(laserTriggerKey(recording::LaserTrigger::fn).keysym, 0xffe4u);
    EXPECT_EQ(laserTriggerKey(recording::LaserTrigger::fn).name, "Right Ctrl");
    EXPECT_EQ(laserTriggerKey(recording::LaserTrigger::leftControl).keysym, 0xffe3u);
    EXPECT_EQ(laserTriggerKey(recording::LaserTrigger::leftControl).name, "Left Ctrl");
    EXPECT_EQ(laserTriggerKey(recording::LaserTrigger::off).keysym, 0u);
}


// The settings' permission rows as the shell builds them: Accessibility turns on through the
// onboarding's own switch; the others open the desktop's settings application at their page when
// one is installed, and otherwise show no chevron and say what to do.
TEST(SettingsPermissionRows, ActThroughTheOnboardingsSwitchAndTheDesktopsSettings) {
    Shell s;
    auto recording = std::make_unique<onboarding::RecordingPermissionsOnboarding>();
    const services::CallLog* onboardingLog = &recording->log;
    s.app->neighbours.permissionsOnboarding = std::move(recording);
    s.app->accessibilityTrusted = [] { return false; };
    // A settings application of the desktop that notes the page it was asked for.
    QTemporaryDir bin;
    const QString program = bin.filePath("gnome-control-center");
    {
        std::ofstream script(program.toStdString());
        script << "#!/bin/sh\necho \"$@\" >> \"$0.pages\"\n";
    }
    ::chmod(program.toLocal8Bit().constData(), 0755);
    const QByteArray path = qgetenv("PATH"), desktop = qgetenv("XDG_CURRENT_DESKTOP");
    auto panelFor = [&](library::GalleryView& view) {
        library::GalleryView::TopPanelHooks hooks;
        hooks.onBack = [] {};
        auto* panel = qobject_cast<settings::SettingsView*>(view.makeSettingsPanel(hooks));
        panel->resize(380, 648);
        panel->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->pageRowsPending(); }, 30000));
        return std::unique_ptr<settings::SettingsView>(panel);
    };
    library::GalleryView view(*s.app->imageStore);
    s.app->configureSettingsPanel(view);

    qputenv("PATH", bin.path().toLocal8Bit() + ":" + path);
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    {
        auto panel = panelFor(view);
        auto* accessibility = qobject_cast<QAbstractButton*>(panel->control("Accessibility"));
        ASSERT_TRUE(accessibility);
        QTest::mouseClick(accessibility, Qt::LeftButton, {}, accessibility->rect().center());
        EXPECT_EQ(onboardingLog->calls(), std::vector<std::string>{"turnOnAccessibility()"});
        auto* microphone = qobject_cast<QAbstractButton*>(panel->control("Microphone"));
        ASSERT_TRUE(microphone);
        EXPECT_EQ(microphone->toolTip(), "Open in GNOME Settings");
        QTest::mouseClick(microphone, Qt::LeftButton, {}, microphone->rect().center());
        auto* network = qobject_cast<QAbstractButton*>(panel->control("Local Network"));
        ASSERT_TRUE(network);
        QTest::mouseClick(network, Qt::LeftButton, {}, network->rect().center());
        QString pages;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QFile file(program + ".pages");
            pages = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            return pages.count('\n') >= 2;
        }, 10000));
        EXPECT_TRUE(pages.contains("sound\n") && pages.contains("network\n")) << pages.toStdString();
    }
    // No settings application at all: the rows say what to do instead, and are no buttons.
    qputenv("PATH", bin.filePath("none").toLocal8Bit());
    {
        auto panel = panelFor(view);
        QWidget* network = panel->control("Local Network");
        ASSERT_TRUE(network);
        EXPECT_FALSE(qobject_cast<QAbstractButton*>(network));
        EXPECT_FALSE(network->findChild<QWidget*>("chevron.right"));
        auto* note = network->findChild<QLabel*>("permissionInstead");
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->text().contains("firewall")) << note->text().toStdString();
    }
    qputenv("PATH", path);
    if (desktop.isNull()) qunsetenv("XDG_CURRENT_DESKTOP");
    else qputenv("XDG_CURRENT_DESKTOP", desktop);
}

// ------------------------------------------------------------------ the viewer's save

// The editor's dialogs, answered at once and kept: the viewer's alerts land here.
class KeptDialogs final : public editor::EditorDialogs {
public:
    std::vector<editor::AlertRequest> alerts;
    int answer = 0; // the first button
    int alert(QWidget*, const editor::AlertRequest& request) override {
        alerts.push_back(request);
        return answer;
    }
    std::optional<fs::path> chooseImage(QWidget*) override { return std::nullopt; }
    std::optional<fs::path> chooseSaveLocation(QWidget*, const QString&) override { return std::nullopt; }
};

// The app's document store over real atomic writes, with a gate a test can hold: each write waits
// there until the gate opens (or a deadline passes, so a broken test ends instead of hanging), and
// a write can be made to fail as a read-only folder does.
class GatedDocumentStore final : public annotation::EditableDocumentStore {
public:
    explicit GatedDocumentStore(const fs::path& root)
        : store_(root, [](const editor::Bytes& b, const fs::path& url) { editor::writeOwnerOnlyFileAtomically(url, b); }) {}
    void save(const annotation::EditableImageDocument& document, const QImage& flattened, const fs::path& file) override {
        {
            std::unique_lock g(lock_);
            ++arrived_;
            changed_.notify_all();
            if (!changed_.wait_for(g, std::chrono::seconds(20), [&] { return !held_; })) timedOut_ = true;
            if (failing_) throw editor::FileSystemError("read-only file system", EROFS);
        }
        editor::DocumentStoreAdapter(store_).save(document, flattened, file);
        std::lock_guard g(lock_);
        ++finished_;
    }
    std::optional<annotation::EditableImageDocument> load(const fs::path& file) const { return store_.load(file); }
    void hold() { set(held_, true); }
    void release() { set(held_, false); }
    void fail() { set(failing_, true); }
    bool waitForAWrite() {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, std::chrono::seconds(30), [&] { return arrived_ > 0; });
    }
    int finished() const {
        std::lock_guard g(lock_);
        return finished_;
    }
    bool timedOut() const {
        std::lock_guard g(lock_);
        return timedOut_;
    }

private:
    void set(bool& flag, bool value) {
        {
            std::lock_guard g(lock_);
            flag = value;
        }
        changed_.notify_all();
    }
    editor::EditableDocumentStore store_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false, failing_ = false, timedOut_ = false;
    int arrived_ = 0, finished_ = 0;
};

// The app as it runs with a library capture and a document store whose writes the test holds.
// A shell puts its real windows in place, then calls `start`.
struct GatedSaveShell {
    Shell s;
    std::shared_ptr<KeptDialogs> dialogs = std::make_shared<KeptDialogs>();
    std::shared_ptr<GatedDocumentStore> documents;
    QString capture;
    QByteArray original;

    GatedSaveShell() {
        const QString root = s.app->imageStore->editableDocumentsRoot();
        documents = std::make_shared<GatedDocumentStore>(root.isEmpty() ? editor::EditableDocumentStore::shared().root()
                                                                        : fs::path(root.toStdString()));
    }
    void start() {
        s.app->neighbours.editableDocumentStore = documents;
        s.setUp();
        capture = s.writeCapture("shot.png");
        original = bytes();
    }
    QByteArray bytes() const {
        QFile f(capture);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// The one alert a failed write into a read-only folder gives: its reason in words, edits kept.
template <class Alerts>
void expectTheReadOnlyFolderAlert(const Alerts& alerts) {
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Could not save image");
    EXPECT_EQ(alerts[0].informativeText,
              "Quillora cannot write to this folder. Check its access, then try again. Your edits are still open.");
    EXPECT_EQ(alerts[0].buttons, QStringList{"Keep Editing"});
}

// Ends the delegate while a save's write is held, letting the write go only once the teardown has
// begun (the reaper is asked to stop inside it): the teardown finishes the save before the delegate
// goes, without waiting for the gate's deadline, and the file holds the one box drawn.
void endWithTheWriteLetGoInTheTeardown(GatedSaveShell& v) {
    const std::shared_ptr<platform::OwnedThreads> reaper = v.s.app->neighbours.reaper;
    ASSERT_TRUE(reaper);
    reaper->start("let-write-go", [documents = v.documents](std::stop_token stop) {
        while (platform::OwnedThreads::sleepFor(stop, std::chrono::milliseconds(5))) {
        }
        documents->release();
    });
    v.s.app.reset();
    EXPECT_FALSE(v.documents->timedOut()) << "the quit waited for the gate's deadline";
    EXPECT_EQ(v.documents->finished(), 1) << "the save outlived the delegate";
    EXPECT_NE(v.bytes(), v.original);
    ASSERT_TRUE(v.documents->load(v.capture.toStdString()));
    EXPECT_EQ(v.documents->load(v.capture.toStdString())->annotations.size(), 1u);
}

// The app as it runs, with the real viewer and the real save wiring: only the writes are gated.
struct ViewerSaveShell : GatedSaveShell {
    editor::ViewerController* viewer = nullptr;

    ViewerSaveShell() {
        editor::EditorWindowOptions options;
        options.dialogs = dialogs;
        auto v = std::make_unique<editor::ViewerController>(options);
        viewer = v.get();
        s.viewer = nullptr;
        s.app->neighbours.unifiedViewer = std::move(v);
        start();
    }
    // Opens the capture in the viewer and draws a box on it.
    void openAndEdit() {
        viewer->open(entryOfPath(capture), *s.app->imageStore, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->viewerWindow() && viewer->viewerWindow()->isVisible(); }, 10000));
        auto& c = viewer->canvas()->controller();
        c.setAnnotations({std::make_shared<editor::RectAnnotation>(editor::Point{4, 4}, editor::Size{12, 8},
                                                                   editor::Color::srgb(0, 0, 1), 2, 0, std::nullopt)});
        ASSERT_TRUE(viewer->hasUnsavedEdits());
        s.key = viewer->window();
        s.app->validateMainMenu(); // the viewer came to the front, as on a focus change
    }
    bool waitForTheSaveToLand() {
        return QTest::qWaitFor([&] { return !viewer->isSavingInBackground(); }, 30000);
    }
};

// The File menu's Save with the viewer in front: the menu returns at once with the window up but
// taking no edits while the write is held; once the write is let go the window closes, and the
// capture and its document hold the edits, copied and announced.
TEST(ViewerSave, SaveReturnsAtOnceAndTheWindowClosesWhenTheWriteLands) {
    ViewerSaveShell v;
    v.openAndEdit();
    v.documents->hold();
    mainItem(*v.s.app, "menuSave:")->trigger();
    EXPECT_TRUE(v.viewer->viewerWindow()->isVisible()) << "the window stays until the write lands";
    EXPECT_FALSE(v.viewer->viewerWindow()->isEnabled()) << "the window takes edits under the save";
    ASSERT_TRUE(v.documents->waitForAWrite());
    EXPECT_EQ(v.documents->finished(), 0);
    EXPECT_EQ(v.bytes(), v.original) << "nothing written while the write is held";
    EXPECT_TRUE(v.s.app->imageStore->isSaving());
    v.documents->release();
    ASSERT_TRUE(v.waitForTheSaveToLand());
    EXPECT_FALSE(v.documents->timedOut()) << "the write was still held when the menu returned";
    EXPECT_EQ(v.documents->finished(), 1);
    EXPECT_FALSE(v.viewer->viewerWindow() && v.viewer->viewerWindow()->isVisible()) << "a landed save closes the window";
    EXPECT_NE(v.bytes(), v.original);
    ASSERT_TRUE(v.documents->load(v.capture.toStdString()));
    EXPECT_EQ(v.documents->load(v.capture.toStdString())->annotations.size(), 1u);
    EXPECT_FALSE(v.s.app->imageStore->isSaving());
    EXPECT_EQ(v.s.app->imageStore->selectedImageID(), std::optional<QString>("shot.png"));
    EXPECT_EQ(v.s.toastText(), "confirmation: Copied [paste]");
    EXPECT_TRUE(v.dialogs->alerts.empty());
}

// The window manager's close on a viewer whose write fails: the window stays, taking no edits, until
// the write fails, then takes edits again on the image with its edits, under the alert with the file
// system's reason; the capture is as it was.
TEST(ViewerSave, AFailedWriteLeavesTheViewerWithTheEditsAndTheReason) {
    ViewerSaveShell v;
    v.openAndEdit();
    v.documents->hold();
    v.documents->fail();
    v.viewer->viewerWindow()->close();
    EXPECT_TRUE(v.viewer->viewerWindow()->isVisible()) << "the window stays until the write lands";
    EXPECT_FALSE(v.viewer->viewerWindow()->isEnabled()) << "the window takes edits under the save";
    ASSERT_TRUE(v.documents->waitForAWrite());
    v.documents->release();
    ASSERT_TRUE(v.waitForTheSaveToLand());
    EXPECT_FALSE(v.documents->timedOut()) << "the write was still held when the close returned";
    expectTheReadOnlyFolderAlert(v.dialogs->alerts);
    EXPECT_TRUE(v.viewer->viewerWindow()->isVisible());
    EXPECT_TRUE(v.viewer->viewerWindow()->isEnabled());
    EXPECT_EQ(v.viewer->currentImageID(), std::optional<QString>("shot.png"));
    ASSERT_TRUE(v.viewer->canvas());
    EXPECT_EQ(v.viewer->canvas()->controller().annotations().size(), 1u);
    EXPECT_TRUE(v.viewer->hasUnsavedEdits());
    EXPECT_EQ(v.bytes(), v.original);
    EXPECT_FALSE(v.s.app->imageStore->isSaving());
    EXPECT_EQ(v.s.toastText(), "no card");
}

// An update installed while the viewer holds edits: the viewer saves first, and the install goes on
// once the write landed, not before; a failed write holds the install.
TEST(ViewerSave, AnUpdateInstallGoesOnOnceTheViewersSaveLanded) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed write" : "write");
        ViewerSaveShell v;
        v.openAndEdit();
        ASSERT_TRUE(v.s.updates);
        v.documents->hold();
        if (fails) v.documents->fail();
        v.s.updates->log.clear();
        v.s.app->installReadyUpdate();
        ASSERT_TRUE(v.documents->waitForAWrite());
        EXPECT_TRUE(v.s.updates->log.calls().empty()) << "installed before the edits were written";
        v.documents->release();
        ASSERT_TRUE(v.waitForTheSaveToLand());
        v.s.settle();
        const auto& calls = v.s.updates->log.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "installReadyUpdateNow()"), fails ? 0 : 1);
        EXPECT_EQ(v.viewer->viewerWindow()->isVisible(), fails);
    }
}

// A quit while the write is held: the delegate's teardown lets the write go (its reaper's stop) and
// the viewer's save thread is joined before the delegate is gone, with the capture written whole.
TEST(ViewerSave, QuitDuringAHeldSaveFinishesAndJoinsIt) {
    ViewerSaveShell v;
    v.openAndEdit();
    v.documents->hold();
    mainItem(*v.s.app, "menuSave:")->trigger();
    ASSERT_TRUE(v.documents->waitForAWrite());
    endWithTheWriteLetGoInTheTeardown(v);
}

// ------------------------------------------------------------------ the editor's and whiteboard's save

// The app as it runs, with the real editor and whiteboard and their real save wiring: only the
// writes are gated.
struct EditorSaveShell : GatedSaveShell {
    editor::EditorWindowController* editor = nullptr;
    editor::EditorWindowController* whiteboard = nullptr;

    // `beforeStart` puts other real parts in place before the set-up runs.
    explicit EditorSaveShell(const std::function<void(Shell&)>& beforeStart = {}) {
        editor::EditorWindowOptions options;
        options.dialogs = dialogs;
        options.loadDocument = [documents = documents](const fs::path& image) { return documents->load(image); };
        options.documentLoadIsHeavy = [](const fs::path&) { return false; };
        auto e = std::make_unique<editor::EditorWindowController>(options);
        auto w = std::make_unique<editor::EditorWindowController>(options);
        editor = e.get();
        whiteboard = w.get();
        s.editor = nullptr;
        s.whiteboard = nullptr;
        s.app->neighbours.editorWindow = std::move(e);
        s.app->neighbours.whiteboardWindow = std::move(w);
        if (beforeStart) beforeStart(s);
        start();
    }
    // The captures in the library folder other than the one written at the start.
    QStringList newCaptures() const {
        QStringList names = QDir(s.dir.filePath("images")).entryList({"*.png"}, QDir::Files);
        names.removeAll("shot.png");
        return names;
    }
    // Opens the capture in the editor (or a blank whiteboard) and draws a box on it.
    editor::EditorWindowController& openAndEdit(bool onWhiteboard) {
        editor::EditorWindowController& c = onWhiteboard ? *whiteboard : *editor;
        if (onWhiteboard) s.app->openWhiteboard();
        else s.app->openInEditor(entryOfPath(capture));
        EXPECT_TRUE(c.annotationWindow() && QTest::qWaitForWindowActive(c.annotationWindow()));
        if (!c.canvas()) return c;
        auto& controller = c.canvas()->controller();
        const editor::Point at = onWhiteboard ? editor::Point{1500, 1500} : editor::Point{4, 4};
        controller.setAnnotations({std::make_shared<editor::RectAnnotation>(at, editor::Size{12, 8},
                                                                            editor::Color::srgb(0, 0, 1), 2, 0, std::nullopt)});
        EXPECT_TRUE(c.canvas()->hasUnsavedChanges());
        s.key = c.window();
        s.app->validateMainMenu();
        return c;
    }
    // Ctrl+S pressed in the window, as a person does.
    static void pressSave(editor::EditorWindowController& c) {
        QTest::keyClick(c.canvas(), Qt::Key_S, Qt::ControlModifier);
    }
    bool windowShown(const editor::EditorWindowController& c) const {
        return c.annotationWindow() && c.annotationWindow()->isVisible();
    }
    // The landing: the library leaves its saving state once the write landed or failed.
    bool waitForTheSaveToLand() {
        const bool landed = QTest::qWaitFor([&] { return !s.app->imageStore->isSaving(); }, 30000);
        s.settle();
        return landed;
    }
};

// Ctrl+S in the editor (over a library capture) and in the whiteboard (a new capture): the key
// returns at once, the window up but taking no edits while the write is held; once it is let go the
// file and its document hold the edits, copied, selected and announced, and the window is closed.
TEST(EditorSave, CtrlSReturnsAtOnceAndTheWriteFollows) {
    for (const bool onWhiteboard : {false, true}) {
        SCOPED_TRACE(onWhiteboard ? "whiteboard" : "editor");
        EditorSaveShell v;
        editor::EditorWindowController& c = v.openAndEdit(onWhiteboard);
        ASSERT_TRUE(c.canvas());
        v.documents->hold();
        v.pressSave(c);
        EXPECT_TRUE(v.windowShown(c)) << "the window stays until the write lands";
        EXPECT_FALSE(c.annotationWindow()->isEnabled()) << "the window takes edits under the save";
        ASSERT_TRUE(v.documents->waitForAWrite());
        EXPECT_EQ(v.documents->finished(), 0);
        EXPECT_TRUE(v.newCaptures().size() <= 1u && v.bytes() == v.original) << "nothing written while held";
        EXPECT_TRUE(v.s.app->imageStore->isSaving());
        EXPECT_TRUE(v.s.app->hasUnsavedEdits()) << "edits on their way are not saved yet";
        v.documents->release();
        ASSERT_TRUE(v.waitForTheSaveToLand());
        EXPECT_FALSE(v.documents->timedOut()) << "the write was still held when the key returned";
        EXPECT_EQ(v.documents->finished(), 1);
        fs::path written = v.capture.toStdString();
        if (onWhiteboard) {
            ASSERT_EQ(v.newCaptures().size(), 1u);
            written = fs::path(v.s.dir.filePath("images/" + v.newCaptures()[0]).toStdString());
            EXPECT_EQ(v.bytes(), v.original);
        } else {
            EXPECT_NE(v.bytes(), v.original);
            EXPECT_TRUE(v.newCaptures().isEmpty());
        }
        ASSERT_TRUE(v.documents->load(written));
        EXPECT_EQ(v.documents->load(written)->annotations.size(), 1u);
        EXPECT_FALSE(QImage(QString::fromStdString(written.string())).isNull());
        EXPECT_EQ(v.s.app->imageStore->selectedImageID(), std::optional<QString>(QString::fromStdString(written.filename().string())));
        EXPECT_EQ(v.s.toastText(), "confirmation: Copied [paste]");
        EXPECT_EQ(c.annotationWindow(), nullptr) << "a landed save closes the window";
        EXPECT_FALSE(v.s.app->hasUnsavedEdits());
        EXPECT_TRUE(v.dialogs->alerts.empty());
    }
}

// A write the file system refuses (a read-only folder): the window stays, taking no edits, until
// the write fails, then takes edits again with its edits, under the alert with the file system's
// reason; nothing was written.
TEST(EditorSave, AFailedWriteLeavesTheWindowWithTheEditsAndTheReason) {
    for (const bool onWhiteboard : {false, true}) {
        SCOPED_TRACE(onWhiteboard ? "whiteboard" : "editor");
        EditorSaveShell v;
        editor::EditorWindowController& c = v.openAndEdit(onWhiteboard);
        ASSERT_TRUE(c.canvas());
        v.documents->hold();
        v.documents->fail();
        v.pressSave(c);
        EXPECT_TRUE(v.windowShown(c)) << "the window stays until the write lands";
        EXPECT_FALSE(c.annotationWindow()->isEnabled()) << "the window takes edits under the save";
        ASSERT_TRUE(v.documents->waitForAWrite());
        v.documents->release();
        ASSERT_TRUE(v.waitForTheSaveToLand());
        EXPECT_FALSE(v.documents->timedOut()) << "the write was still held when the key returned";
        expectTheReadOnlyFolderAlert(v.dialogs->alerts);
        EXPECT_TRUE(v.windowShown(c));
        EXPECT_TRUE(c.annotationWindow()->isEnabled());
        ASSERT_TRUE(c.canvas());
        EXPECT_EQ(c.canvas()->controller().annotations().size(), 1u);
        EXPECT_TRUE(c.canvas()->hasUnsavedChanges());
        EXPECT_TRUE(v.s.app->hasUnsavedEdits());
        EXPECT_EQ(v.bytes(), v.original);
        EXPECT_TRUE(v.newCaptures().isEmpty()) << "the name reserved for the new capture is given back";
        EXPECT_FALSE(v.s.app->imageStore->isSaving());
        EXPECT_EQ(v.s.toastText(), "no card");
        if (!onWhiteboard) {
            EXPECT_EQ(c.sourceURL(), std::optional<fs::path>(v.capture.toStdString()));
        }
    }
}

// An update installed while the editor holds edits: its "Save your work?" is answered Save, and the
// install goes on once the write landed, not before; a failed write holds the install. The same
// when the edits were already on their way (Ctrl+S) as the install was asked for.
TEST(EditorSave, AnUpdateInstallGoesOnOnceTheEditorsSaveLanded) {
    for (const bool savedFirst : {false, true})
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(std::string(savedFirst ? "Ctrl+S first" : "asked at install") + (fails ? ", failed write" : ""));
            EditorSaveShell v;
            editor::EditorWindowController& c = v.openAndEdit(false);
            ASSERT_TRUE(v.s.updates);
            v.documents->hold();
            if (fails) v.documents->fail();
            if (savedFirst) v.pressSave(c);
            v.s.updates->log.clear();
            v.s.app->installReadyUpdate();
            ASSERT_TRUE(v.documents->waitForAWrite());
            EXPECT_EQ(v.dialogs->alerts.size(), savedFirst ? 0u : 1u);
            if (!savedFirst && !v.dialogs->alerts.empty()) {
                EXPECT_EQ(v.dialogs->alerts[0].message, "Save your work?");
            }
            EXPECT_TRUE(v.s.updates->log.calls().empty()) << "installed before the edits were written";
            v.documents->release();
            ASSERT_TRUE(v.waitForTheSaveToLand());
            EXPECT_FALSE(v.documents->timedOut());
            const auto& calls = v.s.updates->log.calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "installReadyUpdateNow()"), fails ? 0 : 1);
            EXPECT_EQ(v.windowShown(c), fails);
        }
}

// The user's restart of a waiting update while the editor holds edits, through the app's real
// update coordinator: the tray's "Restart to Update to <v>" and the user check the gallery's banner,
// the found-update toast and --check-for-updates run. "Save your work?" comes before anything is
// installed; Cancel installs nothing and keeps the edits; Save installs once the write landed.
TEST(EditorSave, ARestartToUpdateAsksAboutTheEditorsEditsFirst) {
    struct AtTheKeyboard final : updates::UserPresence {
        double idleSeconds() override { return 0; }
        bool isScreenLocked() override { return false; }
    };
    for (const bool fromTheTray : {true, false}) {
        SCOPED_TRACE(fromTheTray ? "the tray's item" : "the banner's user check");
        updates::StandardUpdateCoordinator* coordinator = nullptr;
        EditorSaveShell v([&coordinator](Shell& s) {
            s.app->neighbours.makeUpdateCoordinator = [&coordinator](ThumbnailToast*, updates::UpdateState& state,
                                                                      platform::Settings& settings) {
                updates::StandardUpdateCoordinator::Options o;
                o.runningVersion = "2.1.0";
                o.presence = std::make_unique<AtTheKeyboard>();
                auto c = std::make_unique<updates::StandardUpdateCoordinator>(nullptr, state, settings, std::move(o));
                coordinator = c.get();
                return c;
            };
        });
        ASSERT_TRUE(coordinator);
        editor::EditorWindowController& c = v.openAndEdit(false);
        int installs = 0;
        coordinator->takeOverInstallOnQuit({"2.2.0", {}}, [&installs] { ++installs; });
        v.s.updateState->visible = updates::UpdateState::Update{"2.2.0"}; // overdue: the menu and banner show it
        QMenu menu;
        v.s.app->buildStatusMenu(menu);
        ASSERT_EQ(menu.actions()[0]->text(), "Restart to Update to 2.2.0");
        const auto press = [&] {
            if (fromTheTray) menu.actions()[0]->trigger();
            else v.s.app->checkForUpdatesByUser();
        };

        v.dialogs->answer = 2; // Cancel
        press();
        v.s.settle();
        ASSERT_EQ(v.dialogs->alerts.size(), 1u) << "installed without asking about the edits";
        EXPECT_EQ(v.dialogs->alerts[0].message, "Save your work?");
        EXPECT_EQ(installs, 0) << "cancelled, yet installed";
        EXPECT_TRUE(v.windowShown(c));
        EXPECT_TRUE(c.canvas() && c.canvas()->hasUnsavedChanges());

        v.dialogs->answer = 0; // Save
        v.documents->hold();
        press();
        ASSERT_TRUE(v.documents->waitForAWrite());
        EXPECT_EQ(v.dialogs->alerts.size(), 2u);
        EXPECT_EQ(installs, 0) << "installed before the edits were written";
        v.documents->release();
        ASSERT_TRUE(v.waitForTheSaveToLand());
        EXPECT_TRUE(QTest::qWaitFor([&installs] { return installs == 1; }, 10000));
        EXPECT_EQ(v.documents->finished(), 1);
    }
}

// Ctrl+Q closes the front window: the editor asks "Save your work?", Save leaves it up, taking no
// edits, with the write held, and the quit that follows finishes the write and joins the save thread
// before the delegate is gone.
TEST(EditorSave, QuitAfterSaveFinishesTheWriteAndJoinsIt) {
    EditorSaveShell v;
    editor::EditorWindowController& c = v.openAndEdit(false);
    v.documents->hold();
    mainItem(*v.s.app, "quitOrCloseKeyWindow:")->trigger();
    ASSERT_TRUE(v.documents->waitForAWrite());
    ASSERT_EQ(v.dialogs->alerts.size(), 1u);
    EXPECT_EQ(v.dialogs->alerts[0].message, "Save your work?");
    EXPECT_TRUE(v.windowShown(c));
    EXPECT_FALSE(c.annotationWindow()->isEnabled());
    v.s.app->quitApplication(); // the tray menu's Quit
    EXPECT_EQ(v.s.terminated, 1);
    endWithTheWriteLetGoInTheTeardown(v);
}

// Opening another capture in the editor while its save is still held: nothing opens over it, no
// second write starts; once the write lands the other capture opens, without the edits. When the
// write fails the open gives way to the edited window that comes back.
TEST(EditorSave, AnOpenDuringASaveWaitsForItsLanding) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed write" : "write");
        EditorSaveShell v;
        const QString other = v.s.writeCapture("other.png");
        editor::EditorWindowController& c = v.openAndEdit(false);
        v.documents->hold();
        if (fails) v.documents->fail();
        v.pressSave(c);
        ASSERT_TRUE(v.documents->waitForAWrite());
        v.s.app->openInEditor(entryOfPath(other));
        c.save(); // a second save, from the menu, answered by the one under way
        ASSERT_TRUE(c.canvas());
        EXPECT_EQ(c.canvas()->controller().annotations().size(), 1u) << "nothing opens while the write is held";
        EXPECT_TRUE(v.windowShown(c));
        EXPECT_FALSE(c.annotationWindow()->isEnabled());
        v.documents->release();
        ASSERT_TRUE(v.waitForTheSaveToLand());
        EXPECT_EQ(v.documents->finished(), fails ? 0 : 1) << "one write for one save";
        ASSERT_TRUE(QTest::qWaitFor([&] { return v.windowShown(c); }, 10000));
        ASSERT_TRUE(c.canvas());
        if (fails) {
            EXPECT_EQ(c.sourceURL(), std::optional<fs::path>(v.capture.toStdString()));
            EXPECT_EQ(c.canvas()->controller().annotations().size(), 1u);
            EXPECT_EQ(v.dialogs->alerts.size(), 1u);
        } else {
            EXPECT_EQ(c.sourceURL(), std::optional<fs::path>(other.toStdString()));
            EXPECT_TRUE(c.canvas()->controller().annotations().empty());
            EXPECT_EQ(v.documents->load(v.capture.toStdString())->annotations.size(), 1u);
            EXPECT_TRUE(v.dialogs->alerts.empty());
        }
    }
}

} // namespace
} // namespace quillora::shell
