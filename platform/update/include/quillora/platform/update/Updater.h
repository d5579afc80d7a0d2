#pragma once
// One update cycle at a time on the updater's own worker thread: fetch and verify the feed, and in
// a background cycle download, verify and stage the chosen version. Events are reported on the
// worker; the owner hands them to its own thread. The destructor cancels a running cycle and joins
// the worker.
#include "quillora/platform/update/Update.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quillora::platform::http {
class Client;
class Task;
}

namespace quillora::platform::update {

struct Config {
    std::string feedURL;
    std::vector<std::string> trustedKeys; // raw 32-byte Ed25519 keys
    std::string extraCAFile;
    Selection selection;
    // Where this copy is installed; none: updates are found and shown, never downloaded.
    std::optional<Layout> layout;
    // Sent with the feed request only, never with the archive download.
    std::vector<std::pair<std::string, std::string>> feedHeaders;
    double timeoutSeconds = 60;
    std::size_t maxFeedBytes = 1 << 20;
};

enum class CycleKind {
    informationOnly, // find and report, download nothing
    background,      // find, then download and stage what was found
};

class Updater {
public:
    struct Events {
        std::function<void()> willCheck;                // before the feed request
        std::function<void(const Item&)> found;
        std::function<void()> notFound;
        std::function<void(const Item&)> ready;         // downloaded, verified and staged
        std::function<void(const Error&)> finished;     // every cycle ends here exactly once
    };

    explicit Updater(Events events);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts a cycle; false (nothing started) while another one runs.
    bool start(Config config, CycleKind kind);
    bool cycleRunning() const;
    // The staged version waiting to be installed, if any.
    std::optional<Item> staged() const;
    // Points `current` at the staged version (fast; call from any thread, not during a cycle).
    Error installStaged();

    // One cycle, synchronously on the calling thread (the worker runs this).
    void runCycle(const Config& config, CycleKind kind);

private:
    Error fetch(http::Client& client, const Config& config, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& headers, std::size_t maxBytes,
                std::function<bool(const char*, std::size_t)> sink, std::string* body);
    Error download(http::Client& client, const Config& config, const Item& item, const std::filesystem::path& file);
    Error stage(http::Client& client, const Config& config, const Item& item);

    Events events_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::optional<std::pair<Config, CycleKind>> next_;
    bool running_ = false;
    bool stopping_ = false;
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<http::Task> task_;
    std::optional<Item> staged_;
    std::optional<Layout> stagedLayout_;
    std::thread worker_;
};

} // namespace quillora::platform::update
