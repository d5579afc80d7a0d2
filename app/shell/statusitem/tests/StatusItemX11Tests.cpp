// Drives the tray icon and the gallery panel on the real X display the test runner provides
// (Xvfb with openbox and a tray host), with xdotool for the pointer and keys and xclip for the clipboard.
#include "StoreFixture.h"
#include "quillora/library/gallery/GalleryView.h"
#include "quillora/library/gallery/ImageThumbnailView.h"
#include "quillora/settings/SettingsView.h"
#include "quillora/shell/StatusItem.h"
#include "quillora/platform/desktop/Workspace.h"
#include "quillora/testing/Xvfb.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPushButton>
#include <QApplication>
#include <QMenu>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <map>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QUrl>
#include <xcb/xcb.h>

using namespace quillora::library;
using namespace quillora::library::testing;
using quillora::shell::StatusItem;

namespace {

// Runs a helper program without blocking the event loop (xclip asks us for the clipboard).
QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
    return process.readAllStandardOutput();
}

void clickAt(const QPoint& p) {
    run("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"});
}

// A plain window of another X client: for the window manager, another application.
class ForeignWindow {
public:
    ForeignWindow() {
        connection_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        id_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->white_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen->root, 60, 420, 240, 160, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(connection_, id_);
        xcb_flush(connection_);
    }
    ~ForeignWindow() { xcb_disconnect(connection_); }
    QString id() const { return QString::number(id_); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t id_ = 0;
};

} // namespace

class StatusItemX11 : public StoreFixture {
protected:
    std::unique_ptr<ImageStore> store;
    std::unique_ptr<StatusItem> item;

    void SetUp() override {
        StoreFixture::SetUp();
        if (qgetenv("DISPLAY").isEmpty()) GTEST_SKIP() << "needs the test runner's X display";
        capture("first shot.png", 3000, Qt::red);
        writeText(at("first shot.png.annotations.json"), "{}");
        capture("second.png", 2000, Qt::green);
        store = makeStore();
        item = std::make_unique<StatusItem>(*store);
        ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "no tray host";
        // The icon sits at the origin until the tray host has embedded it.
        ASSERT_TRUE(waitUntil([&] { return item->trayIcon()->geometry().isValid() && item->trayIcon()->geometry().topLeft() != QPoint(0, 0); }, 10000));
    }

    // Where the icon is once the tray host has stopped laying out its icons (those of earlier
    // tests may still come and go): its centre after half a second without a move.
    QPoint steadyIconCentre() {
        QRect last = item->trayIcon()->geometry();
        QElapsedTimer since;
        since.start();
        waitUntil(
            [&] {
                const QRect now = item->trayIcon()->geometry();
                if (now != last) {
                    last = now;
                    since.restart();
                }
                return since.elapsed() >= 500;
            },
            10000);
        return last.center();
    }

    void openFromTray() {
        // The tray host may still be laying out icons of earlier tests: click again until it opens.
        for (int attempt = 0; attempt < 5 && !item->isGalleryShown(); ++attempt) {
            clickAt(item->trayIcon()->geometry().center());
            waitUntil([&] { return item->isGalleryShown(); }, 2000);
        }
        ASSERT_TRUE(item->isGalleryShown());
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == item->galleryPanel(); }, 10000));
    }
};

TEST_F(StatusItemX11, TrayClickOpensThePanelUnderTheIconWithThumbnails) {
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    const QRect tray = item->trayIcon()->geometry();
    ASSERT_TRUE(waitUntil([&] { return item->galleryPanel()->geometry().top() >= tray.bottom(); }, 5000))
        << "panel at y " << item->galleryPanel()->geometry().top() << ", tray bottom " << tray.bottom();
    EXPECT_GE(item->galleryPanel()->geometry().right(), tray.center().x());
    ASSERT_TRUE(waitUntil([&] {
        const auto cards = item->galleryView()->cards();
        return cards.size() == 2 && cards[0]->hasThumbnail() && cards[1]->hasThumbnail();
    }));

    // A click in another window of the app closes the panel.
    QWidget other;
    other.setGeometry(40, 500, 200, 150);
    other.show();
    ASSERT_TRUE(waitUntil([&] { return other.isVisible() && !other.geometry().isEmpty(); }));
    waitUntil([] { return false; }, 300); // let the window manager map it
    clickAt(other.geometry().center());
    EXPECT_TRUE(waitUntil([&] { return !item->isGalleryShown(); }));
}

TEST_F(StatusItemX11, CtrlACopiesEveryCaptureAsProperlyEncodedFileReferences) {
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    run("xdotool", {"key", "--clearmodifiers", "ctrl+a"});
    ASSERT_TRUE(waitUntil([&] { return store->copiedSelectionIDs().size() == 2; }, 10000));
    const QByteArray targets = run("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    EXPECT_TRUE(targets.contains("text/uri-list")) << targets.constData();
    EXPECT_TRUE(targets.contains("com.quillora.image-transfer-reference")) << targets.constData();
    const QByteArray uris = run("xclip", {"-o", "-selection", "clipboard", "-t", "text/uri-list"});
    const QList<QByteArray> lines = uris.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2) << uris.constData();
    EXPECT_TRUE(lines[0].trimmed().endsWith("/001%20first%20shot.png")) << lines[0].constData();
    EXPECT_TRUE(QFile::exists(QUrl::fromEncoded(lines[1].trimmed()).toLocalFile()));
}

TEST_F(StatusItemX11, CtrlCCopiesThePreviewedCapture) {
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    store->setSelectedImageID(QString("second.png"));
    run("xdotool", {"key", "--clearmodifiers", "ctrl+c"});
    ASSERT_TRUE(waitUntil([&] { return store->copyGeneration() == 1; }, 10000));
    const QByteArray targets = run("xclip", {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    EXPECT_TRUE(targets.contains("image/png")) << targets.constData();
}

TEST_F(StatusItemX11, DeleteMovesTheCaptureAndItsCompanionsToTheTrash) {
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    store->setSelectedImageID(QString("first shot.png"));
    run("xdotool", {"key", "Delete"});
    // The capture and its companions move one after the other: wait for the whole set.
    ASSERT_TRUE(waitUntil([&] {
        return !QFile::exists(at("first shot.png")) && !QFile::exists(at("first shot.png.annotations.json")) &&
               QFile::exists(trash + "/info/first shot.png.trashinfo");
    }, 10000));
    EXPECT_TRUE(QFile::exists(trash + "/files/first shot.png"));
    EXPECT_TRUE(QFile::exists(trash + "/files/first shot.png.annotations.json"));
    EXPECT_TRUE(QFile::exists(trash + "/info/first shot.png.trashinfo"));
    EXPECT_TRUE(waitUntil([&] { return item->galleryView()->cards().size() == 1; }));
}

TEST_F(StatusItemX11, AFileDroppedByAnotherProgramAppearsInTheOpenPanel) {
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    const QString source = root.path() + "/new.png";
    writeImage(source, 64, 48, Qt::blue);
    run("cp", {source, at("dropped.png")});
    ASSERT_TRUE(waitUntil([&] { return item->galleryView()->cards().size() == 3; }));
    EXPECT_TRUE(waitUntil([&] {
        for (auto* card : item->galleryView()->cards())
            if (card->entry().id == "dropped.png") return card->hasThumbnail();
        return false;
    }));
}

TEST_F(StatusItemX11, AnotherApplicationComingToTheFrontHidesThePanelUnlessAConfirmationIsUp) {
    quillora::platform::desktop::WorkspaceObservers workspace({QDBusConnection(QString()), QDBusConnection(QString())});
    item->observeFocusChanges(&workspace);
    ForeignWindow other;

    ASSERT_NO_FATAL_FAILURE(openFromTray());
    store->setIsShowingConfirmation(true);
    run("xdotool", {"windowactivate", "--sync", other.id()});
    ASSERT_TRUE(waitUntil([&] { return workspace.activeWindow() == other.id().toULong(); }, 10000));
    EXPECT_TRUE(item->isGalleryShown()) << "a confirmation keeps the panel";

    store->setIsShowingConfirmation(false);
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    run("xdotool", {"windowactivate", "--sync", other.id()});
    EXPECT_TRUE(waitUntil([&] { return !item->isGalleryShown(); }, 10000));
}

// Each right press on the icon opens its menu, also one that comes soon after the last (an item
// chosen with the keys in between): Qt would make it a double click, which opens nothing.
TEST_F(StatusItemX11, ARightPressSoonAfterTheLastStillOpensTheMenu) {
    QMenu menu;
    menu.addAction(QStringLiteral("About Quillora"));
    item->setStatusMenu(&menu);
    const int interval = QApplication::doubleClickInterval();
    QApplication::setDoubleClickInterval(60000); // every second press counts as a double click
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE("press " + std::to_string(press));
        const QPoint icon = steadyIconCentre();
        run("xdotool", {"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "3"});
        EXPECT_TRUE(waitUntil([&] { return menu.isVisible(); }, 10000)) << "no menu";
        run("xdotool", {"key", "Escape"});
        EXPECT_TRUE(waitUntil([&] { return !menu.isVisible(); }, 10000));
    }
    QApplication::setDoubleClickInterval(interval);
    item->setStatusMenu(nullptr);
}

TEST_F(StatusItemX11, ADesktopSwitchHidesThePanel) {
    quillora::platform::desktop::WorkspaceObservers workspace({QDBusConnection(QString()), QDBusConnection(QString())});
    item->observeFocusChanges(&workspace);
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    const long start = workspace.currentDesktop();
    ASSERT_GE(start, 0) << "the window manager publishes its desktops";
    run("xdotool", {"set_desktop", QString::number(start == 0 ? 1 : 0)});
    EXPECT_TRUE(waitUntil([&] { return !item->isGalleryShown(); }, 10000));
    run("xdotool", {"set_desktop", QString::number(start)});
    ASSERT_TRUE(waitUntil([&] { return workspace.currentDesktop() == start; }, 10000));
}

TEST_F(StatusItemX11, TheIconIsReadFromTheTrayPanelOnceEmbedded) {
    // The tray host's panel, read around the embedded icon, decides the icon's colour.
    using namespace quillora::platform::desktop;
    // The tray host may still be painting its panel: read it again on every look.
    std::optional<QColor> background;
    EXPECT_TRUE(waitUntil([&] {
        background = panelBackgroundAround(item->trayIcon()->geometry());
        return background && item->panelShade() == shadeOf(*background);
    }, 10000));
    EXPECT_TRUE(background.has_value());
}

// The glyph on the tray host's panel (trayer's light grey, a panel as wide as its icons at the
// screen's edge) reads at 4.5:1 or more, measured on the screen's pixels.
TEST_F(StatusItemX11, TheGlyphReadsAgainstTheTrayPanel) {
    using namespace quillora::platform::desktop;
    auto luminance = [](QColor c) {
        auto channel = [](double v) { v /= 255; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
    };
    double contrast = 0;
    EXPECT_TRUE(waitUntil([&] {
        const QRect icon = item->trayIcon()->geometry();
        if (!icon.isValid() || icon.topLeft() == QPoint(0, 0)) return false;
        QScreen* screen = QGuiApplication::screenAt(icon.center());
        if (!screen) return false;
        const QRect local = icon.translated(-screen->geometry().topLeft());
        const QImage shot = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) counts[shot.pixel(x, y) | 0xff000000u]++;
        if (counts.empty()) return false;
        const QRgb background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        contrast = 1;
        for (auto& [rgb, n] : counts) {
            const double a = luminance(QColor(rgb)), b = luminance(QColor(background));
            contrast = std::max(contrast, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
        }
        return contrast >= 4.5;
    }, 15000)) << "best contrast " << contrast;
}

namespace {

// Rows of the panel whose pixels on the screen differ from what the panel draws now: a row whose
// mean difference per channel passes 12 counts as not painted.
std::vector<int> stalePanelRows(QWidget* panel) {
    const QRect global(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    QScreen* screen = QGuiApplication::screenAt(global.center());
    if (!screen) return {-1};
    const QRect local = global.translated(-screen->geometry().topLeft());
    const QImage shown = screen->grabWindow(0, local.x(), local.y(), local.width(), local.height()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = panel->grab().toImage().convertToFormat(QImage::Format_RGB32).scaled(shown.size());
    std::vector<int> stale;
    for (int y = 0; y < shown.height(); ++y) {
        long sum = 0;
        const auto* a = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        for (int x = 0; x < shown.width(); ++x)
            sum += std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) + std::abs(qBlue(a[x]) - qBlue(b[x]));
        if (sum / (3.0 * shown.width()) > 12) stale.push_back(y);
    }
    return stale;
}

} // namespace

// Without a compositing manager (openbox alone) the screen shows only what the app flushed to
// its window: after each switch of the settings tabs every row of the panel must show the page.
TEST_F(StatusItemX11, SettingsPagesPaintWholeWithoutACompositor) {
    item->configureGalleryView = [this](GalleryView& view) {
        view.makeSettingsPanel = [this](const GalleryView::TopPanelHooks& hooks) -> QWidget* {
            quillora::settings::SettingsHost host;
            host.settings = settings.get();
            host.onBack = hooks.onBack;
            host.isAIHelperPresent = [] { return true; };
            host.checkInEnabledStore = quillora::settings::CheckInEnabledStore{[] { return true; }, [](bool) {}};
            host.appVersion = QStringLiteral("2.1.0");
            return new quillora::settings::SettingsView(std::move(host));
        };
    };
    ASSERT_NO_FATAL_FAILURE(openFromTray());
    ASSERT_TRUE(waitUntil([&] { return item->galleryView()->cards().size() == 2 && item->galleryView()->cards()[0]->hasThumbnail(); }));
    QAbstractButton* gear = nullptr;
    for (auto* b : item->galleryView()->findChildren<QAbstractButton*>())
        if (b->accessibleName() == u"Settings" && b->isVisible()) gear = b;
    ASSERT_TRUE(gear);
    clickAt(gear->mapToGlobal(gear->rect().center()));
    quillora::settings::SettingsView* panel = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (panel = item->galleryPanel()->findChild<quillora::settings::SettingsView*>()) != nullptr; }));
    // The panel slides in over the gallery, its tab bar with it: a click computed mid-slide lands on
    // the neighbouring tab. At rest it paints without its fading effect.
    ASSERT_TRUE(waitUntil([&] { return panel->graphicsEffect() == nullptr; }));
    for (auto tab : {quillora::settings::SettingsTab::general, quillora::settings::SettingsTab::iPad,
                     quillora::settings::SettingsTab::ai, quillora::settings::SettingsTab::privacy}) {
        SCOPED_TRACE(quillora::settings::rawValue(tab));
        if (tab != panel->activeTab()) {
            QAbstractButton* button = panel->tabButton(tab);
            clickAt(button->mapToGlobal(button->rect().center()));
        }
        ASSERT_TRUE(waitUntil([&] { return panel->activeTab() == tab; }));
        // Once the slide has settled and the rows are built, the screen shows the page whole.
        std::vector<int> stale;
        const bool whole = waitUntil([&] {
            if (panel->pageRowsPending() || panel->tabPage()->mapTo(panel, QPoint(0, 0)).x() != 0) return false;
            stale = stalePanelRows(item->galleryPanel());
            return stale.empty();
        }, 5000);
        EXPECT_TRUE(whole) << stale.size() << " rows not repainted, from y " << (stale.empty() ? 0 : stale.front()) << " to "
                           << (stale.empty() ? 0 : stale.back());
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Each test process gets a display of its own with a window manager and a tray host: the tray,
    // the keyboard focus and the clipboard are shared state that tests running in parallel would
    // otherwise fight over.
    quillora::testing::Xvfb server({.width = 1280, .height = 800, .windowManager = true, .trayHost = true});
    server.exportDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
