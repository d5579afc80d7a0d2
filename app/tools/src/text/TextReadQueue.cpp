#include "quillora/tools/TextReading.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

namespace quillora::tools::text {

const platform::Logger& highlightLogger() {
    static const platform::Logger logger("com.quillora.mac", "Highlight");
    return logger;
}

// --- TextRead ---------------------------------------------------------------------------------------

void TextRead::cancel() {
    std::vector<std::shared_ptr<ocr::RecognitionRequest>> running;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        work_.reset();
        running = running_;
    }
    // Never hold both locks: the queue's lock is taken only after the unit's is released.
    for (const auto& request : running) request->cancel();
    if (auto queue = queue_.lock()) queue->remove(this);
}

bool TextRead::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

std::optional<TextRead::Work> TextRead::takeWork() {
    std::lock_guard guard(lock_);
    std::optional<Work> work;
    if (!cancelled_) work = std::move(work_);
    work_.reset();
    return work;
}

bool TextRead::perform(const std::function<void(ocr::RecognitionRequest&)>& run) {
    auto request = std::make_shared<ocr::RecognitionRequest>();
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return false;
        running_.push_back(request);
    }
    run(*request);
    std::lock_guard guard(lock_);
    running_.erase(std::find(running_.begin(), running_.end(), request));
    return !cancelled_ && !request->isCancelled();
}

// --- TextReadQueue ------------------------------------------------------------------------------------

std::shared_ptr<TextReadQueue> TextReadQueue::make() {
    std::shared_ptr<TextReadQueue> queue(new TextReadQueue());
    queue->worker_ = std::thread([raw = queue.get()] { raw->drain(); });
    return queue;
}

const std::shared_ptr<TextReadQueue>& TextReadQueue::shared() {
    // Kept for the life of the process; its worker is ended at exit (below).
    static const auto* queue = [] {
        auto* q = new std::shared_ptr<TextReadQueue>(make());
        (*q)->stopAtExit_ = true; // set before any read can be queued
        return q;
    }();
    return *queue;
}

void TextReadQueue::stopSharedAtExit() { shared()->stop(); }

TextReadQueue::~TextReadQueue() { stop(); }

void TextReadQueue::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (auto& read : waiting_) {
            std::lock_guard readGuard(read->lock_);
            read->work_.reset();
        }
        waiting_.clear();
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
}

std::shared_ptr<TextRead> TextReadQueue::enqueue(TextRead::Work work) {
    auto read = std::make_shared<TextRead>(std::move(work), weak_from_this());
    {
        std::lock_guard guard(lock_);
        waiting_.push_back(read);
    }
    wake_.notify_one();
    return read;
}

size_t TextReadQueue::waitingCount() const {
    std::lock_guard guard(lock_);
    return waiting_.size();
}

void TextReadQueue::remove(const TextRead* read) {
    std::lock_guard guard(lock_);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const std::shared_ptr<TextRead>& r) { return r.get() == read; }),
                   waiting_.end());
}

void TextReadQueue::drain() {
    pthread_setname_np(pthread_self(), "text-read");
    for (;;) {
        std::shared_ptr<TextRead> read;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            read = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // The queue's lock is released before the unit's is taken.
        if (auto work = read->takeWork()) (*work)(*read);
        // The recognition library keeps static objects of its own, made during the first read.
        // Exit destroys them in the reverse order of their making, so a stop registered now runs
        // before they go: a read still running at exit is waited for instead of meeting them
        // destroyed (a corrupted heap as the program ended).
        if (stopAtExit_) {
            static std::once_flag registered;
            std::call_once(registered, [] { std::atexit(&TextReadQueue::stopSharedAtExit); });
        }
    }
}

} // namespace quillora::tools::text
