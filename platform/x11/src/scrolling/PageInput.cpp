#include "quillora/platform/x11/scrolling/PageInput.h"

#include "quillora/platform/x11/X11Connection.h"

#include <cstdlib>
#include <stdexcept>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace quillora::platform::x11 {

void EventLedger::note(Kind kind, int count) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    prune(now);
    for (int i = 0; i < count; ++i) entries_.push_back({kind, now});
}

void EventLedger::noteKey(std::uint8_t code) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    prune(now);
    entries_.push_back({Kind::key, now, code});
}

bool EventLedger::claim(Kind kind) { return take(kind, 0); }

bool EventLedger::claimKey(std::uint8_t code) { return take(Kind::key, code); }

bool EventLedger::take(Kind kind, std::uint8_t code) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    prune(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->kind == kind && it->code == code) {
            entries_.erase(it);
            return true;
        }
    return false;
}

void EventLedger::prune(std::chrono::steady_clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().at > std::chrono::seconds(1)) entries_.pop_front();
}

namespace {

std::uint32_t keysymOf(const std::string& name) {
    static const std::pair<const char*, std::uint32_t> table[] = {
        {"Down", 0xff54},      {"Up", 0xff52},        {"Home", 0xff50},      {"End", 0xff57},
        {"Page_Down", 0xff56}, {"Page_Up", 0xff55},   {"Control_L", 0xffe3}, {"Shift_L", 0xffe1},
        {"Alt_L", 0xffe9},     {"Return", 0xff0d},    {"Escape", 0xff1b},    {"space", 0x20},
    };
    for (const auto& [n, s] : table)
        if (name == n) return s;
    throw std::invalid_argument("unknown key " + name);
}

} // namespace

PageInput::PageInput(std::string display) : connection_(std::make_unique<X11Connection>(display)) {
    if (!connection_->hasExtension("XTEST")) throw X11Error("XTEST is missing");
}

PageInput::~PageInput() = default;

void PageInput::wheel(int notches) {
    if (notches == 0) return;
    xcb_connection_t* c = connection_->get();
    const std::uint8_t button = notches > 0 ? 5 : 4;
    const int count = notches > 0 ? notches : -notches;
    ledger_->note(notches > 0 ? EventLedger::Kind::wheelDown : EventLedger::Kind::wheelUp, count);
    for (int i = 0; i < count; ++i) {
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_flush(c);
}

void PageInput::key(const std::string& keysym, const std::vector<std::string>& modifiers) {
    xcb_connection_t* c = connection_->get();
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols) return;
    std::vector<xcb_keycode_t> codes;
    auto add = [&](const std::string& name) {
        xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysymOf(name));
        if (found) {
            if (found[0] != XCB_NO_SYMBOL) codes.push_back(found[0]);
            std::free(found);
        }
    };
    for (const auto& m : modifiers) add(m);
    const std::size_t held = codes.size();
    add(keysym);
    xcb_key_symbols_free(symbols);
    // The key comes back through the hold's grab of it, with or without modifiers held (the hold
    // takes every combination): it is noted as ours. The modifier keys are grabbed by no one.
    if (codes.size() == held + 1) ledger_->noteKey(codes.back());
    for (auto code : codes) xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

void PageInput::movePointer(int x, int y) {
    ledger_->note(EventLedger::Kind::motion);
    xcb_test_fake_input(connection_->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->rootWindow(),
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
    xcb_flush(connection_->get());
}

void PageInput::probeMotion() {
    if (auto p = pointer()) movePointer(p->first, p->second);
}

std::optional<std::pair<int, int>> PageInput::pointer() const {
    xcb_connection_t* c = connection_->get();
    auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->rootWindow()), nullptr);
    if (!reply) return std::nullopt;
    std::pair<int, int> p{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
}

} // namespace quillora::platform::x11
