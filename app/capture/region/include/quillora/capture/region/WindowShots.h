#pragma once
// A single window as the system draws it.
//
// WindowShots takes the window's own pictures through the picker helper (quillora-picker window
// <id> [--no-shadow] <file>, the system screenshot tool of this system): once as the window
// manager shows it and once without shadow, each written into a fresh private folder made for
// that one capture and removed when it ends. It also finds the title-bar buttons a program draws
// itself (over the accessibility bus). The scrolling capture hands the shots to WindowFrame.rebuild.
//
// WindowCornerReader measures the corner radius of each listed window from a picture of that
// window alone, so that the picker can draw its highlights with the window's own rounded corners.
#include "quillora/capture/region/Geometry.h"
#include "quillora/capture/region/ScrollTarget.h"
#include "quillora/capture/region/ToolProcess.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/atspi/Accessibility.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::capture::region {

struct WindowShots {
    // The window as the window manager shows it (with its shadow where it has one), straight
    // RGBA as the PNG codec reads it.
    platform::RgbaImage shadowed;
    // The same window without shadow; its size is the window's size in pixels.
    platform::RgbaImage shape;
    // Pixels of `shape` (origin top-left): the union of the close, minimise and maximise buttons
    // grown by 8 points on every side; none when the buttons cannot be found.
    std::optional<GRect> buttons;

    static constexpr double shotTimeLimit = 8;  // seconds, one run of the tool
    static constexpr double buttonMargin = 8;   // points
    static constexpr const char* noShadowArgument = "--no-shadow";

    // What a capture uses from outside; tests replace any of it.
    struct Tools {
        std::filesystem::path program;  // quillora-picker
        // Runs the tool to its end or the limit (default: runToolProcess).
        std::function<ToolRunOutcome(const std::filesystem::path&, const std::vector<std::string>&, double)> run;
        // The union of the title-bar buttons in screen points (default: over the accessibility bus).
        std::function<std::optional<GRect>(std::int32_t pid, GRect frame)> buttonsFrame;
        // A fresh private folder for one capture's shots (default: makeUniquePrivateFolder).
        std::function<std::filesystem::path()> makeFolder;
    };

    // Two shots of one window and its buttons; none when a shot fails or no folder can be made.
    // Synchronous and slow (two runs of the tool of up to 8 s each): never on the GUI thread.
    static std::optional<WindowShots> capture(std::uint32_t window, std::int32_t pid, GRect frame, const Tools& tools);
    // One shot into `folder` under a fresh name; none unless the tool ends normally with status 0
    // and the file decodes. The file stays until its folder is removed.
    static std::optional<platform::RgbaImage> shoot(const std::filesystem::path& folder, std::uint32_t window,
                                                    const std::vector<std::string>& extra, const Tools& tools);
    // The tool's arguments for one shot.
    static std::vector<std::string> arguments(std::uint32_t window, const std::vector<std::string>& extra,
                                              const std::filesystem::path& file);
    // `buttons` from a buttons union in screen points, the window's frame and the shape's width.
    static std::optional<GRect> buttonsInShape(std::optional<GRect> union_, GRect frame, int shapeWidth);
    // The accessibility window of `pid` matching `frame` (less than 2 points off in x, y and
    // width; the first in the list), and the union of its title-bar buttons.
    static platform::atspi::ElementRef findAXWindow(std::int32_t pid, GRect frame);
    static std::optional<GRect> buttonsFrame(std::int32_t pid, GRect frame);
    // A random version-4 UUID string ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case).
    static std::string freshName();
    // Deletes a shots folder; errors are ignored.
    static void removeFolder(const std::filesystem::path& folder);
};

// A picture of one window alone and its scale (pixels per point).
struct WindowPicture {
    platform::RgbaImage image;
    double scale = 1;
};

// Corner radii of on-screen windows, measured in the background; confined to the GUI thread
// otherwise. Radii are only ever added.
class WindowCornerReader {
public:
    // Takes the picture of one window; runs on the reader's worker thread.
    using Capture = std::function<std::optional<WindowPicture>(const TargetWindow&)>;
    // Runs a function on the GUI thread.
    using Post = std::function<void(std::function<void()>)>;

    // Reads run on `threads` (the app passes the owner that joins its background work on the way
    // out); without one the reader keeps its own, and its end waits for a read to stop.
    WindowCornerReader(Capture capture, Post post, std::shared_ptr<platform::OwnedThreads> threads = nullptr);
    ~WindowCornerReader();
    WindowCornerReader(const WindowCornerReader&) = delete;
    WindowCornerReader& operator=(const WindowCornerReader&) = delete;

    // Cancels a running read and measures `windows` in order on a worker thread; each radius is
    // stored on the GUI thread, then onRead runs. A read stops before its next window when it is
    // cancelled or its owner stops.
    void read(std::vector<TargetWindow> windows);
    // Cancels the running read (it stops before its next window) and drops onRead.
    void cancel();
    bool reading() const;

    std::optional<double> radius(std::uint32_t window) const;
    const std::map<std::uint32_t, double>& radii() const { return state_->radii; }

    std::function<void()> onRead;

    // The picker helper's window shot without shadow, in a private folder of its own (scale 1:
    // X11 frames are in pixels).
    static Capture pickerCapture(std::filesystem::path program);

private:
    struct State {
        std::map<std::uint32_t, double> radii;
        WindowCornerReader* owner = nullptr;
    };
    struct Task {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> finished{false};
    };
    Capture capture_;
    Post post_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Task> task_;
    std::shared_ptr<platform::OwnedThreads> threads_;
};

} // namespace quillora::capture::region
