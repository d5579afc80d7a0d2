#pragma once
// Where the gallery's pictures are decoded: a few worker threads of their own, and never during the
// paint that asked for them. A page of cards asks for its thumbnails while it paints; started at
// once, a dozen decoders would take the cores the first paint still needs (on a busy machine they
// take its turn outright). Work asked for during one pass of the event loop starts when the loop
// comes back, after that paint, and runs on at most a handful of threads, so the cards fill in one
// by one while the panel stays responsive.
#include <QObject>
#include <QThreadPool>
#include <functional>
#include <vector>

namespace quillora::library::gallerydecode {

class DecodeQueue : public QObject {
public:
    // The process's queue, made on first use and ended with the application object: its destructor
    // drops work not yet started and waits for the work running.
    static DecodeQueue& shared();

    // Runs `work` on one of the queue's threads once the event loop runs again.
    void start(std::function<void()> work);

    int threadCount() const { return pool_.maxThreadCount(); }

    ~DecodeQueue() override;

private:
    DecodeQueue();
    void release();

    QThreadPool pool_;
    std::vector<std::function<void()>> pending_;
    bool releaseScheduled_ = false;
};

} // namespace quillora::library::gallerydecode
