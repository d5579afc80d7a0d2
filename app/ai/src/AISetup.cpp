/*
 * Finds command-line tools, runs them as child processes with a time limit and captured output,
 * and checks that a Node helper answers tool requests. The tool search and the helper check both
 * go through runAISetupProcess, which builds the child's PATH from the same directory list that
 * the search walks. A tool that exits with an error is reported through its result code, while a
 * timeout, a cancel or a failed start is thrown. aiSetupErrorText turns such exceptions into text
 * for the user.
 */
#include "quillora/ai/AISetup.h"

#include "quillora/platform/Paths.h"

#include <QUrl>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillora::ai {

namespace fs = std::filesystem;

namespace {

std::string errorText(AISetupError::Kind kind, const std::string& name) {
    switch (kind) {
    case AISetupError::Kind::missingCLI:
        return "The " + name + " command-line tool was not found. If you use the app or editor extension, use Manual setup below.";
    case AISetupError::Kind::missingApp: return "Install " + name + " first, then return here to connect.";
    case AISetupError::Kind::unavailable:
        return "The AI helper is unavailable in this build. Install a Quillora build that includes AI setup.";
    case AISetupError::Kind::timeout: return "Your AI app took too long to respond. Open it, then try again.";
    case AISetupError::Kind::existing:
        return "Quillora is already configured in this app. Open its MCP settings to enable it. To replace an older setup, remove its Quillora entry there first.";
    case AISetupError::Kind::failed:
        return "Setup could not finish. Open your AI app and try again, or use Manual setup below.";
    }
    return {};
}

// readCap limits what is handed back per stream, liveCap what a running tool may write to one
// before it is stopped. An output of 500,000 bytes is accepted but comes back as its first
// 262,144.
constexpr std::size_t readCap = 262144;
constexpr off_t liveCap = 1048576;

// Closes and removes its file on scope exit, also when an exception unwinds. A copy would close
// and unlink a second time, so pass it by reference.
struct OutputFile {
    std::string path;
    int fd = -1;
    ~OutputFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

void openOutput(OutputFile& file, const fs::path& path) {
    // O_EXCL refuses a name that already exists, and O_CLOEXEC keeps this descriptor out of the
    // child, which gets its own through dup2.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw AISetupError(AISetupError::Kind::unavailable);
    // Set only after the open succeeded, so the destructor cannot unlink a file that was not
    // created here.
    file.path = path.string();
    file.fd = fd;
}

std::string readBack(int fd) {
    std::string out(readCap, '\0');
    std::size_t got = 0;
    while (got < readCap) {
        // The child's stdout and stderr share their file offset with these descriptors, so after
        // its writes a plain read would start at the end. pread takes its own offset, from zero.
        const ssize_t n = ::pread(fd, out.data() + got, readCap - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("reading a setup tool's output: ") + std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

off_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Splits digit runs so "20.11.1" sorts after "20.9.0".
bool numericLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit((unsigned char)a[i]) && std::isdigit((unsigned char)b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit((unsigned char)a[ei])) ++ei;
            while (ej < b.size() && std::isdigit((unsigned char)b[ej])) ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Leading zeros are dropped so that run length decides first: 11 beats 9 because it
            // has two digits. A run of zeros becomes empty and sorts below any other number, and
            // no conversion means no overflow.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One string is used up here, so the shorter remainder sorts first: "20" comes before "20.1".
    return a.size() - i < b.size() - j;
}

bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    // Directories can pass the X_OK test too, hence the regular file check. Symbolic links are
    // followed.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

} // namespace

AISetupError::AISetupError(Kind k, const std::string& name) : std::runtime_error(errorText(k, name)), kind(k) {}

std::string aiSetupErrorText(const std::exception& error) {
    // Other exceptions carry internal details such as a failed read, so they are replaced by the
    // general failure text.
    if (dynamic_cast<const AISetupError*>(&error)) return error.what();
    return errorText(AISetupError::Kind::failed, {});
}

// Order matters, as earlier directories win: the inherited PATH, then fixed locations, then nvm
// versions from newest to oldest. Duplicates are kept.
std::vector<std::string> nodeSearchDirectories() {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        size_t start = 0;
        while (start <= all.size()) {
            const size_t end = std::min(all.find(':', start), all.size());
            const std::string piece = all.substr(start, end - start);
            // Relative entries are dropped because the child starts in the home folder, where they
            // would point elsewhere. Empty pieces, as from "a::b", go too.
            if (!piece.empty() && piece.front() == '/') dirs.push_back(piece);
            start = end + 1;
        }
    }
    const fs::path home = platform::homeFolder();
    for (const std::string& d : {(home / ".local/bin").string(), std::string("/opt/homebrew/bin"),
                                std::string("/usr/local/bin"), std::string("/usr/bin"), std::string("/bin")})
        dirs.push_back(d);
    std::vector<std::string> versions;
    std::error_code ec;
    // A missing nvm folder sets ec, so the loop body does not run and nothing is thrown.
    for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
        versions.push_back(it->path().filename().string());
    std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) { return numericLess(b, a); });
    for (const auto& v : versions) dirs.push_back((home / ".nvm/versions/node" / v / "bin").string());
    return dirs;
}

// Output goes to files, not pipes, so a talkative child cannot block on a full pipe while this
// function merely polls. Blocks the calling thread until the child has been reaped. A nonzero exit
// is returned, not thrown.
AISetupResult runAISetupProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& additions, double timeoutSeconds,
                                const std::atomic<bool>* cancelled) {
    const char* tmpEnv = std::getenv("TMPDIR");
    const fs::path tmp = tmpEnv && *tmpEnv ? fs::path(tmpEnv) : fs::path("/tmp");
    const std::string name = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    OutputFile out, err;
    openOutput(out, tmp / name);
    openOutput(err, tmp / (name + ".stderr"));

    // Environment: ours with the additions laid over it, PATH replaced.
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : additions) env[k] = v;
    // The tool's own directory comes first, so a script that starts through "env node" picks up
    // the node installed beside it. This also overrides any PATH in additions.
    std::string path = executable.parent_path().string();
    for (const auto& d : nodeSearchDirectories()) path += ":" + d;
    env["PATH"] = path;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers refer into envStrings, which must not grow or change until the spawn is done.
    // The same holds for argStrings below.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{executable.string()};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that asks a question on stdin reads end of file instead of waiting for an answer.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
    const std::string home = platform::homeFolder().string();
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so they are reset here. Otherwise the SIGTERM sent
    // on timeout could have no effect.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited as well, and a blocked SIGTERM would merely stay pending.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so rc is used and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + executable.filename().string() + ": " + std::strerror(rc));

    int status = 0;
    bool exited = false;
    auto reapNow = [&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) exited = true;
        return exited;
    };
    // Once the child is reaped its pid may be reused, so exited guards against signalling an
    // unrelated process. This also makes a second call harmless.
    auto killAndReap = [&] {
        if (!exited) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            exited = true;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    try {
        // Reaping comes before the clock check, so a child that has ended by the deadline still
        // counts as finished.
        while (!reapNow() && std::chrono::steady_clock::now() < deadline) {
            if (sizeOf(out.fd) > liveCap || sizeOf(err.fd) > liveCap) throw AISetupError(AISetupError::Kind::failed);
            if (cancelled && cancelled->load()) throw AISetupError(AISetupError::Kind::failed);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) {
            ::kill(pid, SIGTERM);
            // The child gets 200 ms to end by itself before SIGKILL. The result is a timeout even
            // if it exits within that time.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            reapNow();
            killAndReap();
            throw AISetupError(AISetupError::Kind::timeout);
        }
    } catch (...) {
        // A cancel or too much output arrives here with the child still running, and it is killed
        // without a prior SIGTERM.
        killAndReap();
        throw;
    }
    AISetupResult result;
    // Death by signal follows the shell convention, so SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    result.output = readBack(out.fd);
    result.errorOutput = readBack(err.fd);
    return result;
}

std::optional<fs::path> findCommandLineTool(const std::string& name) {
    std::vector<fs::path> candidates;
    std::set<std::string> seen;
    for (const auto& dir : nodeSearchDirectories()) {
        const fs::path candidate = fs::path(dir) / name;
        // A directory may be both in PATH and in the fixed list; seen keeps the first occurrence
        // so that no path is run twice.
        if (isExecutableFile(candidate) && seen.insert(candidate.string()).second) candidates.push_back(candidate);
    }
    // Each candidate may take 3 seconds, so eight of them bound the search to roughly 25 seconds.
    if (candidates.size() > 8) candidates.resize(8);
    for (const auto& c : candidates) {
        try {
            // Being executable is not enough: a broken wrapper fails here and the next candidate
            // gets its turn.
            if (runAISetupProcess(c, {"--version"}, {}, 3).code == 0) return c;
        } catch (const std::exception&) {
            // the next candidate
        }
    }
    return std::nullopt;
}

static std::string fileURL(const fs::path& p) {
    return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(QUrl::FullyEncoded).toStdString();
}

// Runs an inline module that starts the helper as its own child, connects over stdio and looks for
// get_latest_drawing among its tools. A failed script or unexpected output gives false, but
// exceptions from runAISetupProcess, such as a timeout, reach the caller.
bool verifyHelper(const AIHelperConfiguration& config) {
    using recordingcore::aiQuotedLiteral;
    const fs::path k = config.root / "node_modules/@modelcontextprotocol/sdk/dist/esm/client";
    const std::string script =
        "const {Client} = await import(" + aiQuotedLiteral(fileURL(k / "index.js")) +
        ");\nconst {StdioClientTransport} = await import(" + aiQuotedLiteral(fileURL(k / "stdio.js")) +
        ");\nconst env={...process.env}; delete env.QUILLORA_CLIENT; delete env.QUILLORA_SESSION_DIR;\nconst "
        "transport=new StdioClientTransport({command:process.execPath,args:[" +
        aiQuotedLiteral(config.script().string()) +
        "],env,stderr:'ignore'});\nconst client=new Client({name:'quillora-setup-check',version:'1'});\ntry { await "
        "client.connect(transport); const result=await client.listTools(); "
        "console.log(JSON.stringify({ok:result.tools.some(t=>t.name==='get_latest_drawing')})); }\nfinally {await "
        "client.close()}";
    // The script uses await at top level, which needs module mode.
    const AISetupResult r = runAISetupProcess(config.node(), {"--input-type=module", "-e", script}, {}, 15);
    if (r.code != 0) return false;
    try {
        // The whole of stdout must be one JSON value; any extra printed text makes the parse throw
        // and the check return false.
        const auto doc = nlohmann::json::parse(r.output);
        if (doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean()) return doc["ok"].get<bool>();
    } catch (const std::exception&) {
    }
    return false;
}

} // namespace quillora::ai
