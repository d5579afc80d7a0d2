#pragma once
// The thread a window's save renders and writes on. The window that owns it joins it when it goes
// (at quit too, so the save in hand is finished), and the landing comes back to the GUI thread.
#include "quillora/platform/OwnedThreads.h"

#include <QObject>
#include <functional>
#include <memory>
#include <string>

namespace quillora::editor {

class SaveThread {
public:
    explicit SaveThread(std::string name) : name_(std::move(name)) {}
    ~SaveThread() { join(); }
    SaveThread(const SaveThread&) = delete;
    SaveThread& operator=(const SaveThread&) = delete;

    // Runs `work` (which must not throw) on a new thread, then `landed` on `owner`'s thread unless
    // `alive` expired meanwhile. The owner joins before it goes, so it is there to be posted to.
    void start(QObject* owner, std::weak_ptr<bool> alive, std::function<void()> work, std::function<void()> landed);
    // Waits for the save in hand (the owner's going and the quit).
    void join() { threads_.stopAndJoin(); }

private:
    std::string name_;
    platform::OwnedThreads threads_;
};

} // namespace quillora::editor
