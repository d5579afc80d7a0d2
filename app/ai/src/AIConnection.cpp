#include "quillora/ai/AIConnection.h"

#include "quillora/platform/Paths.h"
#include "quillora/platform/desktop/FileManager.h"
#include "quillora/recordingcore/RecordingJSON.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QUrl>
#include <QMetaObject>
#include <QPointer>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <nlohmann/json.hpp>
#include <zip.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUILLORA_BUILD_AI_HELPER
#define QUILLORA_BUILD_AI_HELPER ""
#endif

namespace quillora::ai {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace recordingcore;

// ---------------------------------------------------------------- sessions

std::optional<AISession> readAISession(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_nlink != 1 ||
        st.st_size < 1 || st.st_size > 2047)
        return std::nullopt;
    char buffer[2048];
    ssize_t got = 0;
    while (got < 2048) {
        const ssize_t n = ::read(fd, buffer + got, 2048 - static_cast<size_t>(got));
        if (n <= 0) break;
        got += n;
    }
    try {
        const json doc = json::parse(std::string(buffer, static_cast<size_t>(got)));
        AISession s;
        if (!doc.at("schema").is_number_integer() || !doc.at("pid").is_number_integer() ||
            !doc.at("version").is_string() || !doc.at("client").is_string() || !doc.at("updatedAt").is_number())
            return std::nullopt;
        s.schema = doc["schema"].get<int>();
        const auto client = aiClientFromRawValue(doc["client"].get<std::string>());
        if (!client) return std::nullopt;
        s.client = *client;
        s.version = doc["version"].get<std::string>();
        const auto pid = doc["pid"].get<long long>();
        if (pid > 0x7fffffffLL || pid < -0x80000000LL) return std::nullopt;
        s.pid = static_cast<int>(pid);
        s.updatedAt = doc["updatedAt"].get<double>();
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const double age = now - s.updatedAt;
        if (s.schema != 1 || s.pid <= 0 || !(age >= -5) || !(age < 45) || ::kill(s.pid, 0) != 0) return std::nullopt;
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- folders and install

AIConnection::AIConnection(std::optional<fs::path> support, std::optional<fs::path> bundledHelper, QObject* parent)
    : QObject(parent), support_(support ? *support : defaultSupportFolder()), bundledHelper_(std::move(bundledHelper)) {
    hasHandlerForScheme = [](const std::string& scheme) {
        GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
        if (!app) return false;
        g_object_unref(app);
        return true;
    };
    openURL = [](const std::string& url) {
        GError* error = nullptr;
        const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
        if (error) g_error_free(error);
        return ok == TRUE;
    };
    // The prepared package, selected in the desktop's file manager; without one, its folder opens.
    revealFile = [self = QPointer<AIConnection>(this)](const QString& file) {
        platform::desktop::revealInFileManager(file, QDBusConnection::sessionBus(), [self](const QString& folder) {
            if (self && self->openURL) self->openURL(QUrl::fromLocalFile(folder).toString().toStdString());
        });
    };
}

AIConnection::~AIConnection() {
    *alive_ = false;
    for (auto& f : running_) f.waitForFinished();
}

AIConnection& AIConnection::shared() {
    static AIConnection* instance = new AIConnection(); // lives with the process
    return *instance;
}

fs::path AIConnection::defaultSupportFolder(bool reviewBuild) {
    const fs::path app = platform::applicationSupportFolder(); // $XDG_DATA_HOME/quillora
    return reviewBuild ? app.parent_path() / "quillora-review" / "AI" : app / "AI";
}

std::optional<fs::path> AIConnection::helperSourceDirectory() {
    if (QCoreApplication::instance()) {
        const fs::path installed =
            fs::path(QCoreApplication::applicationDirPath().toStdString()).parent_path() / "share/quillora/AIHelper";
        std::error_code ec;
        if (fs::is_directory(installed, ec)) return installed;
    }
    const fs::path built = QUILLORA_BUILD_AI_HELPER;
    if (!built.empty()) return built;
    return std::nullopt;
}

bool AIConnection::isHelperPresentAt(const std::optional<fs::path>& source) {
    if (!source) return false;
    std::error_code ec;
    const fs::path node = *source / "bin/node";
    return fs::is_directory(*source, ec) && fs::is_regular_file(node, ec) && ::access(node.c_str(), X_OK) == 0 &&
           fs::is_regular_file(*source / "build-id", ec);
}

bool AIConnection::isHelperPresent() { return isHelperPresentAt(helperSourceDirectory()); }

fs::path AIConnection::installHelper(const fs::path& source, const fs::path& support) {
    std::ifstream in(source / "build-id", std::ios::binary);
    if (!in) throw AISetupError(AISetupError::Kind::unavailable);
    std::stringstream text;
    text << in.rdbuf();
    std::string id = text.str();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(0, 1);
    if (id.size() != 64 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
        throw AISetupError(AISetupError::Kind::unavailable);
    const fs::path helpers = support / "helpers";
    fs::create_directories(helpers);
    fs::permissions(helpers, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path dest = helpers / id;
    std::error_code ec;
    if (!fs::exists(dest, ec)) {
        const fs::path temp = helpers / QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        try {
            fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::rename(temp, dest);
        } catch (...) {
            fs::remove_all(temp, ec);
            // Another preparation of the same build finished first: its copy is the same.
            if (!fs::exists(dest / "build-id", ec)) throw;
        }
        fs::remove_all(temp, ec);
    }
    const fs::path node = dest / "bin/node";
    if (!fs::is_regular_file(node, ec) || ::access(node.c_str(), X_OK) != 0 || !fs::exists(dest / "dist/index.js", ec))
        throw AISetupError(AISetupError::Kind::unavailable);
    return dest;
}

AIHelperConfiguration AIConnection::helperConfiguration(AIClient client) const {
    if (!bundledHelper_) throw AISetupError(AISetupError::Kind::unavailable);
    return {installHelper(*bundledHelper_, support_), support_ / "sessions", client};
}

// ---------------------------------------------------------------- desktop extension

namespace {

void addFolderToZip(zip_t* archive, const fs::path& root) {
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
        const std::string rel = fs::relative(p, root).string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot read " + rel);
        zip_int64_t index;
        if (S_ISDIR(st.st_mode)) {
            index = zip_dir_add(archive, rel.c_str(), ZIP_FL_ENC_UTF_8);
        } else if (S_ISLNK(st.st_mode)) {
            continue; // links could lead out of the package
        } else {
            if (::access(p.c_str(), R_OK) != 0) throw std::runtime_error("cannot read " + rel);
            zip_source_t* src = zip_source_file(archive, p.c_str(), 0, -1);
            if (!src) throw std::runtime_error("cannot read " + rel);
            index = zip_file_add(archive, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(src);
            // The fastest deflate: the package is made on the user's click and unpacked once.
            else zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
        }
        if (index < 0) throw std::runtime_error(zip_strerror(archive));
        // Unix modes kept, so bin/node stays executable once unpacked.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode) << 16);
    }
}

} // namespace

fs::path AIConnection::buildDesktopExtension(const AIHelperConfiguration& config) const {
    const fs::path installers = support_ / "installers";
    fs::create_directories(installers);
    fs::permissions(installers, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path work = installers / QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const fs::path package = installers / "Quillora.mcpb";
    std::error_code ec;
    try {
        fs::copy(config.root, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // Readability is checked while copying: a file the copy could not read fails here.
        for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && ::access(it->path().c_str(), R_OK) != 0)
                throw std::runtime_error("unreadable helper file");
        json env = json::object();
        for (const auto& [k, v] : aiHelperEnvironment(config)) env[k] = v;
        const json manifest = {
            {"manifest_version", "0.3"},
            {"name", "quillora"},
            {"display_name", "Quillora"},
            {"version", "1.2.0"},
            {"description", "Use saved Quillora screenshots, annotations and recordings in Corvel."},
            {"author", {{"name", "Quillora"}, {"url", "https://quillora.app"}}},
            {"server",
             {{"type", "binary"},
              {"entry_point", "bin/node"},
              {"mcp_config",
               {{"command", "${__dirname}/bin/node"}, {"args", json::array({"${__dirname}/dist/index.js"})}, {"env", env}}}}},
            // A Linux package: the helper inside runs on this system only.
            {"compatibility", {{"platforms", json::array({"linux"})}}}};
        writeRecordingFile(work / "manifest.json", encodeRecordingJSON(manifest));
        if (fs::exists(package, ec)) fs::remove(package);
        int error = 0;
        const fs::path partial = installers / (".Quillora.mcpb." + work.filename().string());
        zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!archive) throw AISetupError(AISetupError::Kind::failed);
        try {
            addFolderToZip(archive, work);
        } catch (...) {
            zip_discard(archive);
            throw AISetupError(AISetupError::Kind::failed);
        }
        if (zip_close(archive) != 0) {
            zip_discard(archive);
            fs::remove(partial, ec);
            throw AISetupError(AISetupError::Kind::failed);
        }
        fs::rename(partial, package);
    } catch (...) {
        fs::remove_all(work, ec);
        throw;
    }
    fs::remove_all(work, ec);
    return package;
}

// ---------------------------------------------------------------- state

AIConfigurationState AIConnection::state(AIClient client) const {
    auto it = configurations_.find(client);
    return it == configurations_.end() ? AIConfigurationState::checking : it->second;
}

bool AIConnection::hasSession(AIClient client) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [&](const AISession& s) { return s.client == client; });
}

void AIConnection::reloadSessions() {
    const fs::path dir = support_ / "sessions";
    std::vector<AISession> found;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) {
        std::error_code ec;
        int seen = 0;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end && seen < 100; it.increment(ec), ++seen)
            if (auto s = readAISession(it->path())) found.push_back(*s);
    }
    sessions_ = std::move(found);
    emit changed();
    if (!sessions_.empty() && onLiveSessionFound) onLiveSessionFound();
}

void AIConnection::setError(AIClient client, const std::string& text) {
    errors_[client] = text;
    emit changed();
}

void AIConnection::track(QFuture<void> future) {
    running_.erase(std::remove_if(running_.begin(), running_.end(), [](const QFuture<void>& f) { return f.isFinished(); }),
                   running_.end());
    running_.push_back(std::move(future));
}

// ---------------------------------------------------------------- check and connect

namespace {

fs::path corvelConfigFile() {
    const char* dir = std::getenv("CORVEL_CONFIG_DIR");
    return (dir && *dir ? fs::path(dir) : platform::homeFolder()) / ".corvel.json";
}

fs::path cursorConfigFile() { return platform::homeFolder() / ".cursor" / "mcp.json"; }

// The "quillora" object of `codex mcp list --json`; throws AISetupError failed for other output.
std::optional<json> codexEntry(const fs::path& tool) {
    const AISetupResult r = runAISetupProcess(tool, {"mcp", "list", "--json"}, {}, 15);
    if (r.code != 0) throw AISetupError(AISetupError::Kind::failed);
    json list;
    try {
        list = json::parse(r.output);
    } catch (const std::exception&) {
        throw AISetupError(AISetupError::Kind::failed);
    }
    if (!list.is_array()) throw AISetupError(AISetupError::Kind::failed);
    for (const auto& item : list)
        if (!item.is_object()) throw AISetupError(AISetupError::Kind::failed);
    for (const auto& item : list)
        if (item.contains("name") && item["name"].is_string() && item["name"] == "quillora") return item;
    return std::nullopt;
}

bool disabled(const json& entry) { return entry.contains("enabled") && entry["enabled"].is_boolean() && !entry["enabled"].get<bool>(); }

// Registers through the tool; true when an equal entry was already there.
bool registerServer(const AIHelperConfiguration& config, const fs::path& tool) {
    if (config.client == AIClient::codex) {
        const auto entry = codexEntry(tool);
        if (!entry) {
            if (runAISetupProcess(tool, aiCodexArguments(config), {}, 15).code != 0) throw AISetupError(AISetupError::Kind::failed);
            return false;
        }
        if (disabled(*entry)) throw AISetupError(AISetupError::Kind::existing);
        if (entry->contains("transport") && (*entry)["transport"].is_object() && aiEntryMatches((*entry)["transport"], config))
            return true;
        throw AISetupError(AISetupError::Kind::existing);
    }
    if (const auto entry = readAIServerEntry(corvelConfigFile())) {
        if (aiEntryMatches(*entry, config)) return true;
        throw AISetupError(AISetupError::Kind::existing);
    }
    const AISetupResult r =
        runAISetupProcess(tool, {"mcp", "add-json", "--scope", "user", "quillora", aiServerJSON(config, false)}, {}, 15);
    if (r.code != 0) throw AISetupError(AISetupError::Kind::failed);
    return false;
}

struct CheckOutcome {
    std::optional<AIConfigurationState> state;
    bool reload = true;
    bool fileHadNoEntry = false;
    // Corvel Desktop and Other apps: the state follows a pending instruction.
    bool instructionOnly = false;
    std::optional<bool> helperCheck;
};

} // namespace

void AIConnection::check(AIClient client, bool verify, std::function<void()> done) {
    if (checkingClients_.count(client)) {
        // The running check answers this caller too.
        if (done) checkWaiters_[client].push_back(std::move(done));
        return;
    }
    checkingClients_.insert(client);
    emit changed();
    auto alive = alive_;
    track(QtConcurrent::run([this, alive, client, verify, done] {
        CheckOutcome out;
        try {
            // The helper is prepared for every app, these two included: a helper that cannot be
            // had makes every app's setup unavailable, not only the ones read from a file or tool.
            const AIHelperConfiguration config = helperConfiguration(client);
            try {
                if (client == AIClient::corvelDesktop || client == AIClient::other) {
                    // Nothing of theirs to read: only whether an instruction waits (on the main
                    // thread); no verification and no session reload.
                    out.instructionOnly = true;
                    out.reload = false;
                } else if (client == AIClient::codex) {
                    const auto tool = findCommandLineTool("codex");
                    if (!tool) {
                        out.state = AIConfigurationState::unavailable;
                        out.reload = false;
                    } else {
                        const auto entry = codexEntry(*tool);
                        if (!entry) out.state = AIConfigurationState::notConfigured;
                        else if (!entry->contains("transport") || !(*entry)["transport"].is_object())
                            out.state = AIConfigurationState::unavailable;
                        else if (disabled(*entry)) out.state = AIConfigurationState::disabled;
                        else
                            out.state = aiEntryMatches((*entry)["transport"], config) ? AIConfigurationState::configured
                                                                                      : AIConfigurationState::different;
                    }
                } else {
                    const auto entry = readAIServerEntry(client == AIClient::cursor ? cursorConfigFile() : corvelConfigFile());
                    out.fileHadNoEntry = !entry;
                    out.state = !entry ? AIConfigurationState::notConfigured
                                       : (aiEntryMatches(*entry, config) ? AIConfigurationState::configured
                                                                         : AIConfigurationState::different);
                }
            } catch (const std::exception&) {
                out.state = AIConfigurationState::unavailable;
            }
            if (verify && out.state == AIConfigurationState::configured) {
                try {
                    out.helperCheck = verifyHelper(config);
                } catch (const std::exception&) {
                    out.state = AIConfigurationState::unavailable;
                }
            }
        } catch (const std::exception&) {
            out.state = AIConfigurationState::unavailable;
        }
        QMetaObject::invokeMethod(this, [this, alive, client, out, done] {
            if (!*alive) return;
            if (out.state) configurations_[client] = *out.state;
            if (out.instructionOnly)
                configurations_[client] =
                    messages_.count(client) ? AIConfigurationState::awaitingApproval : AIConfigurationState::notConfigured;
            if (client == AIClient::cursor && out.fileHadNoEntry && out.state == AIConfigurationState::notConfigured &&
                messages_.count(AIClient::cursor))
                configurations_[client] = AIConfigurationState::awaitingApproval;
            if (out.helperCheck) {
                helperChecks_[client] = *out.helperCheck;
                if (!*out.helperCheck) errors_[client] = "Quillora couldn\u2019t start. Try checking again.";
                else errors_.erase(client);
            }
            if (out.reload) reloadSessions();
            checkingClients_.erase(client);
            emit changed();
            if (done) done();
            auto waiters = std::move(checkWaiters_[client]);
            checkWaiters_.erase(client);
            for (auto& w : waiters) w();
        }, Qt::QueuedConnection);
    }));
}

void AIConnection::connect(AIClient client, std::function<void()> done) {
    if (busyClient_) return;
    busyClient_ = client;
    errors_.erase(client);
    messages_.erase(client);
    emit changed();
    struct Outcome {
        std::optional<std::string> error, message;
        std::optional<AIConfigurationState> state;
        std::optional<bool> helperCheck;
        std::optional<QString> reveal;
    };
    auto alive = alive_;
    auto hasHandler = hasHandlerForScheme;
    auto open = openURL;
    track(QtConcurrent::run([this, alive, client, done, hasHandler, open] {
        Outcome out;
        try {
            const AIHelperConfiguration config = helperConfiguration(client);
            switch (client) {
            case AIClient::corvelCode:
            case AIClient::codex: {
                const std::string name = aiClientName(client);
                const auto tool = findCommandLineTool(client == AIClient::codex ? "codex" : "corvel");
                if (!tool) throw AISetupError(AISetupError::Kind::missingCLI, name);
                registerServer(config, *tool);
                out.state = AIConfigurationState::configured;
                out.message = "Setup complete. Reopen " + name + " to load Quillora.";
                try {
                    out.helperCheck = verifyHelper(config);
                    if (!*out.helperCheck) out.error = "Setup is saved, but Quillora couldn\u2019t start. Try checking again.";
                } catch (const std::exception& e) {
                    out.error = aiSetupErrorText(e);
                }
                break;
            }
            case AIClient::cursor: {
                const std::string url = aiCursorInstallURL(config);
                if (!hasHandler("cursor")) throw AISetupError(AISetupError::Kind::missingApp, "Cursor");
                if (!open(url)) throw AISetupError(AISetupError::Kind::failed);
                out.message = "Approve Quillora in Cursor. The connection will appear here when Cursor starts it.";
                break;
            }
            case AIClient::corvelDesktop: {
                const fs::path package = buildDesktopExtension(config);
                out.reveal = QString::fromStdString(package.string());
                out.message = "Installer ready in your file manager. In Corvel Desktop, open Settings \u2192 Extensions and drag "
                              "Quillora.mcpb into that window. Approve the installation.";
                break;
            }
            case AIClient::other: break;
            }
        } catch (const std::exception& e) {
            out.error = aiSetupErrorText(e);
        }
        QMetaObject::invokeMethod(this, [this, alive, client, out, done] {
            if (!*alive) return;
            if (out.state) configurations_[client] = *out.state;
            if (out.message) messages_[client] = *out.message;
            if (out.helperCheck) helperChecks_[client] = *out.helperCheck;
            if (out.error) errors_[client] = *out.error;
            else errors_.erase(client);
            if (out.reveal && revealFile) revealFile(*out.reveal);
            busyClient_.reset();
            emit changed();
            if (done) done();
        }, Qt::QueuedConnection);
    }));
}

void AIConnection::prepareConfiguration(AIClient client,
                                        std::function<void(std::optional<AIHelperConfiguration>, std::string)> done) {
    auto alive = alive_;
    track(QtConcurrent::run([this, alive, client, done] {
        std::optional<AIHelperConfiguration> config;
        std::string error;
        try {
            config = helperConfiguration(client);
        } catch (const std::exception& e) {
            error = dynamic_cast<const AISetupError*>(&e) ? e.what() : aiSetupErrorText(e);
        }
        QMetaObject::invokeMethod(this, [alive, config, error, done] {
            if (*alive && done) done(config, error);
        }, Qt::QueuedConnection);
    }));
}

} // namespace quillora::ai
