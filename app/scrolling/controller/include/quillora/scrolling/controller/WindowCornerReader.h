#pragma once
// The corner radii of on-screen windows, measured in the background while the picker is up, so
// that a whole window's stage rings it with the window's own rounded corners. Each window is
// measured from the alpha of its top row, as the recording's target ring measures it. Radii are
// kept on the owner's thread and only ever added; a read stops before its next window once it is
// cancelled, read again or let go.
#include "quillora/platform/OwnedThreads.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillora::scrolling::controller {

class WindowCornerReader {
public:
    // Measures one window's corner radius in points; none when it cannot tell. Runs on a thread
    // of `threads`, never on the owner's.
    using Measure = std::function<std::optional<double>(std::uint32_t window)>;
    // Runs a step on the owner's thread.
    using Post = std::function<void(std::function<void()>)>;

    WindowCornerReader(Measure measure, Post post, std::shared_ptr<platform::OwnedThreads> threads);
    ~WindowCornerReader();
    WindowCornerReader(const WindowCornerReader&) = delete;
    WindowCornerReader& operator=(const WindowCornerReader&) = delete;

    // Cancels a running read and measures `windows` in order; each radius is stored on the owner's
    // thread, then onRead runs.
    void read(std::vector<std::uint32_t> windows);
    // Cancels the running read and drops onRead.
    void cancel();

    std::optional<double> radius(std::uint32_t window) const;

    std::function<void()> onRead;

private:
    struct State {
        std::map<std::uint32_t, double> radii;
        WindowCornerReader* owner = nullptr;
    };
    Measure measure_;
    Post post_;
    std::shared_ptr<platform::OwnedThreads> threads_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

} // namespace quillora::scrolling::controller
