#include "quillora/editor/SaveThread.h"

namespace quillora::editor {

void SaveThread::start(QObject* owner, std::weak_ptr<bool> alive, std::function<void()> work,
                       std::function<void()> landed) {
    threads_.start(name_, [owner, alive = std::move(alive), work = std::move(work), landed = std::move(landed)] {
        work();
        // A landing that arrives after the owner began to go is dropped with its queue.
        QMetaObject::invokeMethod(
            owner, [alive, landed] {
                if (!alive.expired()) landed();
            },
            Qt::QueuedConnection);
    });
}

} // namespace quillora::editor
