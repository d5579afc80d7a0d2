// quillora-handoff build RECORDING_DIR [--events FILE] [--script FILE]
// Builds the AI hand-off bundle of a recording folder (id, start and length from its
// manifest.json, the movie video.mp4) and waits for the extraction. Exit 0 done, 1 failed, 2 usage.
#include "quillora/ai/QShowBundleBuilder.h"
#include "quillora/platform/AtomicFile.h"

#include <QGuiApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

int usage() {
    std::fprintf(stderr, "usage: quillora-handoff build RECORDING_DIR [--events FILE] [--script FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "build") return usage();
    const fs::path dir = argv[2];
    std::optional<fs::path> eventsFile, scriptFile;
    for (int i = 3; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage();
        if (flag == "--events") eventsFile = argv[i + 1];
        else if (flag == "--script") scriptFile = argv[i + 1];
        else return usage();
    }
    // Labels are drawn with fonts, which need a GUI application; no display is used.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    try {
        recordingcore::QShowEvents events;
        recordingcore::QShowScript script;
        if (eventsFile) events = recordingcore::decodeQShowEvents(platform::readFile(*eventsFile));
        if (scriptFile) script = recordingcore::decodeQShowScript(platform::readFile(*scriptFile));
        const auto input = ai::QShowBundleInput::fromRecordingFolder(dir, std::move(events), std::move(script));
        auto result = ai::QShowBundleBuilder::build(input);
        const auto outcome = result.extractionTask->wait();
        if (outcome.state != ai::QShowExtractionTask::State::finished) {
            std::fprintf(stderr, "quillora-handoff: extraction %s %s\n",
                         outcome.state == ai::QShowExtractionTask::State::cancelled ? "cancelled" : "failed:",
                         outcome.error.c_str());
            return 1;
        }
        std::printf("%s\n", nlohmann::json{{"bundle", dir.string()}, {"frames", outcome.frames.frameCount}}.dump().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillora-handoff: %s\n", e.what());
        return 1;
    }
}
