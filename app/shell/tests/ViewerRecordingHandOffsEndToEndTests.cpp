// A recording trimmed in the running app's viewer and handed on with the viewer's own controls -
// the toolbar's Copy and Download, Ctrl+S - as a person does: the card the app shows for each, what
// the clipboard then holds, the movie written (its length is the trim's), and each action's failure
// with its card, the recording left as it was.
#include "RunningAppFixture.h"

#include <QUrl>

using namespace keystest;

namespace {

constexpr double movieSeconds = 6;

std::string probeDuration(const fs::path& movie) {
    return qt::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie.string()}, 60s)
        .output;
}

} // namespace

class ViewerRecordingHandOffs : public RunningApp {
protected:
    fs::path recordings, folder, descriptor, downloads;

    // The library holds one recording, "Rec": a 6 s movie (one colour, with sound) in its recording
    // folder, linked from the library beside its poster and its descriptor, without a trim.
    void putARecordingInTheLibrary() {
        recordings = home->path() / ".quillora" / "recordings";
        folder = recordings / "Rec";
        descriptor = images / "Rec.recording.json";
        downloads = home->path() / "Downloads";
        fs::create_directories(images);
        fs::create_directories(folder);
        const auto made = qt::runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "color=c=0x3050a0:s=640x360:r=30:d=" + std::to_string(int(movieSeconds)), "-f",
                                          "lavfi", "-i", "sine=f=440:d=" + std::to_string(int(movieSeconds)), "-c:v", "libx264",
                                          "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                          (folder / "video.mp4").string()},
                                         120s);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        fs::create_symlink(folder / "video.mp4", images / "Rec.mov");
        QImage poster(320, 180, QImage::Format_RGB32);
        poster.fill(QColor(0x30, 0x50, 0xa0));
        ASSERT_TRUE(poster.save(QString::fromStdString((images / "Rec.png").string())));
        const nlohmann::json body = {{"schema", 1},
                                     {"id", "Rec"},
                                     {"startedAt", "2026-12-12T21:30:00Z"},
                                     {"duration", movieSeconds},
                                     {"title", nullptr},
                                     {"titleSource", "none"},
                                     {"summary", nullptr},
                                     {"summarySource", "none"},
                                     {"assets", {{"video", "video.mp4"}, {"thumbs", "thumbs"}, {"manifest", "manifest.json"}}},
                                     {"chapters", nlohmann::json::array()},
                                     {"timeline", nlohmann::json::array()},
                                     {"annotations", nlohmann::json::array()},
                                     {"pausePeriods", nlohmann::json::array()},
                                     {"trim", nullptr}};
        platform::writeFileAtomically(descriptor, body.dump(2));
        platform::writeFileAtomically(folder / "manifest.json", body.dump(2));
    }

    // The latest capture's shortcut opens the recording in the viewer; its window, active, once
    // the toolbar's Copy shows.
    std::string openTheRecording() {
        const auto before = appWindows();
        key("shift+super+a");
        std::string viewer;
        qt::waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (!before.count(id) && frameOf(id).width() > 400) viewer = id;
                return !viewer.empty();
            },
            60s, 100ms);
        if (viewer.empty()) return {};
        xdotool({"windowactivate", "--sync", viewer});
        if (!qt::waitUntil([&] { return accessible("Copy", ATSPI_ROLE_PUSH_BUTTON).has_value(); }, 60s, 200ms)) return {};
        return viewer;
    }

    QImage screen() {
        const fs::path file = home->path() / "screen.png";
        fs::remove(file);
        qt::runProcess({"import", "-window", "root", "-depth", "8", "PNG24:" + file.string()}, 60s, env);
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    }
    // The trim frame's yellow outline on the screen (its long top and bottom edges), if it shows.
    std::optional<QRect> trimFrame() {
        const QImage shot = screen();
        int left = shot.width(), right = -1, top = shot.height(), bottom = -1;
        for (int y = 0; y < shot.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
            int count = 0, first = -1, last = -1;
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb c = row[x];
                if (std::abs(qRed(c) - 255) <= 30 && std::abs(qGreen(c) - 199) <= 30 && std::abs(qBlue(c) - 46) <= 40) {
                    ++count;
                    if (first < 0) first = x;
                    last = x;
                }
            }
            if (count < 150) continue;
            left = std::min(left, first), right = std::max(right, last);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
        if (right < 0 || bottom - top < 10) return std::nullopt;
        return QRect(QPoint(left, top), QPoint(right, bottom));
    }
    // Trims the recording as a person does: Ctrl+T, the end grip dragged a third of the way in,
    // Ctrl+Return. Answers the trim's kept length in seconds as the descriptor now has it.
    std::optional<double> trimTheRecording(const std::string& viewer) {
        xdotool({"windowactivate", "--sync", viewer});
        key("ctrl+t");
        std::optional<QRect> frame;
        if (!qt::waitUntil([&] { return (frame = trimFrame()).has_value(); }, 60s, 200ms)) {
            ADD_FAILURE() << "no trim frame showed";
            return std::nullopt;
        }
        const QPoint grip(frame->right() - 5, frame->center().y());
        drag(grip, grip - QPoint(frame->width() / 3, 0));
        key("ctrl+Return");
        std::optional<double> kept;
        qt::waitUntil(
            [&] {
                try {
                    const auto trim = nlohmann::json::parse(readText(descriptor)).at("trim");
                    if (trim.is_object())
                        kept = movieSeconds - trim.at("startOffset").get<double>() - trim.at("endOffset").get<double>();
                } catch (...) {
                }
                return kept.has_value();
            },
            30s, 100ms);
        if (!kept) ADD_FAILURE() << "the trim was not written: " << readText(descriptor);
        return kept;
    }

    // The app's card window (the toast at the screen's lower right), once it shows; the pointer is
    // then put on it so it stays until read (a card under the pointer waits for it to leave).
    std::optional<QRect> holdTheCard(const std::string& viewer) {
        std::optional<QRect> card;
        qt::waitUntil(
            [&] {
                for (const auto& id : appWindows()) {
                    const QRect f = frameOf(id);
                    if (id != viewer && f.left() > 512 && f.top() > 384) card = f;
                }
                return card.has_value();
            },
            30s, 50ms);
        if (!card) return std::nullopt;
        moveTo(card->center());
        moveTo(card->center() + QPoint(3, 2)); // a move over it, not a card shown under a still pointer
        return card;
    }
    // Presses a toolbar button of the viewer with the pointer.
    void press(const std::string& viewer, const std::string& button) {
        xdotool({"windowactivate", "--sync", viewer});
        std::optional<QPoint> at;
        ASSERT_TRUE(qt::waitUntil([&] { return (at = accessibleCentre(button, ATSPI_ROLE_PUSH_BUTTON)).has_value(); }, 60s, 200ms))
            << button;
        clickAt(*at);
    }
    // The card with this accessible name (title, then subtitle) shows; its hover hint.
    std::optional<std::string> cardSays(const std::string& name) {
        std::optional<Found> card;
        if (!qt::waitUntil([&] { return (card = accessible(name)).has_value(); }, 240s, 200ms)) return std::nullopt;
        return card->description;
    }
    std::string clipboardFileURL() {
        const std::string uris = qt::runProcess({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}, 20s, env).output;
        return uris.rfind("file://", 0) == 0 ? uris.substr(0, uris.find_first_of("\r\n")) : std::string();
    }
    // Renders fail from here on: the folder they are written to cannot be made (a file holds its name).
    void blockRenders() {
        const fs::path exports = home->path() / ".cache" / "quillora" / "tmp" / "quillora-exports";
        fs::remove_all(exports);
        fs::create_directories(exports.parent_path());
        platform::writeFileAtomically(exports, "in the way");
    }
};

// Copy, Download and Ctrl+S of a trimmed recording each render the trim and say so with the
// card of their own: Copy and Save put the rendered movie on the clipboard ("Copied", its hover
// hint "Click to watch"); Download writes it to the Downloads folder ("Downloaded" / "Click to
// reveal in file manager", no hover hint); Save closes the viewer.
TEST_F(ViewerRecordingHandOffs, CopyDownloadAndSaveOfATrimmedRecordingRenderTheTrimAndSaySo) {
    ASSERT_NO_FATAL_FAILURE(putARecordingInTheLibrary());
    fs::create_directories(downloads);
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string viewer = openTheRecording();
    ASSERT_FALSE(viewer.empty()) << readText(log);
    const auto kept = trimTheRecording(viewer);
    ASSERT_TRUE(kept);
    ASSERT_GT(*kept, 2.5);
    ASSERT_LT(*kept, movieSeconds - 0.5);
    const auto expectTheTrim = [&](const fs::path& movie, const char* what) {
        EXPECT_NEAR(std::atof(probeDuration(movie).c_str()), *kept, 0.15) << what << " " << movie;
    };

    // Copy: the rendered movie on the clipboard as a file.
    clearClipboard();
    ASSERT_NO_FATAL_FAILURE(press(viewer, "Copy"));
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    EXPECT_EQ(cardSays("Copied"), "Click to watch") << readText(log);
    std::string copied;
    ASSERT_TRUE(qt::waitUntil([&] { return !(copied = clipboardFileURL()).empty(); }, 60s, 200ms)) << clipboardTargets();
    const fs::path copiedFile = QUrl(QString::fromStdString(copied)).toLocalFile().toStdString();
    EXPECT_EQ(copiedFile.filename(), "Rec.mp4");
    expectTheTrim(copiedFile, "copied");

    // Download: the rendered movie in the Downloads folder.
    ASSERT_NO_FATAL_FAILURE(press(viewer, "Download"));
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    EXPECT_EQ(cardSays("Downloaded. Click to reveal in file manager"), "") << readText(log);
    ASSERT_TRUE(qt::waitUntil([&] { return fs::exists(downloads / "Rec.mp4"); }, 60s, 100ms));
    expectTheTrim(downloads / "Rec.mp4", "downloaded");

    // Ctrl+S: the viewer goes, the recording is copied and the card says so.
    clearClipboard();
    ASSERT_TRUE(qt::waitUntil([&] { return clipboardFileURL().empty(); }, 20s, 100ms));
    xdotool({"windowactivate", "--sync", viewer});
    key("ctrl+s");
    ASSERT_TRUE(qt::waitUntil([&] { return !appWindows().count(viewer); }, 30s, 100ms)) << "the viewer stayed open";
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    EXPECT_EQ(cardSays("Copied"), "Click to watch") << readText(log);
    std::string saved;
    ASSERT_TRUE(qt::waitUntil([&] { return !(saved = clipboardFileURL()).empty(); }, 60s, 200ms)) << clipboardTargets();
    expectTheTrim(QUrl(QString::fromStdString(saved)).toLocalFile().toStdString(), "saved");
}

// Each action's failure has its card and loses nothing: Download without a Downloads folder
// ("Download failed" / "Couldn't find your Downloads folder.") writes nothing; Copy and Save whose
// render fails ("Copy failed", "Save failed" with the reason) put nothing on the clipboard; the
// recording keeps its movie and its trim.
TEST_F(ViewerRecordingHandOffs, EachActionsFailureHasItsCardAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(putARecordingInTheLibrary());
    platform::writeFileAtomically(downloads, "a file where the Downloads folder would be");
    ASSERT_NO_FATAL_FAILURE(launch());
    const std::string viewer = openTheRecording();
    ASSERT_FALSE(viewer.empty()) << readText(log);
    ASSERT_TRUE(trimTheRecording(viewer));
    const std::string trimmed = readText(descriptor);
    const auto movieSize = fs::file_size(folder / "video.mp4");
    blockRenders();

    ASSERT_NO_FATAL_FAILURE(press(viewer, "Download"));
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    EXPECT_TRUE(cardSays("Download failed. Couldn't find your Downloads folder.")) << readText(log);
    EXPECT_TRUE(fs::is_regular_file(downloads)) << "nothing was written in its place";

    clearClipboard();
    ASSERT_NO_FATAL_FAILURE(press(viewer, "Copy"));
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    ASSERT_TRUE(waitForLog("Render failed for")) << readText(log);
    const std::string reason = "The recording could not be prepared. Your edits are saved. Please try again.";
    EXPECT_TRUE(cardSays("Copy failed. " + reason)) << readText(log);
    EXPECT_EQ(clipboardFileURL(), "");

    xdotool({"windowactivate", "--sync", viewer});
    key("ctrl+s");
    ASSERT_TRUE(qt::waitUntil([&] { return !appWindows().count(viewer); }, 30s, 100ms)) << "the viewer stayed open";
    ASSERT_TRUE(holdTheCard(viewer)) << "no card";
    EXPECT_TRUE(cardSays("Save failed. " + reason)) << readText(log);
    EXPECT_EQ(clipboardFileURL(), "");

    EXPECT_EQ(readText(descriptor), trimmed) << "the trim is kept";
    EXPECT_EQ(fs::file_size(folder / "video.mp4"), movieSize);
    EXPECT_TRUE(qt::processRunning(app));
}
