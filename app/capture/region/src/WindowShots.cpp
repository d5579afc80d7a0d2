/*
 * Takes pictures of a desktop window by running a helper program that writes PNG files into a
 * private folder, and reads window corner radii from such pictures on a background thread. A
 * capture makes its folder, takes one shot with the shadow and one without, and then adds the
 * button area if it can be found. The corner reader goes through its windows on a worker thread
 * and hands each radius over through the post function. Posted work holds only a weak reference to
 * the shared state, so it may arrive after the reader is gone.
 */
#include "quillora/capture/region/WindowShots.h"

#include "quillora/capture/region/WindowGeometry.h"
#include "quillora/platform/Paths.h"
#include "quillora/platform/PngCodec.h"

#include <cstdio>
#include <random>
#include <system_error>
#include <thread>

namespace quillora::capture::region {

namespace fs = std::filesystem;

namespace {
// Window shots are at most 16 384 pixels on a side.
constexpr size_t largestShot = size_t(16384) * 16384;

platform::atspi::Rect toAtspi(GRect r) { return {r.x, r.y, r.width, r.height}; }

// Removes a capture's folder however the capture ends.
struct FolderGuard {
    fs::path folder;
    ~FolderGuard() { WindowShots::removeFolder(folder); }
};
} // namespace

// Builds a random version 4 UUID as text, so that shots sharing a folder never need a counter or a
// check for existing files.
std::string WindowShots::freshName() {
    // One generator per thread needs no lock, and the random device is read only when a thread
    // asks for its first name.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uint8_t bytes[16];
    // Two 64-bit draws fill the 16 bytes, each draw laid down lowest byte first.
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t v = generator();
        for (int k = 0; k < 8; ++k) bytes[i + k] = std::uint8_t(v >> (8 * k));
    }
    // The UUID format fixes these bits: the high half of byte 6 is 4 and the top two bits of byte
    // 8 are 10. For example, 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
    bytes[6] = std::uint8_t((bytes[6] & 0x0f) | 0x40);
    bytes[8] = std::uint8_t((bytes[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the closing null make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                  bytes[13], bytes[14], bytes[15]);
    return text;
}

void WindowShots::removeFolder(const fs::path& folder) {
    // The path is still empty when making the folder failed, and then there is nothing to remove.
    if (folder.empty()) return;
    // Failures go into the error code instead of being thrown, because this also runs from a
    // destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The file goes last, after any extra options: window 7 without options gives "window", "7" and
// the file's path.
std::vector<std::string> WindowShots::arguments(std::uint32_t window, const std::vector<std::string>& extra, const fs::path& file) {
    std::vector<std::string> args{"window", std::to_string(window)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file.string());
    return args;
}

std::optional<platform::RgbaImage> WindowShots::shoot(const fs::path& folder, std::uint32_t window,
                                                      const std::vector<std::string>& extra, const Tools& tools) {
    const fs::path file = folder / (freshName() + ".png");
    const auto args = arguments(window, extra, file);
    const ToolRunOutcome outcome = tools.run ? tools.run(tools.program, args, shotTimeLimit)
                                             : runToolProcess(tools.program, args, shotTimeLimit);
    // A zero exit status alone is not enough: the file must also decode to a picture that is not
    // empty, within the pixel limit.
    if (!outcome.succeeded()) return std::nullopt;
    try {
        platform::RgbaImage image = platform::decodePngFile(file, largestShot);
        if (image.empty()) return std::nullopt;
        return image;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Turns a button area in screen coordinates into pixels of the shadowless shot. With a frame at x
// 100 and 800 wide and a shot 1600 wide, the scale is 2, so a left edge at 110 lands at 20 before
// the margin, also scaled, widens the area on every side.
std::optional<GRect> WindowShots::buttonsInShape(std::optional<GRect> b, GRect frame, int shapeWidth) {
    if (!b || b->isEmpty()) return std::nullopt;
    const double s = frame.width > 0 ? shapeWidth / frame.width : 1;
    const GRect scaled{(b->minX() - frame.minX()) * s, (b->minY() - frame.minY()) * s, b->width * s, b->height * s};
    return scaled.insetBy(-buttonMargin * s, -buttonMargin * s);
}

platform::atspi::ElementRef WindowShots::findAXWindow(std::int32_t pid, GRect frame) {
    return platform::atspi::findAXWindow(pid, toAtspi(frame));
}

std::optional<GRect> WindowShots::buttonsFrame(std::int32_t pid, GRect frame) {
    const auto b = platform::atspi::buttonsFrame(pid, toAtspi(frame));
    if (!b || b->empty()) return std::nullopt;
    return GRect{b->x, b->y, b->width, b->height};
}

std::optional<WindowShots> WindowShots::capture(std::uint32_t window, std::int32_t pid, GRect frame, const Tools& tools) {
    // A fresh private folder for this capture alone: no other capture or user can see, replace or
    // delete its files.
    FolderGuard guard;
    try {
        guard.folder = tools.makeFolder ? tools.makeFolder() : platform::makeUniquePrivateFolder("window-shots");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (guard.folder.empty()) return std::nullopt;
    auto shadowed = shoot(guard.folder, window, {}, tools);
    if (!shadowed) return std::nullopt;
    auto shape = shoot(guard.folder, window, {noShadowArgument}, tools);
    if (!shape) return std::nullopt;
    // The buttons are optional: if looking them up throws, the area stays unset and both shots are
    // still returned.
    std::optional<GRect> b;
    try {
        b = tools.buttonsFrame ? tools.buttonsFrame(pid, frame) : buttonsFrame(pid, frame);
    } catch (const std::exception&) {
    }
    WindowShots shots{std::move(*shadowed), std::move(*shape), std::nullopt};
    // The width is read from the new object because the local shape has been moved from.
    shots.buttons = buttonsInShape(b, frame, shots.shape.width);
    return shots;
}

// ---- corner radii

WindowCornerReader::WindowCornerReader(Capture capture, Post post, std::shared_ptr<platform::OwnedThreads> threads)
    : capture_(std::move(capture)), post_(std::move(post)),
      threads_(threads ? std::move(threads) : std::make_shared<platform::OwnedThreads>()) {
    state_->owner = this;
}

WindowCornerReader::~WindowCornerReader() {
    if (task_) task_->cancelled = true;
    state_->owner = nullptr;
}

// Replaces any read in progress. The old task is told to stop even when there is no capture or
// post function to start a new one. Radii found earlier are kept.
void WindowCornerReader::read(std::vector<TargetWindow> windows) {
    if (task_) task_->cancelled = true;
    task_.reset();
    if (!capture_ || !post_) return;
    auto task = std::make_shared<Task>();
    task_ = task;
    std::weak_ptr<State> weak = state_;
    // The thread gets copies of all it uses and never touches the reader itself, which may be
    // destroyed meanwhile.
    threads_->start("quillora-corners", [task, windows = std::move(windows), capture = capture_, post = post_, weak](std::stop_token stop) {
        for (const TargetWindow& w : windows) {
            // Checked between windows only, so a capture already running is finished first.
            if (task->cancelled || stop.stop_requested()) break;
            std::optional<WindowPicture> picture;
            try {
                picture = capture(w);
            } catch (const std::exception&) {
            }
            // A window that cannot be captured or measured is skipped, and the rest are still
            // read.
            if (!picture) continue;
            const auto r = WindowCorners::radius(picture->image, picture->scale);
            if (!r) continue;
            post([weak, id = w.id, radius = *r] {
                auto state = weak.lock();
                if (!state) return; // the reader is gone
                state->radii[id] = radius;
                if (state->owner && state->owner->onRead) {
                    // Called through a copy, since the callback may call cancel(), which clears
                    // the member while it would still be running.
                    const auto onRead = state->owner->onRead;
                    onRead();
                }
            });
        }
        task->finished = true;
    });
}

void WindowCornerReader::cancel() {
    if (task_) task_->cancelled = true;
    task_.reset();
    onRead = nullptr;
}

// Turns false once the worker has passed its last window, which can be before the last posted
// radius has been stored.
bool WindowCornerReader::reading() const { return task_ && !task_->finished; }

std::optional<double> WindowCornerReader::radius(std::uint32_t window) const {
    const auto it = state_->radii.find(window);
    if (it == state_->radii.end()) return std::nullopt;
    return it->second;
}

WindowCornerReader::Capture WindowCornerReader::pickerCapture(fs::path program) {
    // Each window gets a folder of its own, removed when the call returns. The shot is taken
    // without the shadow so that the window's corners are the picture's corners.
    return [program = std::move(program)](const TargetWindow& w) -> std::optional<WindowPicture> {
        FolderGuard guard;
        try {
            guard.folder = platform::makeUniquePrivateFolder("window-corners");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        WindowShots::Tools tools;
        tools.program = program;
        auto image = WindowShots::shoot(guard.folder, w.id, {WindowShots::noShadowArgument}, tools);
        if (!image) return std::nullopt;
        return WindowPicture{std::move(*image), 1.0};
    };
}

} // namespace quillora::capture::region
