#include "quillora/ocr/TextRecognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>

namespace quillora::ocr {

struct TesseractRecognizer::Engine {
    tesseract::TessBaseAPI api;
};

TesseractRecognizer::TesseractRecognizer() = default;

TesseractRecognizer::~TesseractRecognizer() {
    if (engine_) engine_->api.End();
}

namespace {
// Loading sets parameters that are shared by every engine in the process (the debug file among
// them), so engines of different recognisers, which may read at the same time on different
// threads, are loaded one at a time. Reads themselves only touch their own engine.
std::mutex& engineLoading() {
    static std::mutex loading;
    return loading;
}
} // namespace

bool TesseractRecognizer::ensureEngine() {
    if (engine_) return true;
    if (failed_) return false;
    std::lock_guard loading(engineLoading());
    auto engine = std::make_unique<Engine>();
    // The LSTM engine is the only one Debian's English data carries.
    if (engine->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        failed_ = true;
        return false;
    }
    engine->api.SetVariable("debug_file", "/dev/null");
    engine_ = std::move(engine);
    return true;
}

bool TesseractRecognizer::isAvailable() {
    std::lock_guard lock(mutex_);
    return ensureEngine();
}

namespace {

// Parameter sets of the two passes over the one model. The fast pass skips the second look at
// inverted (light on dark) text and the dictionary; the accurate pass keeps both.
void applyLevel(tesseract::TessBaseAPI& api, RecognitionLevel level) {
    api.SetPageSegMode(tesseract::PSM_AUTO);
    const bool fast = level == RecognitionLevel::fast;
    api.SetVariable("tessedit_do_invert", fast ? "0" : "1");
    api.SetVariable("load_system_dawg", fast ? "0" : "1");
    api.SetVariable("load_freq_dawg", fast ? "0" : "1");
}

NormalizedBox normalize(int left, int top, int right, int bottom, int width, int height) {
    return {static_cast<double>(left) / width, 1.0 - static_cast<double>(bottom) / height,
            static_cast<double>(right - left) / width, static_cast<double>(bottom - top) / height};
}

std::string takeText(char* text) {
    if (!text) return {};
    std::string out(text);
    delete[] text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

} // namespace

std::vector<RecognizedLine> TesseractRecognizer::recognize(const platform::RgbaImage& image, RecognitionLevel level,
                                                           RecognitionRequest& request) {
    if (image.empty() || request.isCancelled()) return {};
    std::lock_guard lock(mutex_);
    if (!ensureEngine()) return {};
    auto& api = engine_->api;
    applyLevel(api, level);
    api.SetImage(image.pixels.data(), image.width, image.height, 4, static_cast<int>(image.stride()));
    api.SetSourceResolution(96);

    tesseract::ETEXT_DESC monitor;
    monitor.cancel = [](void* data, int) { return static_cast<RecognitionRequest*>(data)->isCancelled(); };
    monitor.cancel_this = &request;
    const int status = api.Recognize(&monitor);
    std::vector<RecognizedLine> lines;
    if (status != 0 || request.isCancelled()) {
        api.Clear();
        return {};
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
            int l, t, r, b;
            if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
            RecognizedLine line;
            line.boundingBox = normalize(l, t, r, b, image.width, image.height);
            line.text = takeText(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            do {
                int wl, wt, wr, wb;
                if (!it->Empty(tesseract::RIL_WORD) && it->BoundingBox(tesseract::RIL_WORD, &wl, &wt, &wr, &wb))
                    line.words.push_back({takeText(it->GetUTF8Text(tesseract::RIL_WORD)),
                                          normalize(wl, wt, wr, wb, image.width, image.height)});
                if (it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
            } while (it->Next(tesseract::RIL_WORD));
            if (!line.text.empty()) lines.push_back(std::move(line));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return lines;
}

} // namespace quillora::ocr
