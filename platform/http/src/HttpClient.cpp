#include "quillora/platform/http/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillora::platform::http {

namespace {

void initialiseCurl() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The system's trusted certificates as one bundle, wherever this distribution keeps it.
std::string systemCABundle(const std::string& configured) {
    if (!configured.empty()) return readFile(configured);
    for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
        std::string text = readFile(path);
        if (!text.empty()) return text;
    }
    return {};
}

// Whether a folder holds certificates under their subject hashes ("1a2b3c4d.0"), the layout
// OpenSSL can search for one issuer without reading the rest.
bool isHashedFolder(const std::string& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 10 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9])) &&
            std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return true;
    }
    return false;
}

// The system's hashed certificate folder, if it has one.
std::string systemCAFolder(const std::string& configured) {
    if (!configured.empty()) return isHashedFolder(configured) ? configured : std::string();
    for (const char* folder : {"/etc/ssl/certs", "/etc/pki/tls/certs"})
        if (isHashedFolder(folder)) return folder;
    return {};
}

struct BodyTarget {
    std::string* body = nullptr;
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    std::size_t maxBytes = 0;
    std::size_t received = 0;
    bool tooLong = false;
    bool refused = false;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
    auto& t = *static_cast<BodyTarget*>(target);
    const std::size_t n = size * count;
    t.received += n;
    if (t.maxBytes && t.received > t.maxBytes) {
        t.tooLong = true;
        return 0; // ends the transfer
    }
    if (t.sink && *t.sink) {
        if (!(*t.sink)(data, n)) {
            t.refused = true;
            return 0;
        }
        return n;
    }
    t.body->append(data, n);
    return n;
}

int progress(void* task, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Task*>(task)->isCancelled() ? 1 : 0;
}

bool isHttps(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://";
}

} // namespace

Client::Client(Options options) : options_(std::move(options)) {
    // A hashed folder costs a lookup per connection; parsing the whole bundle cost about 30 ms of
    // CPU on every new connection, more than the rest of a request.
    caFolder_ = systemCAFolder(options_.systemCAFolder);
    if (caFolder_.empty()) caBundle_ = systemCABundle(options_.systemCABundle);
    if (!options_.extraCAFile.empty()) {
        const std::string extra = readFile(options_.extraCAFile);
        if (!extra.empty()) caBundle_ += "\n" + extra + "\n";
    }
    worker_ = std::thread([this] { run(); });
}

Client::~Client() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (Job& job : jobs_) job.task->cancel();
        if (running_) running_->cancel();
    }
    wake_.notify_all();
    worker_.join();
}

std::shared_ptr<Task> Client::send(Request request, std::function<void(const Result&)> completion) {
    auto task = std::make_shared<Task>();
    {
        std::lock_guard guard(lock_);
        if (stopping_) task->cancel();
        jobs_.push_back({std::move(request), std::move(completion), task});
    }
    wake_.notify_one();
    return task;
}

void Client::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
                curl_ = nullptr;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            running_ = job.task;
        }
        Result result;
        if (job.task->isCancelled()) {
            result.error = "cancelled";
            result.cancelled = true;
        } else {
            result = perform(job.request, *job.task);
        }
        {
            std::lock_guard guard(lock_);
            running_.reset();
        }
        if (job.completion) job.completion(result);
    }
}

Result Client::perform(const Request& request, const Task& task) {
    Result result;
    if (!isHttps(request.url)) {
        result.error = "only https addresses are allowed";
        return result;
    }
    // One handle for the worker's life: its connection (and TLS session) carries the next request
    // to the same server, and the trusted certificates are read once.
    if (!curl_) {
        // On the first request, not when the client is made: the app makes its clients at
        // start-up, and libcurl (with the TLS and Kerberos libraries it brings) is loaded on the
        // first call into it.
        initialiseCurl();
        curl_ = curl_easy_init();
        if (!curl_) {
            result.error = "cannot make a request";
            return result;
        }
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
        // Never libcurl's own default bundle: the certificates are exactly those chosen above.
        curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(curl_, CURLOPT_CAPATH, caFolder_.empty() ? nullptr : caFolder_.c_str());
        if (!caBundle_.empty()) {
            struct curl_blob blob {};
            blob.data = caBundle_.data();
            blob.len = caBundle_.size();
            blob.flags = CURL_BLOB_COPY;
            curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, progress);
    }
    CURL* curl = static_cast<CURL*>(curl_);
    struct curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Nothing beyond what the caller asked for.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    BodyTarget target;
    target.body = &result.body;
    target.sink = &request.sink;
    target.maxBytes = request.maxBodyBytes;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<Task*>(&task));
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        result.status = 0;
        result.cancelled = code == CURLE_ABORTED_BY_CALLBACK;
        if (result.cancelled) result.error = "cancelled";
        else if (target.tooLong) result.error = "the answer is longer than allowed";
        else if (target.refused) result.error = "the answer was refused by its receiver";
        else result.error = curl_easy_strerror(code);
    }
    // The handle keeps no pointer to this request's headers or body.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    return result;
}

} // namespace quillora::platform::http
