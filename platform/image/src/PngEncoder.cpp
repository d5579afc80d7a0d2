#include "quillora/platform/PngCodec.h"

#include "PngPalette.h"
#include "PngRows.h"
#include "quillora/platform/OwnedThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <thread>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zlib.h>

namespace quillora::platform {
namespace {

using detail::ColourSet;
using detail::Palette;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Deflate effort by what a strip holds. Flat strips (blank areas, repeated rows) deflate to
// almost nothing at any level, so they get the cheapest; sparse strips (text and UI on plain
// backgrounds) shrink by 5-10 % with lazy matching and longer chains, at 2-2.5 times the deflate
// time; dense strips (photos, gradients with noise) gain a few per cent from more effort at
// nearly twice the time, so they stay at a fast level. Palette strips are a third of the bytes of
// RGB ones and shrink by about an eighth at the stronger level. A quick encode (a capture, where
// the CPU bill counts more than a few per cent of size) deflates every strip with igzip at its
// level 1 instead: measured on a screen of text beside a photo it took a third of the CPU of
// zlib at these levels (flat 1, the rest 3) for files 5-9 % smaller; igzip's level 0 (one fixed
// code) wrote half as much again, its levels 2 and 3 cost more and wrote larger files.
constexpr int kIgzipLevel = 1;
constexpr int kFlatLevel = 1;
constexpr int kFastLevel = 3;
constexpr int kStrongLevel = 6;
constexpr double kFlatShare = 0.97;   // zero bytes after filtering (or repeated rows in a palette strip)
constexpr double kSparseShare = 0.70; // zero bytes after filtering

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, size_t size) {
    put32(out, static_cast<std::uint32_t>(size));
    size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    put32(out, detail::crc32Of(out.data() + typeAt, 4 + size));
}

bool allOpaque(const RgbaView& v) {
    for (int y = 0; y < v.height; ++y) {
        const std::uint8_t* row = v.data + v.stride * y;
        for (int x = 0; x < v.width; ++x)
            if (row[x * 4 + 3] != 255) return false;
    }
    return true;
}

// Storage that is written before it is read: unlike a vector's resize it is never zero-filled
// (the fill cost as much as the packing it preceded, and faulted in every page twice).
struct Uninitialized {
    std::unique_ptr<std::uint8_t[]> bytes;
    size_t size = 0;
    // Room for n bytes; what was there is not kept.
    void reset(size_t n) {
        if (n > size) {
            bytes.reset(new std::uint8_t[n]);
            size = n;
        }
    }
    // Room for n bytes, keeping the first `used`.
    void grow(size_t n, size_t used) {
        if (n <= size) return;
        const size_t room = std::max(n, size + size / 2);
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[room]);
        if (used) std::memcpy(larger.get(), bytes.get(), used);
        bytes = std::move(larger);
        size = room;
    }
    std::uint8_t* data() { return bytes.get(); }
};

// What one worker uses for its strips: packed rows, filter candidates, filtered bytes, the
// deflated output of every strip it encodes and the deflate state. Kept between images by the
// pool below, so a capture does not fault in fresh pages for all of it each time.
struct WorkerScratch {
    Uninitialized prev, cur, candidates, raw, out;
    size_t outUsed = 0;
    z_stream zs{};
    bool deflating = false;
    // igzip's stream (its history and hash table live inside it) and its level's work buffer.
    std::unique_ptr<isal_zstream> fast;
    Uninitialized fastLevelBuffer;

    WorkerScratch() = default;
    WorkerScratch(const WorkerScratch&) = delete;
    WorkerScratch& operator=(const WorkerScratch&) = delete;
    ~WorkerScratch() {
        if (deflating) deflateEnd(&zs);
    }
    // zlib's own state at the default memory level: window, hash chains and pending output.
    size_t bytes() const {
        return prev.size + cur.size + candidates.size + raw.size + out.size + (deflating ? (size_t(1) << 18) : 0) +
               (fast ? sizeof(isal_zstream) + fastLevelBuffer.size : 0);
    }
    // A raw deflate stream at `level`, set up once and reset for each strip.
    bool startDeflate(int level) {
        if (!deflating) {
            deflating = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
            return deflating;
        }
        return deflateReset(&zs) == Z_OK && deflateParams(&zs, level, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    // A raw igzip stream at `level` (0-3) with no history, set up once and reset for each strip.
    void startFastDeflate(int level) {
        if (!fast) {
            fast = std::make_unique<isal_zstream>();
            isal_deflate_init(fast.get());
        } else {
            isal_deflate_reset(fast.get());
        }
        static constexpr size_t kLevelBuffer[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                                  ISAL_DEF_LVL3_DEFAULT};
        fastLevelBuffer.reset(kLevelBuffer[level]);
        fast->level = static_cast<std::uint32_t>(level);
        fast->level_buf = level ? fastLevelBuffer.data() : nullptr;
        fast->level_buf_size = level ? static_cast<std::uint32_t>(fastLevelBuffer.size) : 0;
        fast->gzip_flag = IGZIP_DEFLATE;
        fast->hist_bits = 0;
    }
};

// Worker scratch kept between encodes: a few images' worth at most, dropped whole after a quiet
// spell (see releaseIdlePngScratch).
class ScratchPool {
public:
    static ScratchPool& shared() {
        static ScratchPool pool;
        return pool;
    }

    std::unique_ptr<WorkerScratch> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto scratch = std::move(idle_.back());
                idle_.pop_back();
                keptBytes_ -= scratch->bytes();
                return scratch;
            }
        }
        return std::make_unique<WorkerScratch>();
    }

    void give(std::unique_ptr<WorkerScratch> scratch, bool keep) {
        scratch->outUsed = 0;
        const size_t bytes = scratch->bytes();
        std::lock_guard lock(mutex_);
        lastUse_ = std::chrono::steady_clock::now();
        if (!keep || idle_.size() >= kKeepCount || keptBytes_ + bytes > kKeepBytes) return; // freed here
        keptBytes_ += bytes;
        idle_.push_back(std::move(scratch));
    }

    bool releaseIfIdle(std::chrono::steady_clock::duration idleFor) {
        std::vector<std::unique_ptr<WorkerScratch>> dropped; // freed outside the lock
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty() || std::chrono::steady_clock::now() - lastUse_ < idleFor) return false;
            dropped.swap(idle_);
            keptBytes_ = 0;
        }
        return true;
    }

    size_t keptBytes() {
        std::lock_guard lock(mutex_);
        return keptBytes_;
    }

private:
    // Enough for eight workers on a 4K capture (each about 0.6 MB of rows and deflate state plus
    // its share of the output); what a larger encode used beyond it is freed when it ends.
    static constexpr size_t kKeepCount = 16;
    static constexpr size_t kKeepBytes = size_t(8) << 20;
    std::mutex mutex_;
    std::vector<std::unique_ptr<WorkerScratch>> idle_;
    size_t keptBytes_ = 0;
    std::chrono::steady_clock::time_point lastUse_;
};

struct Strip {
    int firstRow = 0;
    int rows = 0;
    WorkerScratch* owner = nullptr; // holds the deflated bytes at [offset, offset + size)
    size_t offset = 0;
    size_t size = 0;
    uLong adler = 1;
    size_t rawSize = 0;
    int level = 0;
    bool ok = false;
};

struct Job {
    const RgbaView& view;
    int bpp;                // bytes a pixel in the file: 1 (palette index), 3 or 4
    const Palette* palette; // set for a palette image
    const std::uint8_t* sameAsAbove; // per row of a palette image: its pixels equal the row above
    int forcedLevel;        // 0: chosen per strip
    bool fastDeflate;       // igzip (a quick encode with the level left to the content), else zlib
    bool mapSourceAtOnce;
};

int chosenLevel(const Job& job, size_t zeros, int repeatedRows, const Strip& strip) {
    if (job.forcedLevel) return job.forcedLevel;
    if (job.fastDeflate) return kIgzipLevel;
    if (job.palette) return repeatedRows >= kFlatShare * (strip.rows - 1) ? kFlatLevel : kStrongLevel;
    const double share = double(zeros) / (double(strip.rows) * job.view.width * job.bpp);
    return share >= kFlatShare ? kFlatLevel : share >= kSparseShare ? kStrongLevel : kFastLevel;
}

// Maps the pages of the source's rows [first, end) in one call before they are read. A fresh
// screen grab is shared memory the X server has just written: read row by row it takes a page
// fault for every 4 KB (about 2,000 for a 1920x1080 grab, a few milliseconds of kernel time in a
// one-shot capture); populated at once the kernel maps them in a batch. Each worker populates
// the rows it reads, so the work stays spread over the workers. Where the call is not supported
// (kernels before 5.14) the rows fault in as before.
void prefaultRows(const RgbaView& view, int first, int end) {
#ifdef MADV_POPULATE_READ
    static const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0 || end <= first) return;
    const auto from = reinterpret_cast<std::uintptr_t>(view.data + view.stride * std::size_t(first));
    const auto to = reinterpret_cast<std::uintptr_t>(view.data + view.stride * std::size_t(end - 1)) + std::size_t(view.width) * 4;
    const auto start = from & ~std::uintptr_t(pageSize - 1);
    ::madvise(reinterpret_cast<void*>(start), to - start, MADV_POPULATE_READ);
#else
    (void)view, (void)first, (void)end;
#endif
}

// Deflates one strip's filtered bytes with igzip into the worker's output. Every strip but the
// last ends with a sync flush (an empty stored block that leaves the stream on a byte boundary
// without ending it), so the strips join into one stream as zlib's do; the last one ends it.
void fastDeflateStrip(WorkerScratch& s, Strip& strip, std::uint8_t* raw, size_t rawSize, bool last) {
    s.startFastDeflate(strip.level);
    isal_zstream& z = *s.fast;
    z.next_in = raw;
    z.avail_in = static_cast<std::uint32_t>(rawSize);
    z.end_of_stream = last ? 1 : 0;
    z.flush = last ? NO_FLUSH : SYNC_FLUSH;
    // igzip's output depends on the room it is given (once it runs short it ends blocks where
    // it stops), so every strip gets the same room for the same input whatever the worker's
    // buffer holds: enough for stored blocks, a little above the input, so it never runs short
    // at level 1; more, in fixed steps, if it ever does.
    size_t room = rawSize + rawSize / 16 + 1024;
    for (;;) {
        // Keeps what this strip wrote so far as well as the strips before it.
        s.out.grow(s.outUsed + z.total_out + room, s.outUsed + z.total_out);
        z.next_out = s.out.data() + s.outUsed + z.total_out;
        z.avail_out = static_cast<std::uint32_t>(room);
        const std::uint32_t before = z.total_in + z.total_out;
        if (isal_deflate(&z) != COMP_OK) return;
        const bool done = z.avail_in == 0 && z.internal_state.state == (last ? ZSTATE_END : ZSTATE_NEW_HDR);
        if (done) break;
        if (z.avail_out != 0 && z.total_in + z.total_out == before) return; // no progress: give up
        room = rawSize / 2 + 1024;
    }
    strip.ok = true;
    strip.owner = &s;
    strip.offset = s.outUsed;
    strip.size = z.total_out;
    s.outUsed += strip.size;
}

void encodeStrip(const Job& job, Strip& strip, bool last, WorkerScratch& s) {
    const RgbaView& v = job.view;
    if (job.mapSourceAtOnce) prefaultRows(v, std::max(0, strip.firstRow - 1), strip.firstRow + strip.rows);
    const size_t rowBytes = static_cast<size_t>(v.width) * job.bpp;
    const size_t rawSize = (rowBytes + 1) * strip.rows;
    s.raw.reset(rawSize);
    std::uint8_t* raw = s.raw.data();
    size_t zeros = 0;
    int repeated = 0;
    if (job.palette) {
        // Indices are not numbers that predict each other: rows go unfiltered.
        for (int i = 0; i < strip.rows; ++i) {
            std::uint8_t* row = raw + i * (rowBytes + 1);
            row[0] = 0;
            if (i > 0 && job.sameAsAbove[strip.firstRow + i]) {
                std::memcpy(row + 1, row - rowBytes, rowBytes);
                ++repeated;
                continue;
            }
            detail::indexRow(v, strip.firstRow + i, job.palette->index, row + 1);
            if (i > 0 && std::memcmp(row + 1, row - rowBytes, rowBytes) == 0) ++repeated;
        }
    } else {
        s.prev.reset(rowBytes);
        s.cur.reset(rowBytes);
        s.candidates.reset(rowBytes * 3);
        std::uint8_t* prev = s.prev.data();
        std::uint8_t* cur = s.cur.data();
        bool havePrev = false;
        if (strip.firstRow > 0) {
            detail::packRow(v, strip.firstRow - 1, job.bpp, prev);
            havePrev = true;
        }
        for (int i = 0; i < strip.rows; ++i) {
            detail::packRow(v, strip.firstRow + i, job.bpp, cur);
            zeros += detail::filterRow(cur, havePrev ? prev : nullptr, rowBytes, job.bpp, raw + i * (rowBytes + 1),
                                       s.candidates.data());
            std::swap(prev, cur);
            havePrev = true;
        }
    }
    strip.rawSize = rawSize;
    strip.adler = detail::adler32Of(raw, rawSize);
    strip.level = chosenLevel(job, zeros, repeated, strip);

    if (job.fastDeflate) {
        fastDeflateStrip(s, strip, raw, rawSize, last);
        return;
    }
    if (!s.startDeflate(strip.level)) return;
    const size_t bound = deflateBound(&s.zs, rawSize) + 16;
    s.out.grow(s.outUsed + bound, s.outUsed);
    s.zs.next_in = raw;
    s.zs.avail_in = static_cast<uInt>(rawSize);
    s.zs.next_out = s.out.data() + s.outUsed;
    s.zs.avail_out = static_cast<uInt>(bound);
    // A sync flush ends each strip on a byte boundary so the strips join into one stream.
    const int rc = deflate(&s.zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.ok = last ? rc == Z_STREAM_END : rc == Z_OK;
    strip.owner = &s;
    strip.offset = s.outUsed;
    strip.size = s.zs.total_out;
    s.outUsed += strip.size;
}

// Runs work(i, scratch) for i in [0, count) on one thread per scratch (the caller's among them).
template <typename Work>
void runParallel(int count, std::vector<std::unique_ptr<WorkerScratch>>& scratch, Work work) {
    runOnThreads(static_cast<int>(scratch.size()), count, [&](int i, int worker) { work(i, *scratch[static_cast<std::size_t>(worker)]); });
}

// Tasks that are running or waiting to run right now, machine-wide (the fourth field of
// /proc/loadavg, "running/total"), this thread included; none when it cannot be read.
std::optional<unsigned> runnableTasks() {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = 0;
    unsigned running = 0, total = 0;
    double a, b, c;
    if (std::sscanf(text, "%lf %lf %lf %u/%u", &a, &b, &c, &running, &total) != 5 || running == 0) return std::nullopt;
    return running;
}

// Splits `height` rows into strips of about 256 KiB of filtered bytes each (at least 32 rows,
// which keeps the deflate dictionary useful): enough to pay for a worker's start. The strips
// depend on the image alone, so the bytes written never depend on the machine or its load.
std::vector<Strip> stripsFor(int width, int height, int bpp) {
    const size_t filteredRowBytes = static_cast<size_t>(width) * bpp + 1;
    const int rowsPerStrip = static_cast<int>(std::max<size_t>(32, (size_t(256) << 10) / filteredRowBytes + 1));
    const int count = std::max(1, (height + rowsPerStrip - 1) / rowsPerStrip);
    std::vector<Strip> strips(count);
    int base = height / count, extra = height % count, row = 0;
    for (int i = 0; i < count; ++i) {
        strips[i].firstRow = row;
        strips[i].rows = base + (i < extra ? 1 : 0);
        row += strips[i].rows;
    }
    return strips;
}

void putBigEndian(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

unsigned pngWorkersFor(unsigned usable, std::optional<unsigned> runnable) {
    usable = std::max(1u, usable);
    if (!runnable) return usable;
    // Other runnable tasks hold cores that a worker would only share: a worker on a busy core
    // adds its start and its cache misses to the CPU bill and takes turns with the load, so the
    // capture gets as many workers as there are cores nobody else wants (at least one).
    const unsigned others = *runnable > 0 ? *runnable - 1 : 0;
    return others >= usable ? 1u : usable - others;
}

bool releaseIdlePngScratch(std::chrono::steady_clock::duration idleFor) {
    return ScratchPool::shared().releaseIfIdle(idleFor);
}

size_t keptPngScratchBytes() { return ScratchPool::shared().keptBytes(); }

std::vector<std::uint8_t> encodePng(const RgbaView& view, const PngEncodeOptions& options, PngEncodeReport* report) {
    if (view.width <= 0 || view.height <= 0 || view.data == nullptr) throw PngError("cannot encode an empty image");
    if (view.width > (1 << 24) || view.height > (1 << 24)) throw PngError("image too large to encode");
    if (options.level < 0 || options.level > 9) throw PngError("deflate level out of range");
    const int channels = (view.opaque || (options.dropOpaqueAlpha && allOpaque(view))) ? 3 : 4;
    const unsigned threads =
        std::max(1u, options.threads ? options.threads : pngWorkersFor(usableCores(), runnableTasks()));

    // Each worker's scratch comes from the pool and goes back to it on every path.
    std::vector<std::unique_ptr<WorkerScratch>> scratch;
    struct GiveBack {
        std::vector<std::unique_ptr<WorkerScratch>>& scratch;
        bool keep;
        ~GiveBack() {
            for (auto& s : scratch)
                if (s) ScratchPool::shared().give(std::move(s), keep);
        }
    } giveBack{scratch, options.keepScratch};
    auto ensureWorkers = [&](size_t n) {
        while (scratch.size() < n) scratch.push_back(ScratchPool::shared().take());
    };

    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
    auto phase = Clock::now();
    // Colours counted in bands that depend on the image alone, merged in band order.
    Palette palette;
    bool indexed = false;
    std::vector<std::uint8_t> sameAsAbove;
    if (options.palette) {
        sameAsAbove.assign(static_cast<size_t>(view.height), 0);
        const int bands = std::clamp(view.height / 16, 1, 32);
        std::vector<ColourSet> sets(bands);
        std::atomic<bool> tooMany{false};
        ensureWorkers(std::min<size_t>(threads, bands));
        runParallel(bands, scratch, [&](int i, WorkerScratch&) {
            const int first = static_cast<int>(std::int64_t(view.height) * i / bands);
            const int end = static_cast<int>(std::int64_t(view.height) * (i + 1) / bands);
            if (options.mapSourceAtOnce) prefaultRows(view, first, end);
            detail::collectColours(view, first, end, sets[i], tooMany, sameAsAbove.data());
        });
        indexed = !tooMany && detail::mergePalette(view, sets, palette);
    }
    const double paletteMs = options.palette ? msSince(phase) : 0;
    phase = Clock::now();

    const int bpp = indexed ? 1 : channels;
    std::vector<Strip> strips = stripsFor(view.width, view.height, bpp);
    const int stripCount = static_cast<int>(strips.size());
    const bool fastDeflate = options.effort == PngEffort::quick && options.level == 0;
    const Job job{view, bpp, indexed ? &palette : nullptr, sameAsAbove.data(), options.level, fastDeflate, options.mapSourceAtOnce};
    ensureWorkers(std::min<size_t>(threads, strips.size()));
    runParallel(stripCount, scratch,
                [&](int i, WorkerScratch& s) { encodeStrip(job, strips[i], i == stripCount - 1, s); });
    const double stripsMs = msSince(phase);
    phase = Clock::now();

    uLong adler = 1;
    size_t total = 0;
    for (auto& s : strips) {
        if (!s.ok) throw PngError("deflate failed");
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.rawSize));
        total += s.size;
    }

    std::vector<std::uint8_t> out;
    out.reserve(total + palette.plte.size() + palette.trns.size() + 128);
    out.assign(kSignature, kSignature + 8);
    std::uint8_t ihdr[13];
    putBigEndian(ihdr, static_cast<std::uint32_t>(view.width));
    putBigEndian(ihdr + 4, static_cast<std::uint32_t>(view.height));
    ihdr[8] = 8;
    ihdr[9] = indexed ? 3 : channels == 4 ? 6 : 2;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    putChunk(out, "IHDR", ihdr, 13);
    if (options.pixelsPerMetre) {
        std::uint8_t phys[9];
        putBigEndian(phys, options.pixelsPerMetre);
        putBigEndian(phys + 4, options.pixelsPerMetre);
        phys[8] = 1;
        putChunk(out, "pHYs", phys, 9);
    }
    if (indexed) {
        putChunk(out, "PLTE", palette.plte.data(), palette.plte.size());
        if (!palette.trns.empty()) putChunk(out, "tRNS", palette.trns.data(), palette.trns.size());
    }
    // One IDAT holding the zlib header, every strip and the Adler-32 of the whole raw stream,
    // written straight into the file's bytes.
    put32(out, static_cast<std::uint32_t>(total + 6));
    const size_t idatAt = out.size();
    const char idatType[4] = {'I', 'D', 'A', 'T'};
    out.insert(out.end(), idatType, idatType + 4);
    out.push_back(0x78);
    out.push_back(0x01);
    for (auto& s : strips) out.insert(out.end(), s.owner->out.data() + s.offset, s.owner->out.data() + s.offset + s.size);
    put32(out, static_cast<std::uint32_t>(adler));
    put32(out, detail::crc32Of(out.data() + idatAt, out.size() - idatAt));
    putChunk(out, "IEND", nullptr, 0);

    if (report) {
        report->layout = indexed ? PngEncodeReport::Layout::indexed
                                 : channels == 4 ? PngEncodeReport::Layout::rgba : PngEncodeReport::Layout::rgb;
        report->colours = indexed ? palette.index.size() : 0;
        report->deflater = fastDeflate ? PngEncodeReport::Deflater::igzip : PngEncodeReport::Deflater::zlib;
        report->stripLevels.clear();
        for (auto& s : strips) report->stripLevels.push_back(s.level);
        report->paletteMs = paletteMs;
        report->stripsMs = stripsMs;
        report->assembleMs = msSince(phase);
        report->workers = static_cast<unsigned>(scratch.size());
    }
    return out;
}

} // namespace quillora::platform
