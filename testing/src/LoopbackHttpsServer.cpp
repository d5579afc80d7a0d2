#include "quillora/testing/LoopbackHttpsServer.h"

#include "quillora/testing/Process.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillora::testing {

namespace fs = std::filesystem;

namespace {

void run(const std::vector<std::string>& argv) {
    const auto result = runProcess(argv, std::chrono::seconds(60));
    if (result.exitCode != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The value of a top-level string field of one JSON line (the server writes them with json.dumps).
std::string field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    std::size_t at = line.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (line[at] == '{') {
        int depth = 0;
        bool inString = false;
        for (std::size_t i = at; i < line.size(); ++i) {
            const char c = line[i];
            if (inString) {
                if (c == '\\') ++i;
                else if (c == '"') inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                return line.substr(at, i - at + 1);
            }
        }
        return {};
    }
    std::string out;
    for (std::size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            switch (line[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'u': out += '?'; i += 4; break;
            default: out += line[i];
            }
        } else {
            out += line[i];
        }
    }
    return out;
}

} // namespace

LoopbackHttpsServer::LoopbackHttpsServer(const fs::path& folder, const std::string& script)
    : LoopbackHttpsServer(folder, script, Files{}) {}

LoopbackHttpsServer::LoopbackHttpsServer(const fs::path& folder, const std::string& script, const Files& files)
    : folder_(folder), plain_(files.plain) {
    fs::create_directories(folder_);
    const std::string ca = (folder_ / "ca").string();
    const std::string server = (folder_ / "server").string();
    caFile_ = folder_ / "ca.pem";
    log_ = folder_ / "requests.jsonl";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca + ".key", "-out", caFile_.string(),
         "-days", "2", "-subj", "/CN=Quillora Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", server + ".key", "-out", server + ".csr", "-subj",
         "/CN=127.0.0.1"});
    {
        std::ofstream ext(server + ".ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    run({"openssl", "x509", "-req", "-in", server + ".csr", "-CA", caFile_.string(), "-CAkey", ca + ".key",
         "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile", server + ".ext"});
    const fs::path portFile = folder_ / "port";
    std::vector<std::string> argv{"python3", QUILLORA_HTTPS_SERVER_SCRIPT, "--cert", server + ".pem", "--key", server + ".key",
                                  "--port-file", portFile.string(), "--log", log_.string(), "--script", script};
    if (!files.root.empty()) {
        argv.push_back("--root");
        argv.push_back(files.root.string());
    }
    if (files.plain) argv.push_back("--plain");
    pid_ = startProcess(argv, (folder_ / "server.log").string());
    if (!waitUntil([&] { return fs::exists(portFile); }, std::chrono::seconds(30))) {
        stopProcess(pid_);
        throw std::runtime_error("the HTTPS server did not start: " + readAll(folder_ / "server.log"));
    }
    port_ = std::stoi(readAll(portFile));
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    release();
    stopProcess(pid_);
}

std::string LoopbackHttpsServer::url(const std::string& path) const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<LoopbackHttpsServer::Recorded> LoopbackHttpsServer::requests() const {
    std::vector<Recorded> out;
    std::istringstream in(readAll(log_));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        out.push_back({field(line, "method"), field(line, "path"), field(line, "headers"), field(line, "body")});
    }
    return out;
}

void LoopbackHttpsServer::release() const { std::ofstream(log_.string() + ".release") << "go"; }

} // namespace quillora::testing
