/*
 * Runs update cycles on a worker thread: fetch and verify the feed, then, if asked, download,
 * unpack and stage the chosen version. start leaves a job in next_ and wakes the worker, which
 * calls runCycle; that goes through fetch, verifyFeed and stage and reports by events. lock_
 * guards the job, the flags, the running request and the staged version, and is released before
 * events, waiting on the network or file work. installStaged comes after a successful background
 * cycle and is refused while one runs.
 */
#include "quillora/platform/update/Updater.h"

#include "quillora/platform/http/HttpClient.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <random>

namespace quillora::platform::update {

namespace fs = std::filesystem;

namespace {
bool isHttps(const std::string& url) {
    // Text shorter than the scheme yields a shorter piece and simply does not match.
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}
// Lower case, to match the form that verifyFeed demands of an item's sha256.
std::string hex(const unsigned char* data, unsigned size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}
std::string uniqueName(const char* prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) + std::to_string(rd());
}
} // namespace

Updater::Updater(Events events) : events_(std::move(events)) {
    // Started in the body, when every member is already built, because the thread uses them at
    // once.
    worker_ = std::thread([this] {
        for (;;) {
            std::pair<Config, CycleKind> job;
            {
                std::unique_lock guard(lock_);
                // The condition is tested under the lock, so a job left before the worker begins
                // to wait is not missed. Stopping is looked at before the job.
                wake_.wait(guard, [this] { return stopping_ || next_; });
                if (stopping_) return;
                job = std::move(*next_);
                next_.reset();
            }
            // Called without the lock, which is not recursive and which runCycle and fetch take
            // themselves.
            runCycle(job.first, job.second);
        }
    });
}

// Joining waits for the worker, so an event handler, which runs on that thread, must not destroy
// the Updater.
Updater::~Updater() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        // Set under the same lock under which fetch tests it and stores its task. Either fetch
        // sees the flag and sends nothing, or the task is already here to be cancelled.
        cancelled_ = true;
        if (task_) task_->cancel();
    }
    wake_.notify_all();
    worker_.join();
}

bool Updater::start(Config config, CycleKind kind) {
    {
        std::lock_guard guard(lock_);
        if (running_ || stopping_) return false;
        // Set here and not by the worker, so a second start is refused even before the first job
        // has been picked up.
        running_ = true;
        next_ = std::make_pair(std::move(config), kind);
    }
    wake_.notify_all();
    return true;
}

bool Updater::cycleRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

std::optional<Item> Updater::staged() const {
    std::lock_guard guard(lock_);
    return staged_;
}

Error Updater::installStaged() {
    std::optional<Item> item;
    std::optional<Layout> layout;
    {
        // Copies what it needs and lets go of the lock, so staged and cycleRunning do not wait for
        // the file work of switchCurrent.
        std::lock_guard guard(lock_);
        if (running_) return {ErrorCode::install, "a cycle is running"};
        item = staged_;
        layout = stagedLayout_;
    }
    if (!item || !layout) return {ErrorCode::install, "nothing is staged"};
    Error e = switchCurrent(*layout, item->version);
    // An Error is true when something failed. The staged version is forgotten only on success, so
    // a failed install can be tried again.
    if (!e) {
        std::lock_guard guard(lock_);
        staged_.reset();
    }
    return e;
}

Error Updater::fetch(http::Client& client, const Config& config, const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers, std::size_t maxBytes,
                     std::function<bool(const char*, std::size_t)> sink, std::string* body) {
    // Checked for every address, so the archive's is held to the same rule as the feed's.
    if (!isHttps(url)) return {ErrorCode::insecureAddress, "only https addresses are fetched"};
    http::Request request;
    request.url = url;
    request.headers = headers;
    request.timeoutSeconds = config.timeoutSeconds;
    request.maxBodyBytes = maxBytes;
    request.sink = std::move(sink);
    std::promise<http::Result> done;
    auto future = done.get_future();
    {
        std::lock_guard guard(lock_);
        if (cancelled_) return {ErrorCode::cancelled, "cancelled"};
        // The callback and a sink may refer to locals of this thread: future.get below does not
        // return until the result is in.
        task_ = client.send(std::move(request), [&done](const http::Result& r) { done.set_value(r); });
    }
    const http::Result result = future.get();
    {
        std::lock_guard guard(lock_);
        // The request is over, so the destructor no longer has anything to cancel.
        task_.reset();
    }
    if (result.cancelled) return {ErrorCode::cancelled, "cancelled"};
    // The exact text is the only mark of a body over the limit. If the HTTP client words it
    // differently, the case falls through to a network error.
    if (result.error == "the answer is longer than allowed") return {ErrorCode::feedTooLarge, result.error};
    if (!result.error.empty()) return {ErrorCode::network, result.error};
    // Only 200 will do; an error page must not be taken for a feed or an archive.
    if (result.status != 200) return {ErrorCode::network, "the server answered " + std::to_string(result.status)};
    if (body) *body = result.body;
    return {};
}

Error Updater::download(http::Client& client, const Config& config, const Item& item, const fs::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return {ErrorCode::install, "cannot write the download"};
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::uint64_t received = 0;
    bool writeFailed = false;
    auto sink = [&](const char* data, std::size_t size) {
        // Counts, hashes and writes each block as it comes, so the archive is never held in memory
        // as a whole. Returning false after a failed write ends the transfer.
        received += size;
        EVP_DigestUpdate(sha, data, size);
        out.write(data, static_cast<std::streamsize>(size));
        if (!out) writeFailed = true;
        return !writeFailed;
    };
    // The archive request carries no feed headers: the install identifier goes to the feed only.
    Error e = fetch(client, config, item.url, {}, static_cast<std::size_t>(item.length), sink, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    // The digest is finished and its context freed before the first return below, whatever fetch
    // reported.
    EVP_DigestFinal_ex(sha, digest, &digestSize);
    EVP_MD_CTX_free(sha);
    out.close();
    // The limit given to fetch was the announced length, so too large means here that the server
    // sent more than the feed promised.
    if (e.code == ErrorCode::feedTooLarge) return {ErrorCode::archiveLength, "the archive is longer than announced"};
    // Comes before the general error: a sink that stops the transfer makes fetch fail too, and the
    // full disk is the real reason.
    if (writeFailed) return {ErrorCode::install, "the download cannot be written"};
    if (e) return e;
    // The count and the digest tie the file to the signed feed, so it does not matter which server
    // sent it.
    if (received != item.length) return {ErrorCode::archiveLength, "the archive is shorter than announced"};
    if (hex(digest, digestSize) != item.sha256) return {ErrorCode::archiveDigest, "the archive's SHA-256 does not match"};
    return {};
}

Error Updater::stage(http::Client& client, const Config& config, const Item& item) {
    // The caller must have made sure there is a layout; runCycle returns earlier without one.
    const Layout& layout = *config.layout;
    std::error_code ec;
    // A failure here is not reported on its own; it shows when download cannot open its file.
    fs::create_directories(layout.versions(), ec);
    // Both names lie in the versions folder, so the final rename stays on one file system. The
    // leading dot keeps them apart from versions, which start with a digit.
    const fs::path archive = layout.versions() / uniqueName(".download-");
    const fs::path staging = layout.versions() / uniqueName(".staging-");
    // Removes both on every return. After success the staging path has been renamed away and there
    // is nothing left to remove.
    struct Cleanup {
        fs::path a, b;
        ~Cleanup() {
            std::error_code ignore;
            fs::remove(a, ignore);
            fs::remove_all(b, ignore);
        }
    } cleanup{archive, staging};
    if (Error e = download(client, config, item, archive)) return e;
    // The destructor may have asked for an end after the last byte arrived, when there was no
    // request left to cancel.
    if (cancelled_) return {ErrorCode::cancelled, "cancelled"};
    if (Error e = extractArchive(archive, staging)) return e;
    const fs::path target = layout.versions() / item.version;
    // Must precede the removal below, or the files of the version in use would be deleted. Both
    // are checked because current may already point to another version than the one this process
    // runs.
    if (currentVersion(layout.root) == item.version || item.version == layout.version)
        return {ErrorCode::install, "that version is the one in use"};
    fs::remove_all(target, ec); // an earlier, unfinished or replaced copy of the same version
    // The version folder appears in one step with its tree already complete. rename cannot replace
    // a folder that has content, hence the removal before it.
    if (std::rename(staging.c_str(), target.c_str()) != 0) return {ErrorCode::install, "cannot move the staged version into place"};
    return {};
}

void Updater::runCycle(const Config& config, CycleKind kind) {
    // The cycle counts as over before its end is reported, so whoever hears of it may install
    // the staged version or start the next cycle at once.
    auto finish = [this](Error e) {
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        if (events_.finished) events_.finished(e);
    };
    if (config.feedURL.empty()) return finish({ErrorCode::noFeed, "no feed address"});
    // An insecure feed is refused before any request is made.
    if (!isHttps(config.feedURL)) return finish({ErrorCode::insecureAddress, "the feed address is not https"});
    if (events_.willCheck) events_.willCheck();
    // One client for the cycle: the trusted certificates are read once and the archive request
    // reuses the connection when it goes to the same server.
    http::Client client({config.extraCAFile});
    std::string envelope;
    if (Error e = fetch(client, config, config.feedURL, config.feedHeaders, config.maxFeedBytes, nullptr, &envelope)) return finish(e);
    FeedOutcome feed = verifyFeed(envelope, config.trustedKeys, config.selection);
    if (feed.error) return finish(feed.error);
    if (!feed.item) {
        // Having no newer version is reported twice: as notFound and as the noUpdate code in
        // finished.
        if (events_.notFound) events_.notFound();
        return finish({ErrorCode::noUpdate, "no newer version"});
    }
    if (events_.found) events_.found(*feed.item);
    if (kind == CycleKind::informationOnly || !config.layout) return finish({});
    {
        std::lock_guard guard(lock_);
        // Neither downloads nor announces the same version again. This is remembered in memory
        // only, so a new Updater stages it afresh.
        if (staged_ && staged_->version == feed.item->version) return finish({}); // already waiting
    }
    if (Error e = stage(client, config, *feed.item)) return finish(e);
    {
        std::lock_guard guard(lock_);
        staged_ = feed.item;
        stagedLayout_ = config.layout;
        running_ = false; // the staged version may be installed as soon as it is announced
    }
    if (events_.ready) events_.ready(*feed.item);
    finish({});
}

} // namespace quillora::platform::update
