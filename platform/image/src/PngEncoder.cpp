#include "quillora/platform/PngCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <memory>
#include <sched.h>
#include <thread>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLORA_PNG_X86 1
#endif

namespace quillora::platform {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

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
    uLong crc = crc32(0, out.data() + typeAt, static_cast<uInt>(4 + size));
    put32(out, static_cast<std::uint32_t>(crc));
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
    void reset(size_t n) {
        if (n > size) {
            bytes.reset(new std::uint8_t[n]);
            size = n;
        }
    }
    std::uint8_t* data() { return bytes.get(); }
};

#ifdef QUILLORA_PNG_X86
// BGRX to RGB four pixels at a time: one shuffle per 16 bytes. Each store writes 16 bytes of
// which the last 4 are overwritten by the next, so the loop stops while 16 bytes still fit.
__attribute__((target("ssse3"))) int packBgrxToRgbSsse3(const std::uint8_t* src, std::uint8_t* dst, int width) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int x = 0;
    for (; x + 6 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(x) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(x) * 3), _mm_shuffle_epi8(pixels, order));
    }
    return x;
}

bool hasSsse3() {
    static const bool present = __builtin_cpu_supports("ssse3");
    return present;
}
#endif

// Converts one source row into packed RGB or RGBA.
void packRow(const RgbaView& v, int y, int channels, std::uint8_t* dst) {
    const std::uint8_t* src = v.data + v.stride * y;
    const int r = v.bgra ? 2 : 0, b = v.bgra ? 0 : 2;
    if (channels == 4 && !v.bgra && !v.opaque) {
        std::memcpy(dst, src, static_cast<size_t>(v.width) * 4);
        return;
    }
    int x = 0;
#ifdef QUILLORA_PNG_X86
    // The screen grab's case (BGRX written as RGB) is most of every capture's packing.
    if (channels == 3 && v.bgra && hasSsse3()) x = packBgrxToRgbSsse3(src, dst, v.width);
#endif
    src += size_t(x) * 4;
    dst += size_t(x) * channels;
    for (; x < v.width; ++x, src += 4, dst += channels) {
        dst[0] = src[r];
        dst[1] = src[1];
        dst[2] = src[b];
        if (channels == 4) dst[3] = v.opaque ? 255 : src[3];
    }
}

inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// The four candidate filters of one row after its first pixel, with the sum of each one's
// residual magnitudes. Written without branches or aliasing so the compiler turns the loop into
// vector code; the AVX2 copy is picked at run time where the processor has it (scalar SSE2 code
// elsewhere). Residuals are taken as signed bytes: min(v, -v) is |v| for the heuristic.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void filterCandidates(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, size_t from,
                      size_t bytes, int bpp, std::uint8_t* __restrict sub, std::uint8_t* __restrict up,
                      std::uint8_t* __restrict avg, std::uint8_t* __restrict paeth, unsigned long* sums) {
    unsigned long s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = from; i < bytes; ++i) {
        const std::int16_t x = cur[i], a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        const std::int16_t pa = static_cast<std::int16_t>(b > c ? b - c : c - b);
        const std::int16_t pb = static_cast<std::int16_t>(a > c ? a - c : c - a);
        const std::int16_t p2 = static_cast<std::int16_t>(a + b - 2 * c);
        const std::int16_t pc = static_cast<std::int16_t>(p2 < 0 ? -p2 : p2);
        const std::int16_t predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        const std::uint8_t vs = static_cast<std::uint8_t>(x - a);
        const std::uint8_t vu = static_cast<std::uint8_t>(x - b);
        const std::uint8_t va = static_cast<std::uint8_t>(x - ((a + b) >> 1));
        const std::uint8_t vp = static_cast<std::uint8_t>(x - predicted);
        sub[i] = vs;
        up[i] = vu;
        avg[i] = va;
        paeth[i] = vp;
        s0 += std::min<std::uint8_t>(vs, static_cast<std::uint8_t>(-vs));
        s1 += std::min<std::uint8_t>(vu, static_cast<std::uint8_t>(-vu));
        s2 += std::min<std::uint8_t>(va, static_cast<std::uint8_t>(-va));
        s3 += std::min<std::uint8_t>(vp, static_cast<std::uint8_t>(-vp));
    }
    sums[0] += s0;
    sums[1] += s1;
    sums[2] += s2;
    sums[3] += s3;
}

// Chooses the filter per row by the smallest sum of absolute residuals, the usual heuristic.
// Sub and Up suit flat screen content; Average and Paeth keep photos and gradients small.
void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, size_t bytes, int bpp, std::uint8_t* out,
               std::uint8_t* scratch) {
    // A row equal to the one above (flat screen areas, blank lines) filters to zeros with Up,
    // which no other filter beats: skip the four candidates.
    if (prev && std::memcmp(cur, prev, bytes) == 0) {
        out[0] = 2;
        std::memset(out + 1, 0, bytes);
        return;
    }
    std::uint8_t* sub = out + 1;
    if (!prev) {
        // The image's first row: Sub alone (nothing above to predict from).
        out[0] = 1;
        const size_t head = std::min(bytes, static_cast<size_t>(bpp));
        std::memcpy(sub, cur, head);
        for (size_t i = head; i < bytes; ++i) sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
        return;
    }
    // scratch holds three candidate rows: Up, Average, Paeth; Sub is built in place in `out`.
    std::uint8_t* up = scratch;
    std::uint8_t* avg = scratch + bytes;
    std::uint8_t* paeth = scratch + 2 * bytes;
    unsigned long sums[4] = {0, 0, 0, 0};
    // The first pixel has nothing to its left: Sub keeps it, Average halves the byte above and
    // Paeth predicts from above alone.
    const size_t head = std::min(bytes, static_cast<size_t>(bpp));
    for (size_t i = 0; i < head; ++i) {
        sub[i] = cur[i];
        up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        paeth[i] = up[i];
        sums[0] += magnitude(sub[i]);
        sums[1] += magnitude(up[i]);
        sums[2] += magnitude(avg[i]);
        sums[3] += magnitude(paeth[i]);
    }
    filterCandidates(cur, prev, head, bytes, bpp, sub, up, avg, paeth, sums);
    int best = 0;
    for (int f = 1; f < 4; ++f)
        if (sums[f] < sums[best]) best = f;
    out[0] = static_cast<std::uint8_t>(best + 1); // 1 Sub, 2 Up, 3 Average, 4 Paeth
    if (best > 0) std::memcpy(out + 1, scratch + (best - 1) * bytes, bytes);
}

struct Strip {
    int firstRow = 0;
    int rows = 0;
    Uninitialized deflated;
    size_t deflatedSize = 0;
    uLong adler = 1;
    size_t rawSize = 0;
    bool ok = false;
};

// What one worker reuses from strip to strip: the packed rows, the filter candidates and the
// filtered bytes of a strip.
struct StripScratch {
    Uninitialized prev, cur, candidates, raw;
};

void encodeStrip(const RgbaView& v, int channels, int level, bool last, Strip& strip, StripScratch& scratch) {
    const size_t rowBytes = static_cast<size_t>(v.width) * channels;
    scratch.prev.reset(rowBytes);
    scratch.cur.reset(rowBytes);
    scratch.candidates.reset(rowBytes * 3);
    const size_t rawSize = (rowBytes + 1) * strip.rows;
    scratch.raw.reset(rawSize);
    std::uint8_t* prev = scratch.prev.data();
    std::uint8_t* cur = scratch.cur.data();
    std::uint8_t* raw = scratch.raw.data();
    bool havePrev = false;
    if (strip.firstRow > 0) {
        packRow(v, strip.firstRow - 1, channels, prev);
        havePrev = true;
    }
    for (int i = 0; i < strip.rows; ++i) {
        packRow(v, strip.firstRow + i, channels, cur);
        filterRow(cur, havePrev ? prev : nullptr, rowBytes, channels, raw + i * (rowBytes + 1), scratch.candidates.data());
        std::swap(prev, cur);
        havePrev = true;
    }
    strip.rawSize = rawSize;
    strip.adler = adler32(1, raw, static_cast<uInt>(rawSize));

    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const size_t bound = deflateBound(&zs, rawSize) + 16;
    strip.deflated.reset(bound);
    zs.next_in = raw;
    zs.avail_in = static_cast<uInt>(rawSize);
    zs.next_out = strip.deflated.data();
    zs.avail_out = static_cast<uInt>(bound);
    // A sync flush ends each strip on a byte boundary so the strips join into one stream.
    int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.ok = last ? rc == Z_STREAM_END : rc == Z_OK;
    strip.deflatedSize = zs.total_out;
    deflateEnd(&zs);
}

// The cores this process may run on (its affinity mask), not every core of the machine.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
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

namespace {

} // namespace

std::vector<std::uint8_t> encodePng(const RgbaView& view, const PngEncodeOptions& options) {
    if (view.width <= 0 || view.height <= 0 || view.data == nullptr) throw PngError("cannot encode an empty image");
    if (view.width > (1 << 24) || view.height > (1 << 24)) throw PngError("image too large to encode");
    const int channels = (view.opaque || (options.dropOpaqueAlpha && allOpaque(view))) ? 3 : 4;

    const unsigned threads = options.threads ? options.threads : pngWorkersFor(usableCores(), runnableTasks());
    // The strips depend on the image alone, so the bytes written never depend on the machine or
    // its load: each holds about 256 KiB of filtered rows (at least 32 rows, which keeps the
    // deflate dictionary useful), enough to pay for a worker's start.
    const size_t filteredRowBytes = static_cast<size_t>(view.width) * channels + 1;
    const int rowsPerStrip = static_cast<int>(std::max<size_t>(32, (size_t(256) << 10) / filteredRowBytes + 1));
    const int stripCount = std::max(1, (view.height + rowsPerStrip - 1) / rowsPerStrip);
    std::vector<Strip> strips(stripCount);
    int base = view.height / stripCount, extra = view.height % stripCount, row = 0;
    for (int i = 0; i < stripCount; ++i) {
        strips[i].firstRow = row;
        strips[i].rows = base + (i < extra ? 1 : 0);
        row += strips[i].rows;
    }

    std::atomic<int> next{0};
    auto worker = [&] {
        StripScratch scratch;
        for (int i = next++; i < stripCount; i = next++)
            encodeStrip(view, channels, options.level, i == stripCount - 1, strips[i], scratch);
    };
    unsigned workers = std::min<unsigned>(threads, static_cast<unsigned>(stripCount));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();

    uLong adler = 1;
    size_t total = 0;
    for (auto& s : strips) {
        if (!s.ok) throw PngError("deflate failed");
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.rawSize));
        total += s.deflatedSize;
    }

    std::vector<std::uint8_t> out;
    out.reserve(total + 128 + 12);
    out.assign(kSignature, kSignature + 8);
    std::uint8_t ihdr[13];
    auto be = [](std::uint8_t* p, std::uint32_t v) {
        p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
    };
    be(ihdr, static_cast<std::uint32_t>(view.width));
    be(ihdr + 4, static_cast<std::uint32_t>(view.height));
    ihdr[8] = 8;
    ihdr[9] = channels == 4 ? 6 : 2;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    putChunk(out, "IHDR", ihdr, 13);
    if (options.pixelsPerMetre) {
        std::uint8_t phys[9];
        be(phys, options.pixelsPerMetre);
        be(phys + 4, options.pixelsPerMetre);
        phys[8] = 1;
        putChunk(out, "pHYs", phys, 9);
    }
    // One IDAT holding the zlib header, every strip and the Adler-32 of the whole raw stream,
    // written straight into the file's bytes.
    put32(out, static_cast<std::uint32_t>(total + 6));
    const size_t idatAt = out.size();
    const char idatType[4] = {'I', 'D', 'A', 'T'};
    out.insert(out.end(), idatType, idatType + 4);
    out.push_back(0x78);
    out.push_back(0x01);
    for (auto& s : strips) out.insert(out.end(), s.deflated.data(), s.deflated.data() + s.deflatedSize);
    put32(out, static_cast<std::uint32_t>(adler));
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + idatAt, static_cast<uInt>(out.size() - idatAt))));
    putChunk(out, "IEND", nullptr, 0);
    return out;
}

} // namespace quillora::platform
