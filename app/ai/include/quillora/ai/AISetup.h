#pragma once
// AI setup's errors (the texts the user reads), the one child-process runner every setup step goes
// through (argument vectors, a time-out and an output cap), the search for the AI apps'
// command-line tools, and the check that the installed helper starts and lists its tools.
#include "quillora/recordingcore/AIServerEntries.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::ai {

using recordingcore::AIClient;
using recordingcore::AIHelperConfiguration;

class AISetupError : public std::runtime_error {
public:
    enum class Kind { missingCLI, missingApp, unavailable, timeout, existing, failed };
    explicit AISetupError(Kind kind, const std::string& name = {});
    Kind kind;
};

// The text shown for a failed step: the AISetupError's own, "failed"'s for anything else.
std::string aiSetupErrorText(const std::exception& error);

struct AISetupResult {
    int code = -1;
    std::string output;      // at most 262,144 bytes
    std::string errorOutput; // at most 262,144 bytes
};

// Runs `executable` with `arguments` (never through a shell) with standard input from /dev/null,
// in the home folder, PATH = the executable's folder + nodeSearchDirectories(). Throws
// AISetupError timeout (SIGTERM, SIGKILL 0.2 s later), failed (more than 1 MiB on a stream, or a
// launch error), unavailable (output files), and AISetupError failed when `cancelled` turns true.
AISetupResult runAISetupProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& additions, double timeoutSeconds,
                                const std::atomic<bool>* cancelled = nullptr);

// PATH's absolute entries, ~/.local/bin, /opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin, then
// ~/.nvm/versions/node/*/bin newest first.
std::vector<std::string> nodeSearchDirectories();
// The first of at most 8 executable candidates that answers "--version" with status 0 in 3 s.
std::optional<std::filesystem::path> findCommandLineTool(const std::string& name);
// Starts a second copy of the helper through the SDK client in its own node_modules and asks for
// its tools; true when "get_latest_drawing" is among them. Throws AISetupError on a run failure.
bool verifyHelper(const AIHelperConfiguration& config);

} // namespace quillora::ai
