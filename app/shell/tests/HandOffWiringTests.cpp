// One table: each row fires one neighbour's callback through the recording doubles and checks what
// reached the clipboard hook, the toast and the capture library, and which neighbours were called.
#include "QtTestApp.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TextFit.h"
#include "quillora/platform/Settings.h"
#include "quillora/shell/AppDelegate.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/pairing/TrustRecords.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quillora::shell {
namespace {

using testing::qtApp;
namespace fs = std::filesystem;

struct World {
    QTemporaryDir dir;
    std::unique_ptr<platform::Settings> settings;
    std::unique_ptr<AppDelegate> app;
    editor::RecordingOverlayWindowController* editor = nullptr;
    editor::RecordingOverlayWindowController* whiteboard = nullptr;
    editor::RecordingUnifiedViewer* viewer = nullptr;
    updates::RecordingUpdateCoordinator* updates = nullptr;
    ipad::RecordingNetworkManager* network = nullptr;
    recording::RecordingRecordingCoordinator* coordinator = nullptr;
    std::shared_ptr<tools::RecordingTextReadQueue> textQueue = std::make_shared<tools::RecordingTextReadQueue>();
    std::shared_ptr<annotation::RecordingEditableDocumentStore> documents =
        std::make_shared<annotation::RecordingEditableDocumentStore>();
    std::shared_ptr<ai::RecordingRecordingHandOff> aiHandOff = std::make_shared<ai::RecordingRecordingHandOff>();
    bool clipboardTakes = true;
    std::vector<std::string> clipboard;
    std::vector<std::string> alerts;
    std::vector<std::string> revealed;
    QString downloads;

    World() {
        qtApp();
        settings = std::make_unique<platform::Settings>(dir.filePath("settings.ini"));
        AppDelegate::Options options;
        options.imagesDir = fs::path(dir.filePath("images").toStdString());
        options.settings = settings.get();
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
        app->neighbours.editableDocumentStore = documents;
        app->neighbours.recordingHandOff = aiHandOff;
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
        auto u = std::make_unique<updates::RecordingUpdateCoordinator>();
        updates = u.get();
        app->updateCoordinator = std::move(u);
        app->copyImage = [this](const QImage& image) {
            clipboard.push_back("image " + std::to_string(image.width()) + "x" + std::to_string(image.height()));
            return clipboardTakes;
        };
        downloads = dir.filePath("Downloads");
        QDir().mkpath(downloads);
        app->downloadsFolder = [this]() -> std::optional<QString> { return downloads; };
        app->presentAlert = [this](const QString& m, const QString& informative) {
            alerts.push_back(m.toStdString() + (informative.isEmpty() ? "" : " / " + informative.toStdString()));
        };
        app->revealInFileManager = [this](const QString& p) { revealed.push_back(p.toStdString()); };
        app->setUpRecording();
        app->wireComponents();
        app->wireToast();
        app->setUpNetworkManager();
        settle();
    }
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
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
    QString writeCapture(const QString& name, QSize size = QSize(30, 20)) {
        QDir().mkpath(dir.filePath("images"));
        const QString path = dir.filePath("images/" + name);
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::red);
        image.save(path);
        return path;
    }
    void connectIPad(std::chrono::seconds ago) {
        network->pairingDouble.session =
            ipad::PairingManager::ActiveSession{"token", "ipad-1", "Studio iPad", std::chrono::system_clock::now() - ago};
    }
};

annotation::EditableImageDocument documentWith(int annotations) {
    annotation::EditableImageDocument document;
    document.annotations.resize(static_cast<std::size_t>(annotations));
    return document;
}

// An editor's or whiteboard's save as the window runs it: the write (on its save thread in the
// app), then its landing on the GUI thread.
void saveThrough(editor::OverlayWindowController& window, const QImage& image,
                 const annotation::EditableImageDocument& document, const std::optional<fs::path>& source) {
    window.onSavingChanged(true);
    const fs::path written = window.onSave(image, document, source);
    window.onSaved(image, document, written, !source);
    window.onSavingChanged(false);
}

struct WiringCase {
    const char* name;
    std::function<void(World&)> fire;
    std::string toast;
    std::vector<std::string> clipboard;
    std::vector<std::string> updates;      // update coordinator calls (the hand-off signal's second half)
    std::vector<std::string> network;      // iPad link calls after the set-up's own
    std::vector<std::string> textQueue;
    std::function<void(World&)> alsoCheck; // library and neighbour effects
};

// A failing row names itself in the log.
void PrintTo(const WiringCase& c, std::ostream* os) { *os << c.name; }

class HandOffWiring : public ::testing::TestWithParam<WiringCase> {};

TEST_P(HandOffWiring, ReachesClipboardToastAndLibrary) {
    World w;
    const WiringCase& c = GetParam();
    const std::size_t networkBefore = w.network->log.calls().size();
    c.fire(w);
    w.settle();
    EXPECT_EQ(w.toastText(), c.toast);
    EXPECT_EQ(w.clipboard, c.clipboard);
    EXPECT_EQ(w.updates->log.calls(), c.updates);
    std::vector<std::string> network(w.network->log.calls().begin() + static_cast<long>(networkBefore),
                                     w.network->log.calls().end());
    EXPECT_EQ(network, c.network);
    EXPECT_EQ(w.textQueue->log.calls(), c.textQueue);
    if (c.alsoCheck) c.alsoCheck(w);
}

const std::vector<std::string> handOff{"scheduleCheck(0)"};
const std::vector<std::string> none{};
const std::vector<std::string> warmUp{"enqueue(\"warmUpTextRecognition\")"};

INSTANTIATE_TEST_SUITE_P(
    Table, HandOffWiring,
    ::testing::Values(
        WiringCase{"editorSaveOfANewCapture",
                   [](World& w) { saveThrough(*w.editor, QImage(40, 30, QImage::Format_RGB32), documentWith(1), std::nullopt); },
                   "confirmation: Copied [paste]", {"image 40x30"}, handOff, none, none,
                   [](World& w) {
                       ASSERT_EQ(w.documents->log.calls().size(), 1u);
                       ASSERT_TRUE(w.app->imageStore->selectedImageID());
                       EXPECT_NE(w.documents->log.calls()[0].find(w.app->imageStore->selectedImageID()->toStdString()),
                                 std::string::npos);
                       EXPECT_FALSE(w.app->imageStore->isSaving());
                   }},
        WiringCase{"editorSaveWithARefusedClipboard",
                   [](World& w) {
                       w.clipboardTakes = false;
                       saveThrough(*w.editor, QImage(40, 30, QImage::Format_RGB32), documentWith(0), std::nullopt);
                   },
                   "confirmation: Saved / Clipboard unavailable. Copy again from the gallery.", {"image 40x30"}, none,
                   none, none, nullptr},
        WiringCase{"editorSaveOfAnEditedCaptureKeepsItsSource",
                   [](World& w) {
                       // The landing points the editor at the file it wrote.
                       saveThrough(*w.editor, QImage(40, 30, QImage::Format_RGB32), documentWith(2),
                                   fs::path(w.writeCapture("shot.png").toStdString()));
                   },
                   "confirmation: Copied [paste]", {"image 40x30"}, handOff, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.app->imageStore->selectedImageID(), QString("shot.png"));
                       ASSERT_TRUE(w.editor->sourceURL());
                       EXPECT_EQ(w.editor->sourceURL()->filename(), "shot.png");
                   }},
        WiringCase{"failedDocumentSaveIsRethrownAndNotAnnounced",
                   [](World& w) {
                       w.documents->saveError = "disk full";
                       EXPECT_ANY_THROW(w.whiteboard->onSave(QImage(10, 10, QImage::Format_RGB32), documentWith(0), std::nullopt));
                       EXPECT_FALSE(w.app->imageStore->isSaving());
                   },
                   "no card", {}, none, none, none,
                   [](World& w) {
                       // The name reserved for the new capture is given back.
                       std::error_code ec;
                       EXPECT_EQ(fs::directory_iterator(w.dir.filePath("images").toStdString(), ec), fs::directory_iterator());
                   }},
        // The editor's and the whiteboard's writes run on their save threads and say nothing; what
        // follows (clipboard, library, toast) is their landing on the GUI thread.
        WiringCase{"editorWriteOnlyWrites",
                   [](World& w) {
                       auto counted = std::make_shared<std::vector<std::string>>();
                       w.app->captureManager->recordUsage = [counted](const std::string& e) { counted->push_back(e); };
                       const fs::path written =
                           w.whiteboard->onSave(QImage(10, 10, QImage::Format_RGB32), documentWith(1), std::nullopt);
                       EXPECT_TRUE(fs::exists(written));
                       EXPECT_TRUE(counted->empty()) << "the write counts nothing";
                   },
                   "no card", {}, none, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.documents->log.calls().size(), 1u);
                       EXPECT_FALSE(w.app->imageStore->selectedImageID());
                   }},
        WiringCase{"viewerSaveWithoutCopyKeepsTheDateAndSaysNothing",
                   [](World& w) {
                       const QString path = w.writeCapture("old.png");
                       const auto before = fs::last_write_time(path.toStdString());
                       w.viewer->onSave(QImage(10, 10, QImage::Format_RGB32), path.toStdString(), documentWith(1), false);
                       EXPECT_EQ(fs::last_write_time(path.toStdString()), before);
                       EXPECT_EQ(w.documents->log.calls().size(), 1u);
                   },
                   "no card", {}, none, none, none, nullptr},
        // The viewer's write runs on its save thread and says nothing even for the last image; what
        // follows (clipboard, library, toast) is its landing on the GUI thread.
        WiringCase{"viewerWriteOfTheLastImageOnlyWrites",
                   [](World& w) {
                       const QString path = w.writeCapture("last.png");
                       w.viewer->onSave(QImage(10, 10, QImage::Format_RGB32), path.toStdString(), documentWith(1), true);
                   },
                   "no card", {}, none, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.documents->log.calls().size(), 1u);
                       EXPECT_FALSE(w.app->imageStore->selectedImageID());
                   }},
        WiringCase{"viewerSaveLandingCopiesSelectsAndAnnounces",
                   [](World& w) {
                       const QString path = w.writeCapture("last.png");
                       w.viewer->onSaved(QImage(12, 10, QImage::Format_RGB32), path.toStdString(), documentWith(1), true);
                   },
                   "confirmation: Copied [paste]", {"image 12x10"}, handOff, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.app->imageStore->selectedImageID(), QString("last.png"));
                       EXPECT_TRUE(w.documents->log.calls().empty()) << "the landing writes nothing";
                   }},
        WiringCase{"viewerSaveLandingOfAnEarlierImageSaysNothing",
                   [](World& w) {
                       const QString path = w.writeCapture("earlier.png");
                       w.viewer->onSaved(QImage(12, 10, QImage::Format_RGB32), path.toStdString(), documentWith(1), false);
                   },
                   "no card", {}, none, none, none, nullptr},
        WiringCase{"copyWithAutoSendOffSendsNothing",
                   [](World& w) {
                       w.settings->setValue("autoSendToIPad", false);
                       w.app->neighbours.connectionState->setIPadConnected(true);
                       EXPECT_TRUE(w.whiteboard->onCopy(QImage(8, 8, QImage::Format_RGB32)));
                   },
                   "confirmation: Copied [paste]", {"image 8x8"}, handOff, none, none, nullptr},
        WiringCase{"refusedCopy",
                   [](World& w) {
                       w.clipboardTakes = false;
                       EXPECT_FALSE(w.viewer->onCopy(QImage(8, 8, QImage::Format_RGB32)));
                   },
                   "error: Could not copy / The clipboard is unavailable. Your edits are still open.", {"image 8x8"},
                   none, none, none, nullptr},
        WiringCase{"download",
                   [](World& w) { w.editor->onDownload(QImage(8, 8, QImage::Format_RGB32)); },
                   "content: Downloaded / Click to reveal in file manager", {}, none, none, warmUp,
                   [](World& w) {
                       const QStringList files = QDir(w.downloads).entryList({"Quillora*.png"}, QDir::Files);
                       ASSERT_EQ(files.size(), 1);
                       w.app->toast->state().onTap()();
                       ASSERT_EQ(w.revealed.size(), 1u);
                       EXPECT_NE(w.revealed[0].find(files[0].toStdString()), std::string::npos);
                   }},
        // Nothing is written, and the user is told why, in the gallery's words.
        WiringCase{"downloadWithoutADownloadsFolderSaysSo",
                   [](World& w) {
                       w.app->downloadsFolder = [] { return std::optional<QString>(); };
                       w.editor->onDownload(QImage(8, 8, QImage::Format_RGB32));
                   },
                   "no card", {}, none, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.alerts, std::vector<std::string>{"Download failed / Couldn't find your Downloads folder."});
                   }},
        WiringCase{"sendToTheTablet",
                   [](World& w) { w.editor->onSendToIPad(QByteArray(12, 'x')); }, "no card", {}, none,
                   {"queueImageForIPad(12 bytes)"}, none, nullptr},
        WiringCase{"viewerTrash", [](World& w) { w.viewer->onTrash("a.png"); },
                   "confirmation: Moved to Trash / Recoverable from the Trash", {}, none, none, none, nullptr},
        WiringCase{"libraryCopyFailure", [](World& w) { w.app->imageStore->onCopyFailure("Please try again."); },
                   "error: Could not copy / Please try again.", {}, none, none, none, nullptr},
        WiringCase{"recordingStoppedByTheSystem",
                   [](World& w) {
                       w.coordinator->endedBySystem = true;
                       w.coordinator->onRecordingFinished(fs::path("/rec/R"));
                   },
                   "content: Copied / Stopped by the system [paste] {Click to watch}", {}, handOff, none, none,
                   [](World& w) {
                       EXPECT_EQ(w.app->toast->state().imageURL()->filename(), "R.jpg");
                   }},
        WiringCase{"recordingStartFailure",
                   [](World& w) { w.coordinator->onStartFailed(std::make_exception_ptr(std::runtime_error("x"))); },
                   "error: Recording didn't start / Please try again.", {}, none, none, none, nullptr},
        WiringCase{"copyForAI",
                   [](World& w) {
                       w.viewer->onCopyForAI(*library::ImageEntry::fromFile(w.writeCapture("clip.png")));
                       EXPECT_EQ(w.aiHandOff->log.calls(), std::vector<std::string>{"copyQShowReferenceToClipboard(\"clip\")"});
                   },
                   "content: Copied [paste] {Click to watch}", {}, handOff, none, none, nullptr},
        WiringCase{"copyForAIRefused",
                   [](World& w) {
                       w.aiHandOff->accepted = false;
                       w.viewer->onCopyForAI(*library::ImageEntry::fromFile(w.writeCapture("clip.png")));
                   },
                   "error: AI copy failed / Recording bundle not ready yet", {}, none, none, none, nullptr},
        WiringCase{"imageReceivedFromTheTablet",
                   [](World& w) { w.network->onImageReceived(fs::path(w.writeCapture("in.png").toStdString())); },
                   "content: Copied [paste] {Click to mark up}", {}, handOff, none, warmUp, nullptr},
        WiringCase{"swipedProcessingCardSkipsTheReceivedCard",
                   [](World& w) {
                       w.app->toast->showProcessing(nullptr);
                       w.app->toast->handleSwipeDismiss();
                       w.network->onImageReceived(fs::path(w.writeCapture("in.png").toStdString()));
                       EXPECT_FALSE(w.app->toast->wasDismissedByUser());
                   },
                   "processing: Processing / Extracting context…", {}, handOff, none, none, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandOffWiringExtra, QueuedPngIsSentOnlyWithAutoSend) {
    World w;
    w.settings->setValue("autoSendToIPad", true);
    w.app->neighbours.connectionState->setIPadConnected(true);
    w.editor->onCopy(QImage(8, 8, QImage::Format_RGB32));
    w.settle();
    ASSERT_EQ(w.network->log.calls().back().rfind("queueImageForIPad(", 0), 0u);
}

TEST(HandOffWiringExtra, FirstSetUpTurnsAutomaticSendingOnOnce) {
    World w;
    EXPECT_TRUE(w.settings->boolValue("autoSendToIPad"));
    EXPECT_TRUE(w.settings->boolValue("autoSendToIPadSet"));
    w.settings->setValue("autoSendToIPad", false);
    w.app->networkManager.reset();
    w.app->setUpNetworkManager();
    EXPECT_FALSE(w.settings->boolValue("autoSendToIPad"));
}

struct AutoSendCase {
    const char* name;
    QString file;
    QSize size;
    bool poster;
    int sessionAge; // seconds; negative: no session
    bool sent;
    bool paired = false; // a tablet is in the paired list
};

// A failing row names itself in the log.
void PrintTo(const AutoSendCase& c, std::ostream* os) { *os << c.name; }

class AutoSend : public ::testing::TestWithParam<AutoSendCase> {};

TEST_P(AutoSend, FollowsTheRules) {
    World w;
    const AutoSendCase& c = GetParam();
    const QString path = w.writeCapture(c.file, c.size);
    if (c.poster) {
        QFile mov(QFileInfo(path).dir().filePath(QFileInfo(path).completeBaseName() + ".mov"));
        ASSERT_TRUE(mov.open(QIODevice::WriteOnly));
    }
    if (c.sessionAge >= 0) w.connectIPad(std::chrono::seconds(c.sessionAge));
    if (c.paired) w.network->pairingDouble.trusted.push_back({"ipad-1", "Studio iPad", "key", 0, 0, std::nullopt});
    const std::size_t before = w.network->log.calls().size();
    w.app->imageStore->onNewImageDetected(path);
    EXPECT_EQ(w.network->log.calls().size() > before, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AutoSend,
    ::testing::Values(AutoSendCase{"fresh", "a.png", {30, 20}, false, 10, true},
                      AutoSendCase{"seen299", "a.png", {30, 20}, false, 299, true},
                      AutoSendCase{"seen300", "a.png", {30, 20}, false, 300, false},
                      AutoSendCase{"noSession", "a.png", {30, 20}, false, -1, false},
                      // Queued for a paired tablet that is away: it goes out when the tablet reconnects.
                      AutoSendCase{"pairedTabletAway", "a.png", {30, 20}, false, -1, true, true},
                      AutoSendCase{"upperCaseJpg", "b.JPG", {30, 20}, false, 10, true},
                      AutoSendCase{"heic", "c.heic", {30, 20}, false, 10, false},
                      AutoSendCase{"poster", "R.jpg", {30, 20}, true, 10, false},
                      AutoSendCase{"tooWide", "w.png", {8001, 100}, false, 10, false},
                      AutoSendCase{"exactlyThirtyTwoMegapixels", "m.png", {5000, 6400}, false, 10, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillora::shell

namespace quillora::shell {
namespace {

TEST(TabletLinkWiring, AReconnectOrAPairingSendsWhatWaitsInTheQueue) {
    World w;
    auto& reconnect = *w.app->neighbours.reconnectListener;
    auto& coordinator = *w.app->neighbours.listenerCoordinator;
    if (!reconnect.onReconnectSuccess) GTEST_SKIP() << "the tablet link's listeners are stand-ins here";
    pairing::TrustedIPadV6 trusted;
    trusted.iPadAppDeviceId = "ipad-1";
    trusted.iPadDisplayName = "Studio iPad";
    const std::size_t before = w.network->log.calls().size();
    reconnect.onReconnectSuccess(trusted);
    coordinator.onPairSuccess(trusted);
    std::vector<std::string> calls(w.network->log.calls().begin() + static_cast<long>(before), w.network->log.calls().end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "drainQueue()"), 2) << ::testing::PrintToString(calls);
    EXPECT_TRUE(w.app->neighbours.connectionState->isIPadConnected());
}

// The data folder of one test: the tablet link reads its key file and trust store there.
class DataHome {
public:
    DataHome() : previous_(std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt) {
        ::setenv("XDG_DATA_HOME", dir_.path().toLocal8Bit().constData(), 1);
        QDir().mkpath(folder());
    }
    ~DataHome() {
        if (previous_) ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    QString folder() const { return dir_.filePath("quillora"); }

private:
    QTemporaryDir dir_;
    std::optional<std::string> previous_;
};

QString linkProblemShownIn(QWidget* panel) {
    if (!panel) return {};
    auto* label = panel->findChild<QLabel*>("linkProblem");
    return label && label->isVisibleTo(panel) ? label->text() : QString();
}

TEST(TabletLinkWiring, ALinkThatCannotStartSaysWhyWhereTabletsArePaired) {
    DataHome data;
    QFile key(data.folder() + "/v6-identity-mac.key");
    ASSERT_TRUE(key.open(QIODevice::WriteOnly));
    key.write(QByteArray(31, 'k')); // a key is 32 bytes
    key.close();
    World w;
    const auto problem = w.app->neighbours.connectionState->linkProblem();
    ASSERT_TRUE(problem);
    EXPECT_TRUE(problem->contains("v6-identity-mac.key")) << problem->toStdString();
    EXPECT_TRUE(problem->contains(data.folder())) << problem->toStdString();
    EXPECT_TRUE(problem->contains("restart Quillora")) << problem->toStdString();

    library::GalleryView gallery(*w.app->imageStore);
    w.app->configureGalleryView(gallery);
    gallery.resize(400, 640);
    gallery.show();
    // The Add iPad page (no tablet paired yet).
    gallery.openIPadPanel();
    EXPECT_EQ(linkProblemShownIn(gallery.topPanelWidget()), *problem);
    // The iPad section of the settings, where "Pair iPad" cannot start a pairing.
    gallery.switchTopPanel(library::GalleryView::Direction::forward,
                           library::GalleryView::TopPanel{library::GalleryView::TopPanel::Kind::settings,
                                                          library::GalleryView::SettingsSection::iPad});
    EXPECT_EQ(linkProblemShownIn(gallery.topPanelWidget()), *problem);
}

// The Add iPad page as the gallery shows it: its title, feature lines and secondary texts read on
// the panel's dark glass.
TEST(TabletLinkWiring, TheAddIPadPageReadsOnThePanel) {
    DataHome data;
    World w;
    if (w.app->neighbours.connectionState->linkProblem()) GTEST_SKIP() << "the tablet link cannot start here";
    library::GalleryView gallery(*w.app->imageStore);
    w.app->configureGalleryView(gallery);
    gallery.resize(400, 640);
    gallery.show();
    gallery.openIPadPanel();
    QWidget* page = gallery.topPanelWidget();
    ASSERT_TRUE(page);
    // At rest the panel paints plainly: no opacity effect left, the main column hidden.
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return !page->graphicsEffect() && !gallery.mainColumn()->isVisible();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10)));
    const QImage shot = gallery.grab().toImage();
    auto areaOf = [&](QWidget* widget) { return QRect(widget->mapTo(&gallery, QPoint(0, 0)), widget->size()).intersected(shot.rect()); };
    int checked = 0;
    for (auto* label : page->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(page) || label->text().isEmpty()) continue;
        EXPECT_GE(quillora::testing::textContrast(shot, areaOf(label)), 4.5) << label->text().toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 5) << "the title and the feature lines";
    for (auto* button : page->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(page)) continue;
        EXPECT_GE(quillora::testing::textContrast(shot, areaOf(button)), 4.5) << button->text().toStdString();
    }
}

// The gallery header's AI pill as the app fills it: its "AI" reads on the header's dark glass
// (the desktop's own text colour is dark, which left a dark grey word on dark).
TEST(AIWiring, TheAIPillReadsOnTheGalleryHeader) {
    DataHome data;
    World w;
    library::GalleryView gallery(*w.app->imageStore);
    w.app->configureGalleryView(gallery);
    // As when the helper is installed.
    gallery.isAIHelperPresent = [] { return true; };
    gallery.refreshHeader();
    gallery.resize(400, 640);
    gallery.show();
    QWidget* pill = gallery.aiPill();
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return pill->isVisible() && !pill->findChildren<QWidget*>().isEmpty();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10)));
    const QImage shot = gallery.grab().toImage();
    const QRect area = QRect(pill->mapTo(&gallery, QPoint(0, 0)), pill->size()).intersected(shot.rect());
    EXPECT_GE(quillora::testing::textContrast(shot, area), 4.5);
}

// The gallery header's iPad pill follows the connection state the app keeps: "Add iPad" with no
// tablet paired, a paired tablet shown away or connected, and back when the last one is forgotten.
TEST(TabletLinkWiring, TheGalleryPillFollowsTheConnectionState) {
    DataHome data;
    World w;
    ipad::ConnectionState& state = *w.app->neighbours.connectionState;
    library::GalleryView gallery(*w.app->imageStore);
    w.app->configureGalleryView(gallery);
    using Pill = library::GalleryView::IPadButtonState;
    EXPECT_EQ(gallery.iPadButtonState(), Pill::notPaired);
    EXPECT_TRUE(gallery.iPadState().pairedIPads.isEmpty());

    state.setPairedIPads({{"ipad-1", "Studio iPad"}});
    EXPECT_EQ(gallery.iPadButtonState(), Pill::pairedOffline);
    ASSERT_EQ(gallery.iPadState().pairedIPads.size(), 1);
    EXPECT_EQ(gallery.iPadState().pairedIPads.front().deviceId, "ipad-1");
    EXPECT_EQ(gallery.iPadState().pairedIPads.front().name, "Studio iPad");

    state.setIPadConnected(true);
    EXPECT_EQ(gallery.iPadButtonState(), Pill::pairedConnected);
    state.setIPadConnected(false);
    EXPECT_EQ(gallery.iPadButtonState(), Pill::pairedOffline);

    state.setPairedIPads({});
    EXPECT_EQ(gallery.iPadButtonState(), Pill::notPaired);
}

// A gallery view opened after a tablet was paired shows it at once.
TEST(TabletLinkWiring, AGalleryOpenedLaterShowsThePairedTablet) {
    DataHome data;
    World w;
    ipad::ConnectionState& state = *w.app->neighbours.connectionState;
    state.setPairedIPads({{"ipad-1", "Studio iPad"}});
    state.setIPadConnected(true);
    library::GalleryView gallery(*w.app->imageStore);
    w.app->configureGalleryView(gallery);
    EXPECT_EQ(gallery.iPadButtonState(), library::GalleryView::IPadButtonState::pairedConnected);
}

TEST(TabletLinkWiring, AWorkingLinkShowsNoProblem) {
    DataHome data;
    World w;
    EXPECT_FALSE(w.app->neighbours.connectionState->linkProblem());
}

// What the listeners report reaches the connection state the views show.
TEST(TabletLinkWiring, PairingReconnectionLossAndRevocationReachTheConnectionState) {
    World w;
    auto& reconnect = *w.app->neighbours.reconnectListener;
    auto& coordinator = *w.app->neighbours.listenerCoordinator;
    if (!reconnect.onReconnectSuccess) GTEST_SKIP() << "the tablet link's listeners are stand-ins here";
    ipad::ConnectionState& state = *w.app->neighbours.connectionState;
    pairing::TrustedIPadV6 trusted;
    trusted.iPadAppDeviceId = "ipad-1";
    trusted.iPadDisplayName = "Studio iPad";
    auto settled = [&](const std::function<bool()>& condition) {
        return quillora::testing::waitUntil([&] {
            QCoreApplication::processEvents();
            return condition();
        }, std::chrono::seconds(10));
    };

    coordinator.onPairSuccess(trusted);
    EXPECT_TRUE(state.isIPadConnected());
    EXPECT_EQ(state.connectedIPadName(), QString("Studio iPad"));
    EXPECT_FALSE(state.showDisconnectNotice());

    coordinator.onSessionLost();
    EXPECT_FALSE(state.isIPadConnected());
    EXPECT_FALSE(state.connectedIPadName());
    EXPECT_TRUE(state.showDisconnectNotice()) << "the tablet that went away is announced";
    EXPECT_TRUE(settled([&] { return !state.showDisconnectNotice(); })) << "the notice goes after 3 s";

    reconnect.onReconnectSuccess(trusted);
    EXPECT_TRUE(state.isIPadConnected());
    EXPECT_EQ(state.connectedIPadName(), QString("Studio iPad"));

    coordinator.onPairRevoked("ipad-1");
    EXPECT_FALSE(state.isIPadConnected());
    EXPECT_FALSE(state.connectedIPadName());
    EXPECT_TRUE(state.showDisconnectNotice());
    EXPECT_NE(std::find(w.network->pairingDouble.log.calls().begin(), w.network->pairingDouble.log.calls().end(),
                        "removeTrustedIPad(\"ipad-1\")"),
              w.network->pairingDouble.log.calls().end());

    // A loss while nothing was connected says nothing.
    EXPECT_TRUE(settled([&] { return !state.showDisconnectNotice(); }));
    coordinator.onSessionLost();
    EXPECT_FALSE(state.showDisconnectNotice());
}

TEST(TabletLinkWiring, QuitStopsTheLinkFirst) {
    World w;
    w.app->applicationWillTerminate();
    ASSERT_FALSE(w.network->log.calls().empty());
    EXPECT_EQ(w.network->log.calls().back(), "stop()");
}

} // namespace
} // namespace quillora::shell
