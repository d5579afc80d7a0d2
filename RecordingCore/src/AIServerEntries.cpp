#include "quillora/recordingcore/AIServerEntries.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace quillora::recordingcore {

using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<AIClient>& allAIClients() {
    static const std::vector<AIClient> all = {AIClient::corvelCode, AIClient::corvelDesktop, AIClient::codex,
                                              AIClient::cursor, AIClient::other};
    return all;
}

std::string aiClientRawValue(AIClient c) {
    switch (c) {
    case AIClient::corvelCode: return "corvelCode";
    case AIClient::corvelDesktop: return "corvelDesktop";
    case AIClient::codex: return "codex";
    case AIClient::cursor: return "cursor";
    case AIClient::other: return "other";
    }
    return "other";
}

std::optional<AIClient> aiClientFromRawValue(const std::string& raw) {
    for (AIClient c : allAIClients())
        if (aiClientRawValue(c) == raw) return c;
    return std::nullopt;
}

std::string aiClientName(AIClient c) {
    switch (c) {
    case AIClient::corvelCode: return "Corvel Code";
    case AIClient::corvelDesktop: return "Corvel Desktop";
    case AIClient::codex: return "Codex";
    case AIClient::cursor: return "Cursor";
    case AIClient::other: return "Other apps";
    }
    return "Other apps";
}

std::map<std::string, std::string> aiHelperEnvironment(const AIHelperConfiguration& config) {
    return {{"QUILLORA_CLIENT", aiClientRawValue(config.client)}, {"QUILLORA_SESSION_DIR", config.sessions.string()}};
}

json aiServerEntry(const AIHelperConfiguration& config) {
    json env = json::object();
    for (const auto& [k, v] : aiHelperEnvironment(config)) env[k] = v;
    return json{{"command", config.node().string()}, {"args", json::array({config.script().string()})}, {"env", env}};
}

std::string aiServerJSON(const AIHelperConfiguration& config, bool wrapped) {
    json entry = aiServerEntry(config);
    if (wrapped) entry = json{{"mcpServers", json{{"quillora", entry}}}};
    return entry.dump(2);
}

std::string base64Encode(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string aiCursorInstallURL(const AIHelperConfiguration& config) {
    const std::string compact = aiServerEntry(config).dump();
    std::string encoded;
    for (char c : base64Encode(compact)) encoded += c == '+' ? std::string("%2B") : std::string(1, c);
    return "cursor://anysphere.cursor-deeplink/mcp/install?name=quillora&config=" + encoded;
}

std::vector<std::string> aiCodexArguments(const AIHelperConfiguration& config) {
    std::vector<std::string> args = {"mcp", "add", "quillora"};
    for (const auto& [k, v] : aiHelperEnvironment(config)) { // std::map: sorted by name
        args.push_back("--env");
        args.push_back(k + "=" + v);
    }
    args.push_back("--");
    args.push_back(config.node().string());
    args.push_back(config.script().string());
    return args;
}

std::optional<json> readAIServerEntry(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec) throw std::system_error(ec, "cannot read " + file.string());
    if (size > 0xFFFFFF) throw AIEntryError("configuration file too large");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::exception& e) {
        throw AIEntryError(std::string("configuration file is not JSON: ") + e.what());
    }
    if (!doc.is_object()) throw AIEntryError("configuration file is not an object");
    auto servers = doc.find("mcpServers");
    if (servers == doc.end()) return std::nullopt;
    if (!servers->is_object()) throw AIEntryError("\"mcpServers\" is not an object");
    auto entry = servers->find("quillora");
    if (entry == servers->end()) return std::nullopt;
    if (!entry->is_object()) throw AIEntryError("\"quillora\" is not an object");
    return *entry;
}

bool aiEntryMatches(const json& entry, const AIHelperConfiguration& config) {
    if (!entry.is_object()) return false;
    auto command = entry.find("command");
    if (command == entry.end() || !command->is_string() || command->get<std::string>() != config.node().string())
        return false;
    auto args = entry.find("args");
    if (args == entry.end() || !args->is_array() || args->size() != 1 || !(*args)[0].is_string() ||
        (*args)[0].get<std::string>() != config.script().string())
        return false;
    std::map<std::string, std::string> env;
    if (auto e = entry.find("env"); e != entry.end() && e->is_object()) {
        bool allStrings = true;
        for (auto it = e->begin(); it != e->end(); ++it) allStrings = allStrings && it->is_string();
        if (allStrings)
            for (auto it = e->begin(); it != e->end(); ++it) env[it.key()] = it->get<std::string>();
    }
    for (const auto& [k, v] : aiHelperEnvironment(config)) {
        auto it = env.find(k);
        if (it == env.end() || it->second != v) return false;
    }
    return true;
}

std::string aiQuotedLiteral(const std::string& text) { return json(text).dump(); }

std::string aiCommandText(const AIHelperConfiguration& config) {
    std::vector<std::string> words;
    if (config.client == AIClient::codex) {
        words.push_back("codex");
        for (auto& a : aiCodexArguments(config)) words.push_back(a);
    } else {
        words = {"corvel", "mcp", "add-json", "--scope", "user", "quillora", aiServerJSON(config, false)};
    }
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += '\'';
        for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

std::string aiConfigText(const AIHelperConfiguration& config) {
    if (config.client != AIClient::codex) return aiServerJSON(config, true);
    std::string out = "[mcp_servers.quillora]\ncommand = " + aiQuotedLiteral(config.node().string()) + "\nargs = [" +
                      aiQuotedLiteral(config.script().string()) + "]\n\n[mcp_servers.quillora.env]\n";
    bool first = true;
    for (const auto& [k, v] : aiHelperEnvironment(config)) {
        if (!first) out += "\n";
        out += k + " = " + aiQuotedLiteral(v);
        first = false;
    }
    return out;
}

} // namespace quillora::recordingcore
