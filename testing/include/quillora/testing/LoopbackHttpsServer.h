#pragma once
// A throw-away certificate authority (made with the openssl tool) and an HTTPS server on
// 127.0.0.1 that answers POSTs to /api/usage with scripted statuses and records every request.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillora::testing {

class LoopbackHttpsServer {
public:
    struct Recorded {
        std::string method;
        std::string path;
        std::string headers; // the JSON object of the request's headers
        std::string body;
    };

    // `script`: statuses for the successive usage POSTs, comma separated ("204,500"; "hold" waits
    // for release(); "302" redirects to /target). Throws std::runtime_error when it cannot start.
    explicit LoopbackHttpsServer(const std::filesystem::path& folder, const std::string& script = "204");
    struct Files {
        // GETs of other paths answer the file of that name in this folder.
        std::filesystem::path root;
        // Plain HTTP instead of HTTPS.
        bool plain = false;
    };
    LoopbackHttpsServer(const std::filesystem::path& folder, const std::string& script, const Files& files);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    std::string url(const std::string& path = "/api/usage") const;
    // The PEM of the throw-away authority that signed the server's certificate.
    const std::filesystem::path& caFile() const { return caFile_; }
    std::vector<Recorded> requests() const;
    // Lets a held request answer.
    void release() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    std::filesystem::path log_;
    int port_ = 0;
    bool plain_ = false;
    pid_t pid_ = -1;
};

} // namespace quillora::testing
