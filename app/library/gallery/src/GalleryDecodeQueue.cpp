#include "GalleryDecodeQueue.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace quillora::library::gallerydecode {

namespace {
// Decoding a capture is memory-bound past a few threads, and the rest of the desktop needs its cores.
constexpr int mostThreads = 4;
} // namespace

DecodeQueue& DecodeQueue::shared() {
    static QPointer<DecodeQueue> queue;
    if (!queue) queue = new DecodeQueue; // owned by the application object
    return *queue;
}

DecodeQueue::DecodeQueue() : QObject(QCoreApplication::instance()) {
    pool_.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, mostThreads));
    pool_.setObjectName(QStringLiteral("gallery decoding"));
}

DecodeQueue::~DecodeQueue() {
    pending_.clear();
    pool_.clear();
    pool_.waitForDone();
}

void DecodeQueue::start(std::function<void()> work) {
    pending_.push_back(std::move(work));
    if (releaseScheduled_) return;
    releaseScheduled_ = true;
    QTimer::singleShot(0, this, [this] { release(); });
}

void DecodeQueue::release() {
    releaseScheduled_ = false;
    std::vector<std::function<void()>> batch;
    batch.swap(pending_);
    for (auto& work : batch) pool_.start(std::move(work));
}

} // namespace quillora::library::gallerydecode
