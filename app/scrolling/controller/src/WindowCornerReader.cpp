#include "quillora/scrolling/controller/WindowCornerReader.h"

namespace quillora::scrolling::controller {

WindowCornerReader::WindowCornerReader(Measure measure, Post post, std::shared_ptr<platform::OwnedThreads> threads)
    : measure_(std::move(measure)), post_(std::move(post)),
      threads_(threads ? std::move(threads) : std::make_shared<platform::OwnedThreads>()) {
    state_->owner = this;
}

WindowCornerReader::~WindowCornerReader() {
    if (cancelled_) *cancelled_ = true;
    state_->owner = nullptr;
}

void WindowCornerReader::read(std::vector<std::uint32_t> windows) {
    if (cancelled_) *cancelled_ = true;
    cancelled_.reset();
    if (!measure_ || !post_ || windows.empty()) return;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = cancelled;
    std::weak_ptr<State> weak = state_;
    threads_->start("scroll-corners", [cancelled, windows = std::move(windows), measure = measure_, post = post_, weak](std::stop_token stop) {
        for (const std::uint32_t window : windows) {
            if (*cancelled || stop.stop_requested()) return;
            std::optional<double> radius;
            try {
                radius = measure(window);
            } catch (const std::exception&) {
            }
            if (!radius) continue;
            post([weak, cancelled, window, r = *radius] {
                auto state = weak.lock();
                if (!state || *cancelled) return; // the reader is gone, or this read was cancelled
                state->radii[window] = r;
                if (state->owner && state->owner->onRead) {
                    // A copy: the callback may end the capture, which lets the reader's owner go.
                    const auto onRead = state->owner->onRead;
                    onRead();
                }
            });
        }
    });
}

void WindowCornerReader::cancel() {
    if (cancelled_) *cancelled_ = true;
    cancelled_.reset();
    onRead = nullptr;
}

std::optional<double> WindowCornerReader::radius(std::uint32_t window) const {
    const auto it = state_->radii.find(window);
    if (it == state_->radii.end()) return std::nullopt;
    return it->second;
}

} // namespace quillora::scrolling::controller
