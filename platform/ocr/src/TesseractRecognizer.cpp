#include "quillora/ocr/TextRecognizer.h"

// The C interface: plain functions, so the library can be loaded on the first read instead of
// at start-up (the C++ classes would need its vtables when the program is linked).
#include <tesseract/capi.h>

#include <algorithm>
#include <dlfcn.h>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillora::ocr {

struct TesseractRecognizer::Engine {
    TessBaseAPI* api = TessBaseAPICreate();
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() { TessBaseAPIDelete(api); }
};

TesseractRecognizer::TesseractRecognizer(int maxEngines) {
    if (maxEngines <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        maxEngines = std::clamp(cores / 2, 1, 4);
    }
    maxEngines_ = maxEngines;
}

TesseractRecognizer::~TesseractRecognizer() {
    // Reads hold the recogniser while they run, so every engine is back in the pool here.
    for (auto& engine : idle_) TessBaseAPIEnd(engine->api);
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

auto TesseractRecognizer::acquire() -> std::unique_ptr<Engine> {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!idle_.empty()) {
            auto engine = std::move(idle_.back());
            idle_.pop_back();
            return engine;
        }
        if (!failed_ && loaded_ + loading_ < maxEngines_) {
            ++loading_;
            lock.unlock();
            auto engine = loadEngine();
            lock.lock();
            --loading_;
            if (engine) {
                ++loaded_;
                return engine;
            }
            failed_ = true;
            freed_.notify_all();
            continue;
        }
        // Nothing loaded and nothing on its way: no engine will ever come back.
        if (loaded_ == 0 && loading_ == 0) return nullptr;
        freed_.wait(lock);
    }
}

void TesseractRecognizer::release(std::unique_ptr<Engine> engine) {
    if (!engine) return;
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(engine));
    }
    freed_.notify_one();
}

void TesseractRecognizer::prepare() {
    std::vector<std::unique_ptr<Engine>> taken;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (failed_ || loaded_ + loading_ >= maxEngines_) break;
        }
        auto engine = acquire();
        if (!engine) break;
        taken.push_back(std::move(engine));
    }
    for (auto& engine : taken) release(std::move(engine));
}

void TesseractRecognizer::releaseIdle() {
    std::vector<std::unique_ptr<Engine>> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(idle_);
        loaded_ -= static_cast<int>(released.size());
    }
    for (auto& engine : released) TessBaseAPIEnd(engine->api);
}

int TesseractRecognizer::loadedEngines() {
    std::lock_guard lock(mutex_);
    return loaded_;
}

bool TesseractRecognizer::isAvailable() {
    auto engine = acquire();
    const bool available = engine != nullptr;
    release(std::move(engine));
    return available;
}

namespace {
// Tesseract's network layers ask OpenMP for teams whose idle members spin for seconds on a busy
// machine; one thread is the fast setting for screenshots. OMP_THREAD_LIMIT works only when set
// before the runtime loads, so a program that did not set it (a benchmark, a tool, a test) would
// run the teams: with no parallel level allowed to be active, every team has one thread, in every
// program. Looked up at run time: this library does not link the runtime itself.
void keepOpenMpToOneThread() {
    static std::once_flag once;
    std::call_once(once, [] {
        using SetMaxActiveLevels = void (*)(int);
        if (auto set = reinterpret_cast<SetMaxActiveLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
    });
}
} // namespace

auto TesseractRecognizer::loadEngine() -> std::unique_ptr<Engine> {
    std::lock_guard loading(engineLoading());
    auto engine = std::make_unique<Engine>();
    // After the first engine is made: that loads Tesseract, and with it the OpenMP runtime.
    keepOpenMpToOneThread();
    // The LSTM engine is the only one Debian's English data carries.
    if (!engine->api || TessBaseAPIInit2(engine->api, nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    TessBaseAPISetVariable(engine->api, "debug_file", "/dev/null");
    return engine;
}

std::vector<RowBand> quietRowBands(const platform::RgbaImage& image, int maxBands, int minHeight, int minGap) {
    const int H = image.height, W = image.width;
    if (H <= 0 || W <= 0) return {};
    minHeight = std::max(minHeight, 1);
    const int count = std::clamp(H / minHeight, 1, std::max(maxBands, 1));
    if (count == 1) return {{0, H}};

    // A row is quiet when every pixel lies within a small tolerance of its first pixel: flat
    // backgrounds, also with the faint noise of a compressed or scaled capture.
    constexpr int tolerance = 12;
    std::vector<char> quiet(static_cast<size_t>(H));
    for (int y = 0; y < H; ++y) {
        const std::uint8_t* row = image.row(y);
        bool flat = true;
        for (int x = 1; x < W && flat; ++x)
            for (int c = 0; c < 3; ++c)
                if (std::abs(row[x * 4 + c] - row[c]) > tolerance) {
                    flat = false;
                    break;
                }
        quiet[static_cast<size_t>(y)] = flat;
    }
    // Cut points: the middle of each long enough quiet run, away from the image's edges.
    std::vector<int> cuts;
    for (int y = 0; y < H;) {
        if (!quiet[static_cast<size_t>(y)]) {
            ++y;
            continue;
        }
        int end = y;
        while (end < H && quiet[static_cast<size_t>(end)]) ++end;
        if (end - y >= minGap && y > 0 && end < H) cuts.push_back((y + end) / 2);
        y = end;
    }
    // For each ideal boundary, the nearest cut that keeps both neighbours at least minHeight high.
    std::vector<RowBand> bands;
    int top = 0;
    for (int i = 1; i < count; ++i) {
        const int ideal = H * i / count;
        int best = -1;
        for (int cut : cuts) {
            if (cut - top < minHeight || H - cut < minHeight) continue;
            if (best < 0 || std::abs(cut - ideal) < std::abs(best - ideal)) best = cut;
        }
        // A cut far past the next ideal boundary would make one band do the work of two.
        if (best < 0 || std::abs(best - ideal) > H / (2 * count)) continue;
        bands.push_back({top, best - top});
        top = best;
    }
    bands.push_back({top, H - top});
    return bands;
}

namespace {

// Parameter sets of the two passes over the one model. The fast pass skips the second look at
// inverted (light on dark) text and the dictionary; the accurate pass keeps both.
void applyLevel(TessBaseAPI* api, RecognitionLevel level) {
    TessBaseAPISetPageSegMode(api, tesseract::PSM_AUTO);
    const bool fast = level == RecognitionLevel::fast;
    TessBaseAPISetVariable(api, "tessedit_do_invert", fast ? "0" : "1");
    TessBaseAPISetVariable(api, "load_system_dawg", fast ? "0" : "1");
    TessBaseAPISetVariable(api, "load_freq_dawg", fast ? "0" : "1");
}

NormalizedBox normalize(int left, int top, int right, int bottom, int width, int height) {
    return {static_cast<double>(left) / width, 1.0 - static_cast<double>(bottom) / height,
            static_cast<double>(right - left) / width, static_cast<double>(bottom - top) / height};
}

std::string takeText(char* text) {
    if (!text) return {};
    std::string out(text);
    TessDeleteText(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

} // namespace

namespace {

// Reads one band with one engine; boxes are normalized to the whole image.
std::vector<RecognizedLine> readBand(TessBaseAPI* api, const platform::RgbaImage& image, RowBand band,
                                     RecognitionLevel level, RecognitionRequest& request) {
    applyLevel(api, level);
    TessBaseAPISetImage(api, image.row(band.top), image.width, band.height, 4, static_cast<int>(image.stride()));
    TessBaseAPISetSourceResolution(api, 96);

    std::unique_ptr<ETEXT_DESC, void (*)(ETEXT_DESC*)> monitor(TessMonitorCreate(), TessMonitorDelete);
    TessMonitorSetCancelFunc(monitor.get(),
                             [](void* data, int) { return static_cast<RecognitionRequest*>(data)->isCancelled(); });
    TessMonitorSetCancelThis(monitor.get(), &request);
    const int status = TessBaseAPIRecognize(api, monitor.get());
    std::vector<RecognizedLine> lines;
    if (status != 0 || request.isCancelled()) {
        TessBaseAPIClear(api);
        return {};
    }
    const int W = image.width, H = image.height, dy = band.top;
    std::unique_ptr<TessResultIterator, void (*)(TessResultIterator*)> it(TessBaseAPIGetIterator(api),
                                                                          TessResultIteratorDelete);
    if (it) {
        // The page view of the same iterator: boxes, steps and the end of a line. A level with
        // nothing in it has no box.
        TessPageIterator* page = TessResultIteratorGetPageIterator(it.get());
        do {
            int l, t, r, b;
            if (!TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
            RecognizedLine line;
            line.boundingBox = normalize(l, t + dy, r, b + dy, W, H);
            line.text = takeText(TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE));
            do {
                int wl, wt, wr, wb;
                if (TessPageIteratorBoundingBox(page, tesseract::RIL_WORD, &wl, &wt, &wr, &wb))
                    line.words.push_back({takeText(TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_WORD)),
                                          normalize(wl, wt + dy, wr, wb + dy, W, H)});
                if (TessPageIteratorIsAtFinalElement(page, tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
            } while (TessResultIteratorNext(it.get(), tesseract::RIL_WORD));
            if (!line.text.empty()) lines.push_back(std::move(line));
        } while (TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    }
    TessBaseAPIClear(api);
    return lines;
}

} // namespace

std::vector<RecognizedLine> TesseractRecognizer::recognize(const platform::RgbaImage& image, RecognitionLevel level,
                                                           RecognitionRequest& request) {
    if (image.empty() || request.isCancelled()) return {};
    const auto bands = quietRowBands(image, maxEngines_);

    // Each worker borrows one engine and reads bands until none is left; results keep the bands'
    // top-to-bottom order.
    std::vector<std::vector<RecognizedLine>> found(bands.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> anyEngine{false};
    auto work = [&] {
        if (next.load() >= bands.size()) return;
        auto engine = acquire();
        if (!engine) return;
        anyEngine = true;
        for (size_t i = next++; i < bands.size(); i = next++)
            found[i] = readBand(engine->api, image, bands[i], level, request);
        release(std::move(engine));
    };
    std::vector<std::jthread> helpers;
    const size_t workers = std::min(static_cast<size_t>(maxEngines_), bands.size());
    for (size_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: the remaining bands are read by those already running
        }
    }
    work();
    helpers.clear();  // joins
    if (!anyEngine) return {};
    if (request.isCancelled()) return {};

    std::vector<RecognizedLine> lines;
    for (auto& part : found)
        for (auto& line : part) lines.push_back(std::move(line));
    return lines;
}

} // namespace quillora::ocr
