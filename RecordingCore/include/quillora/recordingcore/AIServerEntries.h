#pragma once
// How an AI app starts Quillora's local MCP helper: the server entry (command, argument,
// environment) in the forms the AI apps take it (configuration JSON, the Cursor install link, the
// Codex command line) and in the two manual setup texts. Pure functions except readServerEntry.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recordingcore {

enum class AIClient { corvelCode, corvelDesktop, codex, cursor, other };

const std::vector<AIClient>& allAIClients();
std::string aiClientRawValue(AIClient client);
std::optional<AIClient> aiClientFromRawValue(const std::string& raw);
// "Corvel Code", "Corvel Desktop", "Codex", "Cursor"; "Other apps" for other.
std::string aiClientName(AIClient client);

// A configuration file or tool answer of a shape the application does not expect.
class AIEntryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AIHelperConfiguration {
    std::filesystem::path root;     // the installed helper folder
    std::filesystem::path sessions; // the folder the helper announces itself in
    AIClient client = AIClient::other;
    bool operator==(const AIHelperConfiguration&) const = default;

    std::filesystem::path node() const { return root / "bin" / "node"; }
    std::filesystem::path script() const { return root / "dist" / "index.js"; }
};

std::map<std::string, std::string> aiHelperEnvironment(const AIHelperConfiguration& config);
nlohmann::json aiServerEntry(const AIHelperConfiguration& config);
// Pretty-printed, keys sorted, slashes plain; wrapped in {"mcpServers": {"quillora": ...}} on ask.
std::string aiServerJSON(const AIHelperConfiguration& config, bool wrapped);
std::string aiCursorInstallURL(const AIHelperConfiguration& config);
std::vector<std::string> aiCodexArguments(const AIHelperConfiguration& config);
// The "quillora" entry of a configuration file's "mcpServers"; none when the file or the entry is
// missing. Throws AIEntryError for a malformed file (or one above 16,777,215 bytes), and
// std::exception for a file that cannot be read.
std::optional<nlohmann::json> readAIServerEntry(const std::filesystem::path& file);
bool aiEntryMatches(const nlohmann::json& entry, const AIHelperConfiguration& config);
// The text as a double-quoted JSON string (slashes and non-ASCII as they are): at once a
// JavaScript string literal and a TOML basic string. Throws for text that is not UTF-8.
std::string aiQuotedLiteral(const std::string& text);
std::string aiCommandText(const AIHelperConfiguration& config);
std::string aiConfigText(const AIHelperConfiguration& config);

std::string base64Encode(const std::string& bytes);

} // namespace quillora::recordingcore
