// The recording's way out of the app: the "Export recording" dialog, the export flow (dialog, save
// dialog, exporter, reveal or alert) and the export service behind gallery copies and drags
// (rendered copies keyed by entry and edits, shared renders, prewarm, drag links).
#include "OffscreenApp.h"
#include "ViewerFixture.h"

#include "quillora/common/FailureSentences.h"
#include "quillora/platform/Logger.h"
#include "quillora/testing/TempHome.h"
#include "quillora/viewer/RecordingExportService.h"
#include "quillora/viewer/RecordingShare.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QElapsedTimer>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace qt = quillora::testing;
using namespace std::chrono_literals;
using namespace viewertest;
using quillora::library::ImageEntry;
using quillora::library::ServiceError;
using quillora::viewer::RecordingExportService;
using quillora::viewer::RecordingShareController;
using quillora::viewer::RecordingShareDialog;
namespace exporting = quillora::exporting;
using Manifest = quillora::recordingcore::RecordingManifestReader::Manifest;
using Preset = RecordingShareDialog::Preset;
using Speed = RecordingShareDialog::Speed;

namespace {


ImageEntry entryAt(const fs::path& file) { return *ImageEntry::fromFile(QString::fromStdString(file.string())); }

// A library folder with the recording "Rec": poster, movie link to the recording folder's movie,
// and a descriptor whose body the test chooses.
struct Library {
    qt::TempHome home;
    fs::path images = home.path() / "images";
    fs::path folder = home.path() / "recordings" / "Rec";
    fs::path movie = folder / "video.mp4";
    fs::path link = images / "Rec.mov";
    fs::path descriptor = images / "Rec.recording.json";
    fs::path work = home.path() / "work";

    explicit Library(const fs::path& sourceMovie = {}) {
        fs::create_directories(images);
        fs::create_directories(folder);
        fs::create_directories(work);
        if (sourceMovie.empty()) std::ofstream(movie) << "movie bytes";
        else fs::copy_file(sourceMovie, movie);
        fs::create_symlink(movie, link);
        QImage poster(64, 36, QImage::Format_RGB32);
        poster.fill(Qt::gray);
        poster.save(QString::fromStdString((images / "Rec.png").string()));
        poster.save(QString::fromStdString((images / "Still.png").string())); // a capture, not a recording
    }
    void describe(const nlohmann::json& body) { std::ofstream(descriptor) << body.dump(2); }
    ImageEntry entry() const { return entryAt(images / "Rec.png"); }
};

nlohmann::json untrimmed() {
    auto body = descriptorBody();
    body["trim"] = nullptr;
    return body;
}

// An exporter that writes a small file at the destination; it can be held until released.
struct FakeExporter {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    int calls = 0;
    std::vector<exporting::ExportRequest> requests;
    std::optional<int> failWithErrno;

    std::function<exporting::ExportResult(const exporting::ExportRequest&)> function() {
        return [this](const exporting::ExportRequest& r) {
            std::unique_lock guard(lock);
            ++calls;
            requests.push_back(r);
            changed.notify_all();
            // A held render runs until it is released or cancelled (the flag comes without a signal).
            while (held && !(r.cancelled && *r.cancelled)) changed.wait_for(guard, std::chrono::milliseconds(20));
            if (r.cancelled && *r.cancelled) throw std::runtime_error("cancelled");
            if (failWithErrno) throw std::system_error(*failWithErrno, std::generic_category(), "write");
            std::ofstream(r.destination) << "rendered " << calls;
            exporting::ExportResult result;
            result.outcome = exporting::ExportOutcome::reencoded;
            result.output = r.destination;
            return result;
        };
    }
    void release() {
        std::lock_guard guard(lock);
        held = false;
        changed.notify_all();
    }
    int callCount() {
        std::lock_guard guard(lock);
        return calls;
    }
};

RecordingExportService::Options serviceOptions(const Library& library, FakeExporter& exporter) {
    RecordingExportService::Options o;
    o.workFolder = library.work;
    o.exporter = exporter.function();
    return o;
}

// Asks the service and runs the event loop until it answers.
RecordingExportService::Result request(RecordingExportService& service, const ImageEntry& entry) {
    std::optional<RecordingExportService::Result> result;
    service.exportedFile(entry, [&](RecordingExportService::Result r) { result = std::move(r); });
    EXPECT_TRUE(waitFor([&] { return result.has_value(); }, 60));
    return result.value_or(ServiceError{});
}

QString fileOf(const RecordingExportService::Result& r) {
    if (auto* f = std::get_if<QString>(&r)) return *f;
    return "error: " + std::get<ServiceError>(r).message();
}

} // namespace

// ------------------------------------------------------------------ the dialog

struct SummaryCase {
    const char* name;
    bool trim, pauses, backdrop;
    const char* text;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }
class OptimisedSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(OptimisedSummary, NamesWhatTheOptimisedFileApplies) {
    const auto& c = GetParam();
    EXPECT_EQ(RecordingShareDialog::optimisedSummary(c.trim, c.pauses, c.backdrop).toStdString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptimisedSummary,
    ::testing::Values(SummaryCase{"TrimAndBackdropNoPause", true, false, true, "Saved trim applied. No long pauses to skip."},
                      SummaryCase{"TrimOnly", true, false, false, "Saved trim applied. No long pauses to skip."},
                      SummaryCase{"TrimAndPauses", true, true, true, "Saved trim plus silences over 1.5s removed."},
                      SummaryCase{"PausesOnly", false, true, true, "Silences over 1.5s removed. No saved trim."},
                      SummaryCase{"BackdropOnly", false, false, true, "With your background. No trim or silences to apply."},
                      SummaryCase{"Nothing", false, false, false, "No trim or silences to apply, same as Original."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShareDialog, StartsAtOptimisedAndNormalAndReturnSendsThatChoice) {
    app();
    RecordingShareDialog dialog(true, false, false);
    std::vector<RecordingShareDialog::Choice> saved;
    int cancels = 0;
    dialog.onSave = [&](RecordingShareDialog::Choice c) { saved.push_back(c); };
    dialog.onCancel = [&] { ++cancels; };
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(dialog.card(Preset::optimised)->isSelected());
    EXPECT_FALSE(dialog.card(Preset::original)->isSelected());
    EXPECT_TRUE(dialog.speedButton(Speed::normal)->isChecked());
    EXPECT_EQ(dialog.speedButton(Speed::faster)->text(), QString::fromUtf8("Faster (1.2\u00D7)"));
    EXPECT_EQ(dialog.saveButton()->text(), QString::fromUtf8("Save\u2026"));

    QTest::keyClick(&dialog, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !saved.empty(); }, 10));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (RecordingShareDialog::Choice{Preset::optimised, Speed::normal}));
    EXPECT_EQ(cancels, 0);
    EXPECT_TRUE(dialog.isVisible()) << "the flow closes the dialog, not the dialog itself";

    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(saved.size(), 1u) << "Escape sends nothing";
}

TEST(ShareDialog, ClicksOnTheOriginalSubtitleAndFasterSendOriginalFaster) {
    app();
    RecordingShareDialog dialog(false, false, false);
    std::optional<RecordingShareDialog::Choice> saved;
    dialog.onSave = [&](RecordingShareDialog::Choice c) { saved = c; };
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLabel* subtitle = dialog.card(Preset::original)->subtitleLabel();
    const QPoint onWords = subtitle->mapTo(dialog.card(Preset::original), subtitle->rect().center());
    QTest::mouseClick(dialog.card(Preset::original), Qt::LeftButton, {}, onWords);
    EXPECT_TRUE(dialog.card(Preset::original)->isSelected());
    EXPECT_FALSE(dialog.card(Preset::optimised)->isSelected());
    QTest::mouseClick(dialog.speedButton(Speed::faster), Qt::LeftButton);
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (RecordingShareDialog::Choice{Preset::original, Speed::faster}));
}

// The cards are buttons: Tab reaches the chosen one, Space and the arrow keys choose, and assistive
// tools see radio buttons that say which one is chosen.
TEST(ShareDialog, TabReachesTheChosenCardAndSpaceOrAnArrowChooses) {
    app();
    RecordingShareDialog dialog(false, false, false);
    std::optional<RecordingShareDialog::Choice> saved;
    dialog.onSave = [&](RecordingShareDialog::Choice c) { saved = c; };
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    quillora::viewer::ExportChoiceCard* original = dialog.card(Preset::original);
    quillora::viewer::ExportChoiceCard* optimised = dialog.card(Preset::optimised);

    for (const auto* card : {optimised, original}) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(const_cast<quillora::viewer::ExportChoiceCard*>(card));
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->role(), QAccessible::RadioButton);
        EXPECT_EQ(face->text(QAccessible::Name), card == optimised ? QString("Optimised") : QString("Original"));
        EXPECT_EQ(face->state().checked, card == optimised);
    }

    // As with radio buttons, Tab lands on the chosen card of the pair; the arrows move the choice.
    const auto focused = [] { return QApplication::focusWidget(); };
    for (int presses = 0; presses < 12 && focused() != optimised; ++presses)
        QTest::keyClick(focused() ? focused() : static_cast<QWidget*>(&dialog), Qt::Key_Tab);
    ASSERT_EQ(focused(), optimised) << "Tab never reached the chosen card";

    QTest::keyClick(optimised, Qt::Key_Down);
    EXPECT_EQ(focused(), original);
    EXPECT_TRUE(original->isSelected()) << "an arrow moves the choice to the other card";
    EXPECT_FALSE(optimised->isSelected());
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(original)->state().checked);

    // Space on a card that is not chosen chooses it.
    optimised->setFocus();
    ASSERT_EQ(focused(), optimised);
    EXPECT_FALSE(optimised->isSelected()) << "focus alone chooses nothing";
    QTest::keyClick(optimised, Qt::Key_Space);
    EXPECT_TRUE(optimised->isSelected());
    EXPECT_FALSE(original->isSelected());
    QTest::keyClick(optimised, Qt::Key_Down);
    EXPECT_TRUE(original->isSelected());

    // Return still saves, with the choice the keyboard made.
    QTest::keyClick(original, Qt::Key_Return);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (RecordingShareDialog::Choice{Preset::original, Speed::normal}));
}

TEST(ShareDialog, KeepsItsSizeWithALongSubtitle) {
    app();
    RecordingShareDialog dialog(false, false, true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.size(), QSize(440, 360));
    QLabel* subtitle = dialog.card(Preset::optimised)->subtitleLabel();
    EXPECT_EQ(subtitle->text(), "With your background. No trim or silences to apply.");
    EXPECT_TRUE(subtitle->wordWrap());
    EXPECT_LE(dialog.card(Preset::optimised)->geometry().right(), 440 - 20);
}

// On a dark desktop theme the dialog's secondary texts (the introduction and the cards' subtitles)
// take the theme's text colour at half strength: their letters are lighter than the window behind
// them, where a fixed black made them near invisible.
TEST(ShareDialog, SecondaryTextsReadOnADarkTheme) {
    app();
    const QPalette before = QApplication::palette();
    QPalette dark(QColor(60, 60, 64), QColor(36, 36, 40));
    dark.setColor(QPalette::WindowText, QColor(236, 236, 240));
    dark.setColor(QPalette::Text, QColor(236, 236, 240));
    QApplication::setPalette(dark);
    {
        RecordingShareDialog dialog(true, true, false);
        const int window = dark.color(QPalette::Window).lightness();
        QLabel* intro = nullptr;
        for (auto* label : dialog.findChildren<QLabel*>())
            if (label->text().startsWith("Pick how the file should look")) intro = label;
        ASSERT_NE(intro, nullptr);
        for (QLabel* label : {intro, dialog.card(Preset::original)->subtitleLabel()}) {
            SCOPED_TRACE(label->text().toStdString());
            label->resize(label->sizeHint());
            const QImage picture = label->grab().toImage();
            int lightest = 0;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) lightest = std::max(lightest, QColor(picture.pixel(x, y)).lightness());
            EXPECT_GT(lightest, window + 60) << "the letters stand out lighter than the window";
        }
    }
    QApplication::setPalette(before);
}

// The theme switched while the dialog is open, to dark and back: the secondary texts follow.
TEST(ShareDialog, SecondaryTextsFollowAThemeSwitchedWhileTheDialogIsOpen) {
    app();
    const QPalette before = QApplication::palette();
    QPalette light(QColor(230, 230, 232), QColor(246, 246, 248));
    light.setColor(QPalette::WindowText, QColor(20, 20, 24));
    light.setColor(QPalette::Text, QColor(20, 20, 24));
    QPalette dark(QColor(60, 60, 64), QColor(36, 36, 40));
    dark.setColor(QPalette::WindowText, QColor(236, 236, 240));
    dark.setColor(QPalette::Text, QColor(236, 236, 240));
    QApplication::setPalette(light);
    {
        RecordingShareDialog dialog(true, true, false);
        dialog.show();
        QLabel* intro = nullptr;
        for (auto* label : dialog.findChildren<QLabel*>())
            if (label->text().startsWith("Pick how the file should look")) intro = label;
        ASSERT_NE(intro, nullptr);
        // The letters' extreme against the window: the lightest on a dark theme, the darkest on a light one.
        auto standOut = [](QLabel* label, const QPalette& theme) {
            label->resize(label->sizeHint());
            const QImage picture = label->grab().toImage();
            const int window = theme.color(QPalette::Window).lightness();
            const bool darkTheme = window < 128;
            int most = darkTheme ? 0 : 255;
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < picture.width(); ++x) {
                    const int l = QColor(picture.pixel(x, y)).lightness();
                    most = darkTheme ? std::max(most, l) : std::min(most, l);
                }
            return darkTheme ? most - window : window - most;
        };
        for (const QPalette* theme : {&dark, &light}) {
            QApplication::setPalette(*theme);
            QCoreApplication::processEvents();
            for (QLabel* label : {intro, dialog.card(Preset::original)->subtitleLabel()}) {
                SCOPED_TRACE(label->text().toStdString() + (theme == &dark ? " (dark)" : " (light)"));
                EXPECT_GT(standOut(label, *theme), 60) << "the letters stand out from the window";
            }
        }
    }
    QApplication::setPalette(before);
}

// ------------------------------------------------------------------ names and plans

TEST(ShareFlow, SuggestsANameFromTheBaseNameLookAndSpeed) {
    struct Case {
        const char* base;
        RecordingShareDialog::Choice choice;
        const char* name;
    } cases[] = {{"Demo", {Preset::optimised, Speed::normal}, "Demo-optimised.mp4"},
                 {"Demo", {Preset::original, Speed::faster}, "Demo-original-1.2x.mp4"},
                 {"Demo.take2", {Preset::optimised, Speed::faster}, "Demo-optimised-1.2x.mp4"}};
    for (const auto& c : cases)
        EXPECT_EQ(RecordingShareController::suggestedFileName(c.base, c.choice).toStdString(), c.name) << c.base;
}

TEST(ShareFlow, OriginalDropsTrimPausesMuteAndBackdropButKeepsZoomAndSpeed) {
    auto reader = quillora::recordingcore::RecordingManifestReader::fromBytes(descriptorBody().dump());
    ASSERT_TRUE(reader);
    Manifest m = reader->manifest();
    m.audioMuted = true;
    m.backdrop = quillora::recordingcore::VideoBackdrop{};
    quillora::recordingcore::ZoomSegment zoom;
    zoom.id = QUuid::createUuid();
    zoom.startSeconds = 3, zoom.endSeconds = 5, zoom.scale = 2;
    m.zoomEdits = std::vector{zoom};

    const auto optimised = RecordingShareController::planFor(m, {Preset::optimised, Speed::normal});
    EXPECT_TRUE(optimised.applyTrim);
    EXPECT_TRUE(optimised.skipSilences);
    EXPECT_TRUE(optimised.dropAudio);
    EXPECT_TRUE(optimised.applyZoom);
    EXPECT_TRUE(optimised.backdrop.has_value());
    EXPECT_EQ(optimised.speedMultiplier, 1.0);

    const auto original = RecordingShareController::planFor(m, {Preset::original, Speed::faster});
    EXPECT_FALSE(original.applyTrim);
    EXPECT_FALSE(original.skipSilences);
    EXPECT_FALSE(original.dropAudio);
    EXPECT_TRUE(original.applyZoom);
    EXPECT_FALSE(original.backdrop.has_value());
    EXPECT_EQ(original.speedMultiplier, 1.2);
}

TEST(ShareFlow, CopyingTheMovieTakesTheBytesBehindTheLinkAndRefusesTheMovieItself) {
    Library library;
    const fs::path chosen = library.home.path() / "out.mp4";
    std::ofstream(chosen) << "an older file";
    RecordingShareController::copyMovie(library.link, chosen);
    EXPECT_FALSE(fs::is_symlink(chosen));
    EXPECT_EQ(readText(chosen), "movie bytes");

    // The movie itself, or the link to it, as destination: refused, the movie whole.
    for (const fs::path& target : {library.movie, library.link}) {
        EXPECT_THROW(RecordingShareController::copyMovie(library.link, target), exporting::ExportError) << target;
        EXPECT_EQ(readText(library.movie), "movie bytes");
    }
    // Nothing half-written is left beside the destinations.
    for (const auto& e : fs::directory_iterator(library.home.path()))
        EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
}

// ------------------------------------------------------------------ the flow with doubles

namespace {

// The flow's desktop replaced: the save dialog answers `destination`, alerts and reveals are kept.
struct FlowDesktop {
    RecordingShareController::Environment saved = RecordingShareController::environment();
    std::optional<QString> destination;
    std::vector<QString> suggested;
    std::vector<std::pair<QString, QString>> alerts;
    std::vector<QString> revealed;
    std::function<void(std::function<void(std::optional<QString>)>)> answer; // when set, answers later

    FlowDesktop() {
        auto& e = RecordingShareController::environment();
        e.chooseDestination = [this](QWidget*, const QString& name, std::function<void(std::optional<QString>)> chosen) {
            suggested.push_back(name);
            if (answer) return answer(chosen);
            chosen(destination);
        };
        e.showAlert = [this](QWidget*, const QString& title, const QString& text) { alerts.emplace_back(title, text); };
        e.reveal = [this](const QString& file) { revealed.push_back(file); };
        e.failureWording = [](std::exception_ptr error) -> std::string {
            try {
                std::rethrow_exception(error);
            } catch (const std::system_error& e) {
                if (e.code().value() == ENOSPC) return quillora::common::diskFullSentence;
            } catch (...) {
            }
            return quillora::common::tryAgainSentence;
        };
    }
    ~FlowDesktop() {
        RecordingShareController::environment() = saved;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// No flow is left once the deletions they asked for have run.
bool flowsEnded() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return RecordingShareController::runningFlows() == 0;
}

void presentFor(QWidget& window, const Library& library) {
    RecordingShareController::present(&window, library.link, library.descriptor, "Rec");
}

} // namespace

TEST(ShareFlow, AnUnreadableDescriptorShowsTheMetadataAlertAndNoDialog) {
    app();
    Library library;
    std::ofstream(library.descriptor) << "{ not json";
    FlowDesktop desktop;
    QWidget window;
    presentFor(window, library);
    ASSERT_EQ(desktop.alerts.size(), 1u);
    EXPECT_EQ(desktop.alerts[0].first, "Recording metadata missing");
    EXPECT_EQ(desktop.alerts[0].second, "Quillora couldn't read this recording's manifest. Try reopening the recording.");
    EXPECT_EQ(RecordingShareController::visibleDialog(), nullptr);
    EXPECT_EQ(RecordingShareController::runningFlows(), 0);
}

TEST(ShareFlow, CancelInTheDialogOrTheSaveDialogEndsTheFlowWithNothingWritten) {
    app();
    Library library;
    library.describe(descriptorBody());
    FlowDesktop desktop;
    FakeExporter exporter;
    RecordingShareController::environment().exporter = exporter.function();
    QWidget window;
    window.show();

    presentFor(window, library);
    RecordingShareDialog* dialog = RecordingShareController::visibleDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([] { return RecordingShareController::visibleDialog() == nullptr && flowsEnded(); }));
    EXPECT_TRUE(desktop.suggested.empty()) << "no save dialog after Cancel";

    presentFor(window, library);
    dialog = RecordingShareController::visibleDialog();
    ASSERT_NE(dialog, nullptr);
    desktop.destination.reset(); // the save dialog is cancelled
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_TRUE(waitFor(flowsEnded));
    ASSERT_EQ(desktop.suggested.size(), 1u);
    EXPECT_EQ(desktop.suggested[0], "Rec-optimised.mp4");
    EXPECT_EQ(exporter.callCount(), 0);
    EXPECT_TRUE(desktop.alerts.empty());
    EXPECT_TRUE(desktop.revealed.empty());
}

TEST(ShareFlow, AFailedExportShowsExportFailedWithTheWordingOfItsError) {
    app();
    Library library;
    library.describe(descriptorBody());
    FlowDesktop desktop;
    FakeExporter exporter;
    exporter.failWithErrno = ENOSPC;
    RecordingShareController::environment().exporter = exporter.function();
    desktop.destination = QString::fromStdString((library.home.path() / "full.mp4").string());
    QWidget window;
    window.show();
    presentFor(window, library);
    ASSERT_NE(RecordingShareController::visibleDialog(), nullptr);
    QTest::keyClick(RecordingShareController::visibleDialog(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !desktop.alerts.empty(); }));
    EXPECT_EQ(desktop.alerts[0].first, "Export failed");
    EXPECT_EQ(desktop.alerts[0].second.toStdString(), quillora::common::diskFullSentence);
    EXPECT_TRUE(desktop.revealed.empty());
    EXPECT_FALSE(fs::exists(library.home.path() / "full.mp4"));
}

// ------------------------------------------------------------------ the flow with the real exporter

namespace {
fs::path shortMovie() { return cachedMovie("barcode-320x180-4s.mp4", 4, 30, 320, 180); }

double probedDuration(const fs::path& file) {
    const auto r = qt::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, 60s);
    return r.exitCode == 0 ? std::atof(r.output.c_str()) : -1;
}
} // namespace

TEST(ShareFlowExport, OptimisedIsRenderedIntoTheChosenFileAndOriginalCopiesTheMovieOverAnOldFile) {
    app();
    Library library(shortMovie());
    auto body = descriptorBody(4, 0.5); // trim 0.5 s at each end
    body["pausePeriods"] = nlohmann::json::array({{{"start", 1.5}, {"end", 3.2}}}); // 1.7 s: removed
    library.describe(body);
    FlowDesktop desktop;
    QWidget window;
    window.show();

    const fs::path optimised = library.home.path() / "Rec-optimised.mp4";
    desktop.destination = QString::fromStdString(optimised.string());
    presentFor(window, library);
    ASSERT_NE(RecordingShareController::visibleDialog(), nullptr);
    QTest::keyClick(RecordingShareController::visibleDialog(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !desktop.revealed.empty() || !desktop.alerts.empty(); }, 300));
    ASSERT_TRUE(desktop.alerts.empty()) << desktop.alerts[0].second.toStdString();
    EXPECT_EQ(desktop.revealed.back().toStdString(), optimised.string());
    // 0.5–3.5 kept, less the pause 1.5–3.2: 1.0 + 0.3 s.
    EXPECT_NEAR(probedDuration(optimised), 1.3, 0.1);

    const fs::path original = library.home.path() / "Rec-original.mp4";
    std::ofstream(original) << "an older export";
    desktop.destination = QString::fromStdString(original.string());
    presentFor(window, library);
    ASSERT_NE(RecordingShareController::visibleDialog(), nullptr);
    library.describe(descriptorBody(4, 0.5)); // edits on disk do not change a flow already started
    QTest::mouseClick(RecordingShareController::visibleDialog()->card(Preset::original), Qt::LeftButton);
    QTest::keyClick(RecordingShareController::visibleDialog(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return desktop.revealed.size() == 2 || !desktop.alerts.empty(); }, 300));
    ASSERT_TRUE(desktop.alerts.empty()) << desktop.alerts[0].second.toStdString();
    EXPECT_FALSE(fs::is_symlink(original));
    EXPECT_EQ(readText(original), readText(library.movie)) << "the bytes behind the movie link";
    EXPECT_TRUE(waitFor(flowsEnded));
}

// Optimised removes the long silences of the narration: a recording whose speech stops for 3.5 s
// and again for 2 s says so in the dialog and comes out without them (0.25 s of each kept at each
// side, so no word is clipped).
TEST(ShareFlowExport, OptimisedRemovesTheLongSilencesOfTheNarration) {
    app();
    Library library(cachedMovie("barcode-320x180-10s.mp4", 10, 30, 320, 180));
    auto body = descriptorBody(10, 0);
    body["trim"] = nullptr;
    nlohmann::json timeline = nlohmann::json::array();
    const std::pair<double, double> spoken[] = {{0.5, 2.0}, {5.5, 7.0}, {9.0, 9.5}};
    for (const auto& [from, to] : spoken) {
        nlohmann::json words = nlohmann::json::array();
        for (int i = 0; i < 5; ++i)
            words.push_back(word("word", from + (to - from) * i / 5, i == 4 ? to : from + (to - from) * (i + 1) / 5));
        timeline.push_back({{"t", int(from)}, {"app", "Editor"}, {"title", "Review"}, {"transcript", "word word word word word"},
                            {"words", words}});
    }
    body["timeline"] = timeline;
    library.describe(body);
    FlowDesktop desktop;
    QWidget window;
    window.show();
    const fs::path chosen = library.home.path() / "Rec-optimised.mp4";
    desktop.destination = QString::fromStdString(chosen.string());
    presentFor(window, library);
    auto* dialog = RecordingShareController::visibleDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->card(Preset::optimised)->subtitleLabel()->text(), "Silences over 1.5s removed. No saved trim.");
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !desktop.revealed.empty() || !desktop.alerts.empty(); }, 300));
    ASSERT_TRUE(desktop.alerts.empty()) << desktop.alerts[0].second.toStdString();
    // 10 s less (2.25, 5.25) and (7.25, 8.75): 10 − 3.0 − 1.5 = 5.5 s.
    EXPECT_NEAR(probedDuration(chosen), 5.5, 0.15);
    EXPECT_TRUE(waitFor(flowsEnded));
}

TEST(ShareFlowExport, AnExportRunningWhenTheAppEndsStopsAndLeavesNothing) {
    app();
    Library library(shortMovie());
    library.describe(descriptorBody(4, 0));
    FlowDesktop desktop;
    FakeExporter exporter;
    exporter.held = true; // runs until it is cancelled
    RecordingShareController::environment().exporter = exporter.function();
    const fs::path chosen = library.home.path() / "never.mp4";
    desktop.destination = QString::fromStdString(chosen.string());
    QWidget window;
    window.show();
    presentFor(window, library);
    ASSERT_NE(RecordingShareController::visibleDialog(), nullptr);
    QTest::keyClick(RecordingShareController::visibleDialog(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; }));
    // The flows' owner goes with the application object.
    QObject* owner = QCoreApplication::instance()->findChild<QObject*>("recordingShareFlows", Qt::FindDirectChildrenOnly);
    ASSERT_NE(owner, nullptr);
    delete owner; // joins the export, which stops
    EXPECT_EQ(RecordingShareController::runningFlows(), 0);
    ASSERT_EQ(exporter.requests.size(), 1u);
    EXPECT_TRUE(exporter.requests[0].cancelled != nullptr);
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(desktop.alerts.empty()) << "an ended app shows nothing";
}

// ------------------------------------------------------------------ the export service

TEST(ExportSignature, WritesTrimMuteZoomInIdOrderAndBackdrop) {
    Manifest m;
    m.trim = quillora::recordingcore::RecordingManifestReader::Trim{1.5, 0};
    EXPECT_EQ(RecordingExportService::editSignature(m), "trim:1.5,0.0|muted:false");
    m.trim = quillora::recordingcore::RecordingManifestReader::Trim{0, 0};
    m.audioMuted = true;
    EXPECT_EQ(RecordingExportService::editSignature(m), "muted:true");

    quillora::recordingcore::ZoomSegment a, b;
    a.id = QUuid("{0000000A-0000-0000-0000-000000000000}");
    a.startSeconds = 1, a.endSeconds = 3, a.scale = 2, a.focusX = 0.25, a.focusY = 0.5, a.rampDuration = 0.9;
    b = a;
    b.id = QUuid("{0000000B-0000-0000-0000-000000000000}");
    b.startSeconds = 4, b.endSeconds = 6;
    m.zoomEdits = std::vector{b, a};
    const std::string inOrder = RecordingExportService::editSignature(m);
    EXPECT_EQ(inOrder, "muted:true|z:0000000A-0000-0000-0000-000000000000,1.0,3.0,2.0,0.25,0.5,0.9|"
                       "z:0000000B-0000-0000-0000-000000000000,4.0,6.0,2.0,0.25,0.5,0.9");
    m.zoomEdits = std::vector{a, b};
    EXPECT_EQ(RecordingExportService::editSignature(m), inOrder);

    m.backdrop = quillora::recordingcore::VideoBackdrop{};
    const std::string withBackdrop = RecordingExportService::editSignature(m);
    EXPECT_EQ(withBackdrop.rfind(inOrder + "|backdrop:", 0), 0u) << withBackdrop;
    m.backdrop->shadow = 0.3;
    EXPECT_NE(RecordingExportService::editSignature(m), withBackdrop);
}

TEST(ExportService, HandsOutTheSourceWhenThereIsNothingToRender) {
    app();
    Library library;
    FakeExporter exporter;
    std::vector<std::string> logged;
    quillora::platform::Logger::setSink([&](auto, const std::string&, const std::string& category, const std::string& line) {
        if (category == "export-service") logged.push_back(line);
    });
    RecordingExportService service(serviceOptions(library, exporter));

    // A capture that is not a recording.
    const ImageEntry still = entryAt(library.images / "Still.png");
    EXPECT_EQ(fileOf(request(service, still)), still.path);
    // A descriptor with nothing to apply.
    auto body = untrimmed();
    body["trim"] = {{"startOffset", 0}, {"endOffset", 0}};
    library.describe(body);
    const QString source = QString::fromStdString(library.movie.string());
    EXPECT_EQ(fileOf(request(service, library.entry())), source);
    EXPECT_FALSE(service.cachedFile(*service.cacheKey(library.entry())));
    // A descriptor that does not read: the source, and one line.
    std::ofstream(library.descriptor) << "[1,";
    EXPECT_EQ(fileOf(request(service, library.entry())), source);
    quillora::platform::Logger::setSink({});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("shipping source as passthrough"), std::string::npos);
    EXPECT_EQ(exporter.callCount(), 0);
}

TEST(ExportService, CachesPerEntryAndEditsAndRendersAgainWhenTheFileOrTheEditsChange) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    RecordingExportService service(serviceOptions(library, exporter));

    const QString first = fileOf(request(service, library.entry()));
    ASSERT_TRUE(QFileInfo::exists(first)) << first.toStdString();
    EXPECT_TRUE(first.startsWith(QString::fromStdString((library.work / "quillora-exports").string())));
    EXPECT_EQ(fileOf(request(service, library.entry())), first);
    EXPECT_EQ(exporter.callCount(), 1);
    ASSERT_EQ(exporter.requests.size(), 1u);
    EXPECT_TRUE(exporter.requests[0].plan.applyTrim);
    EXPECT_FALSE(exporter.requests[0].plan.skipSilences) << "a rendered copy never skips pauses";
    EXPECT_EQ(exporter.requests[0].plan.speedMultiplier, 1.0);

    // The rendered file was deleted: a new one replaces the entry.
    fs::remove(first.toStdString());
    const QString second = fileOf(request(service, library.entry()));
    EXPECT_NE(second, first);
    EXPECT_EQ(exporter.callCount(), 2);
    const auto trimmedKey = *service.cacheKey(library.entry());
    EXPECT_EQ(service.cachedFile(trimmedKey), second);

    // Muted afterwards: another signature, another render; the old entry stays.
    auto body = descriptorBody();
    body["audioMuted"] = true;
    library.describe(body);
    const auto mutedKey = *service.cacheKey(library.entry());
    EXPECT_NE(mutedKey.signature.find("muted:true"), std::string::npos);
    const QString muted = fileOf(request(service, library.entry()));
    EXPECT_NE(muted, second);
    EXPECT_EQ(exporter.callCount(), 3);
    EXPECT_EQ(service.cachedFile(trimmedKey), second);
    EXPECT_EQ(service.cachedFile(mutedKey), muted);
}

// Renders are shared per movie: every request for it while a render runs awaits that one render.
// A request whose edits changed meanwhile (muted, say) then renders its own: the first render's
// file, with sound, is never handed out as the muted one.
TEST(ExportService, RequestsForAMovieWhileItRendersAwaitThatOneRender) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    exporter.held = true;
    RecordingExportService service(serviceOptions(library, exporter));
    std::vector<QString> trimmedAnswers;
    service.exportedFile(library.entry(), [&](auto r) { trimmedAnswers.push_back(fileOf(r)); });
    service.exportedFile(library.entry(), [&](auto r) { trimmedAnswers.push_back(fileOf(r)); });
    ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; }));
    const auto trimmedKey = *service.cacheKey(library.entry());

    // Muted while the first render runs: the request awaits it, then renders with its own edits.
    auto body = descriptorBody();
    body["audioMuted"] = true;
    library.describe(body);
    std::optional<QString> mutedAnswer;
    service.exportedFile(library.entry(), [&](auto r) { mutedAnswer = fileOf(r); });
    const auto mutedKey = *service.cacheKey(library.entry());
    ASSERT_NE(mutedKey, trimmedKey);
    QCoreApplication::processEvents();
    EXPECT_TRUE(trimmedAnswers.empty() && !mutedAnswer) << "nobody hears of a render before it ends";
    EXPECT_EQ(exporter.callCount(), 1) << "no second render while the first runs";
    exporter.release();
    ASSERT_TRUE(waitFor([&] { return trimmedAnswers.size() == 2 && mutedAnswer; }));
    EXPECT_EQ(trimmedAnswers[0], trimmedAnswers[1]);
    EXPECT_NE(*mutedAnswer, trimmedAnswers[0]);
    EXPECT_EQ(exporter.callCount(), 2);
    EXPECT_EQ(service.rendersStarted(), 2);
    ASSERT_EQ(exporter.requests.size(), 2u);
    EXPECT_FALSE(exporter.requests[0].manifest.audioMuted);
    EXPECT_TRUE(exporter.requests[1].manifest.audioMuted);
    EXPECT_EQ(service.cachedFile(trimmedKey), trimmedAnswers[0]);
    EXPECT_EQ(service.cachedFile(mutedKey), *mutedAnswer);
    // Later requests with those edits are served from the cache.
    EXPECT_EQ(fileOf(request(service, library.entry())), *mutedAnswer);
    EXPECT_EQ(exporter.callCount(), 2);

    // The movie renders again for edits it has not seen.
    body["audioMuted"] = false;
    body["trim"] = {{"startOffset", 0.5}, {"endOffset", 0}};
    library.describe(body);
    const QString retrimmed = fileOf(request(service, library.entry()));
    EXPECT_NE(retrimmed, trimmedAnswers[0]);
    EXPECT_EQ(exporter.callCount(), 3);
}

// A drop made while the render its drag started still runs gets the rendered file: the answer
// waits for the render with the event loop running (the app stays responsive and hears the end).
TEST(ExportService, ADropMadeWhileItsRenderRunsWaitsForItAndGetsAHardLinkThatGoes) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    exporter.held = true;
    auto options = serviceOptions(library, exporter);
    options.dragLinkLifetimeMs = 1500;
    RecordingExportService service(options);

    std::unique_ptr<QMimeData> data(service.dragData(library.entry()));
    ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; })) << "the drag starts the render";
    service.prewarm(library.entry()); // the same entry dragged again
    std::unique_ptr<QMimeData> again(service.dragData(library.entry()));
    // The drop asks synchronously while the render runs. The render ends during the wait (released
    // by a timer, which only fires because the event loop keeps running), and the drop gets it.
    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (++ticks == 5) exporter.release();
    });
    heartbeat.start(20);
    const QList<QUrl> urls = data->urls();
    heartbeat.stop();
    EXPECT_GE(ticks, 5) << "the event loop ran while the drop waited";
    EXPECT_EQ(exporter.callCount(), 1) << "one render for the drag, the second drag and the drop";
    ASSERT_EQ(urls.size(), 1);
    const fs::path link = urls[0].toLocalFile().toStdString();
    EXPECT_EQ(link.filename(), "Rec.mp4") << "the entry's suggested name: its stem and the movie's extension";
    EXPECT_EQ(link.parent_path().filename().string().rfind("quillora-drag-", 0), 0u) << link;
    const auto key = *service.cacheKey(library.entry());
    ASSERT_TRUE(service.cachedFile(key));
    struct stat a {}, b {};
    ASSERT_EQ(::stat(link.c_str(), &a), 0);
    ASSERT_EQ(::stat(service.cachedFile(key)->toLocal8Bit().constData(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "a hard link, not a copy";
    // Asked again, the drop gets the same link.
    EXPECT_EQ(data->urls(), urls);
    EXPECT_TRUE(waitFor([&] { return !fs::exists(link.parent_path()); }, 30)) << "the drag folder goes after its lifetime";
    EXPECT_TRUE(fs::exists(service.cachedFile(key)->toStdString()));

    // A capture that is not a recording carries its own file and renders nothing.
    std::unique_ptr<QMimeData> still(service.dragData(entryAt(library.images / "Still.png")));
    ASSERT_EQ(still->urls().size(), 1);
    EXPECT_EQ(still->urls()[0].toLocalFile().toStdString(), (library.images / "Still.png").string());
    EXPECT_EQ(exporter.callCount(), 1);
}

// The wait is bounded by the drop target's patience: a render that outlasts it answers nothing
// then, and the same drag answers with the file once the render is done.
TEST(ExportService, ADropWhoseRenderOutlastsTheWaitGetsNothingThenTheFileWhenAskedAgain) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    exporter.held = true;
    auto options = serviceOptions(library, exporter);
    options.dropWaitMs = 300;
    RecordingExportService service(options);

    std::unique_ptr<QMimeData> data(service.dragData(library.entry()));
    ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; }));
    bool ticked = false;
    QTimer::singleShot(10, [&] { ticked = true; });
    EXPECT_TRUE(data->urls().isEmpty());
    EXPECT_TRUE(ticked) << "the event loop ran during the wait";
    exporter.release();
    ASSERT_TRUE(waitFor([&] { return service.cacheKey(library.entry()) && service.cachedFile(*service.cacheKey(library.entry())); }));
    const QList<QUrl> urls = data->urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(fs::path(urls[0].toLocalFile().toStdString()).filename(), "Rec.mp4");
    EXPECT_EQ(exporter.callCount(), 1);
}

// The service going while a drop waits ends the wait with nothing, and nothing is touched after.
TEST(ExportService, AServiceThatGoesWhileADropWaitsEndsTheWait) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    exporter.held = true;
    auto service = std::make_unique<RecordingExportService>(serviceOptions(library, exporter));
    std::unique_ptr<QMimeData> data(service->dragData(library.entry()));
    ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; }));
    // Its renders see the stop as it goes, and it goes from inside the drop's wait.
    QTimer::singleShot(50, [&] { service.reset(); });
    EXPECT_TRUE(data->urls().isEmpty());
    EXPECT_FALSE(service);
}

TEST(ExportService, AFailedRenderIsTheRenderErrorInWordsForPeople) {
    app();
    struct Case {
        int error;
        std::string text;
    } cases[] = {{EIO, "The recording could not be prepared. Your edits are saved. Please try again."},
                 {ENOSPC, quillora::common::diskFullSentence}};
    for (const auto& c : cases) {
        Library library;
        library.describe(descriptorBody());
        FakeExporter exporter;
        exporter.failWithErrno = c.error;
        auto options = serviceOptions(library, exporter);
        options.failureWording = [](std::exception_ptr e) -> std::string {
            try {
                std::rethrow_exception(e);
            } catch (const std::system_error& s) {
                if (s.code().value() == ENOSPC) return quillora::common::diskFullSentence;
            }
            return quillora::common::tryAgainSentence;
        };
        RecordingExportService service(options);
        const auto result = request(service, library.entry());
        ASSERT_TRUE(std::holds_alternative<ServiceError>(result));
        EXPECT_EQ(std::get<ServiceError>(result).kind, ServiceError::Case::render);
        EXPECT_EQ(std::get<ServiceError>(result).message().toStdString(), c.text);
        // Not cached: the next request renders again.
        request(service, library.entry());
        EXPECT_EQ(exporter.callCount(), 2);
    }
}

TEST(ExportService, ALaunchRemovesThePreviousRunsCopiesAndDragFoldersOnly) {
    qt::TempHome home;
    const fs::path work = home.path() / "tmp";
    fs::create_directories(work / "quillora-exports");
    std::ofstream(work / "quillora-exports" / "old.mp4") << "x";
    fs::create_directories(work / "quillora-drag-1234");
    fs::create_directories(work / "quillora-hybrid-5678");
    RecordingExportService::removePreviousRunFiles(work);
    EXPECT_FALSE(fs::exists(work / "quillora-exports"));
    EXPECT_FALSE(fs::exists(work / "quillora-drag-1234"));
    EXPECT_TRUE(fs::exists(work / "quillora-hybrid-5678"));
}

TEST(ExportService, StopsItsRendersWhenItGoes) {
    app();
    Library library;
    library.describe(descriptorBody());
    FakeExporter exporter;
    exporter.held = true;
    bool answered = false;
    {
        RecordingExportService service(serviceOptions(library, exporter));
        service.exportedFile(library.entry(), [&](auto) { answered = true; });
        ASSERT_TRUE(waitFor([&] { return exporter.callCount() == 1; }));
    } // the held render sees the stop, and its thread is joined
    QCoreApplication::processEvents();
    EXPECT_FALSE(answered);
}

// ------------------------------------------------------------------ a portrait recording's turn

namespace {
struct TurnCase {
    const char* name;
    bool backdrop; // false: a trim alone (cut from the source); true: every frame drawn again
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }
class TurnedRecordingRender : public ::testing::TestWithParam<TurnCase> {};
} // namespace

TEST_P(TurnedRecordingRender, KeepsTheDisplayTurnOfItsSource) {
    app();
    Library library(generatedPortraitMovie());
    auto body = descriptorBody(6, 0.5);
    if (GetParam().backdrop) body["backdrop"] = quillora::recordingcore::VideoBackdrop{};
    library.describe(body);
    RecordingExportService::Options o;
    o.workFolder = library.work;
    RecordingExportService service(o);
    std::optional<RecordingExportService::Result> result;
    service.exportedFile(library.entry(), [&](RecordingExportService::Result r) { result = std::move(r); });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 300));
    const QString file = fileOf(*result);
    ASSERT_NE(file.toStdString(), library.movie.string());
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    const auto rotation = qt::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream_side_data=rotation", "-of", "csv=p=0", file.toStdString()},
                                         60s);
    EXPECT_EQ(QString::fromStdString(rotation.output).trimmed(), "90") << "shown turned like the source";
    EXPECT_NEAR(probedDuration(file.toStdString()), 5.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Renders, TurnedRecordingRender,
                         ::testing::Values(TurnCase{"trimmed", false}, TurnCase{"withBackdrop", true}),
                         [](const auto& info) { return std::string(info.param.name); });
