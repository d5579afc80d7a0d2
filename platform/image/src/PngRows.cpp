#include "PngRows.h"

#include <algorithm>
#include <cstring>
#include <isa-l/crc.h>
#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLORA_PNG_X86 1
#endif

namespace quillora::platform::detail {
namespace {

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

// Adler-32 over 32-byte blocks: the byte sum with SAD against zero, the weighted sum (weights 32
// down to 1) with multiply-adds; the sums are reduced modulo 65521 before they can overflow
// (every 5552 bytes, as zlib does).
__attribute__((target("ssse3"))) std::uint32_t adler32Ssse3(const std::uint8_t* p, size_t size) {
    constexpr std::uint32_t base = 65521;
    constexpr size_t blockBytes = 32, blocksPerReduction = 5552 / blockBytes;
    std::uint32_t s1 = 1, s2 = 0;
    size_t blocks = size / blockBytes;
    size -= blocks * blockBytes;
    const __m128i weightsHigh = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weightsLow = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    while (blocks) {
        const size_t n = std::min(blocks, blocksPerReduction);
        blocks -= n;
        // s1 as it stood before each block adds 32 * s1 to s2: counted once per block in
        // `before`, scaled by 32 at the end.
        __m128i before = _mm_set_epi32(0, 0, 0, static_cast<int>(s1 * n));
        __m128i sum2 = _mm_set_epi32(0, 0, 0, static_cast<int>(s2));
        __m128i sum1 = _mm_setzero_si128();
        for (size_t i = 0; i < n; ++i, p += blockBytes) {
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            before = _mm_add_epi32(before, sum1);
            sum1 = _mm_add_epi32(sum1, _mm_sad_epu8(high, zero));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_maddubs_epi16(high, weightsHigh), ones));
            sum1 = _mm_add_epi32(sum1, _mm_sad_epu8(low, zero));
            sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_maddubs_epi16(low, weightsLow), ones));
        }
        sum2 = _mm_add_epi32(sum2, _mm_slli_epi32(before, 5));
        sum1 = _mm_add_epi32(sum1, _mm_shuffle_epi32(sum1, _MM_SHUFFLE(2, 3, 0, 1)));
        sum1 = _mm_add_epi32(sum1, _mm_shuffle_epi32(sum1, _MM_SHUFFLE(1, 0, 3, 2)));
        sum2 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(2, 3, 0, 1)));
        sum2 = _mm_add_epi32(sum2, _mm_shuffle_epi32(sum2, _MM_SHUFFLE(1, 0, 3, 2)));
        s1 = (s1 + static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum1))) % base;
        s2 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum2)) % base;
    }
    for (; size; --size) {
        s1 += *p++;
        s2 += s1;
    }
    return (s1 % base) | ((s2 % base) << 16);
}
#endif

inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// The five candidate filters of one row after its first pixel, with the sum of each one's
// residual magnitudes. Written without branches or aliasing so the compiler turns the loop into
// vector code (SSE2); where the processor has AVX2, filterCandidatesAvx2 does all but the row's
// last few bytes. Residuals are taken as signed bytes: min(v, -v) is |v| for the heuristic.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void filterCandidates(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev, size_t from,
                      size_t bytes, int bpp, std::uint8_t* __restrict sub, std::uint8_t* __restrict up,
                      std::uint8_t* __restrict avg, std::uint8_t* __restrict paeth, unsigned long* sums) {
    unsigned long s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (size_t i = from; i < bytes; ++i) {
        const std::int16_t x = cur[i], a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
        const std::int16_t pa = static_cast<std::int16_t>(b > c ? b - c : c - b);
        const std::int16_t pb = static_cast<std::int16_t>(a > c ? a - c : c - a);
        const std::int16_t p2 = static_cast<std::int16_t>(a + b - 2 * c);
        const std::int16_t pc = static_cast<std::int16_t>(p2 < 0 ? -p2 : p2);
        const std::int16_t predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        const std::uint8_t vn = static_cast<std::uint8_t>(x);
        const std::uint8_t vs = static_cast<std::uint8_t>(x - a);
        const std::uint8_t vu = static_cast<std::uint8_t>(x - b);
        const std::uint8_t va = static_cast<std::uint8_t>(x - ((a + b) >> 1));
        const std::uint8_t vp = static_cast<std::uint8_t>(x - predicted);
        sub[i] = vs;
        up[i] = vu;
        avg[i] = va;
        paeth[i] = vp;
        s0 += std::min<std::uint8_t>(vn, static_cast<std::uint8_t>(-vn));
        s1 += std::min<std::uint8_t>(vs, static_cast<std::uint8_t>(-vs));
        s2 += std::min<std::uint8_t>(vu, static_cast<std::uint8_t>(-vu));
        s3 += std::min<std::uint8_t>(va, static_cast<std::uint8_t>(-va));
        s4 += std::min<std::uint8_t>(vp, static_cast<std::uint8_t>(-vp));
    }
    sums[0] += s0;
    sums[1] += s1;
    sums[2] += s2;
    sums[3] += s3;
    sums[4] += s4;
}

#ifdef QUILLORA_PNG_X86
bool hasAvx2() {
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}

// |x - y| of unsigned bytes.
__attribute__((target("avx2"))) inline __m256i absDiff(__m256i x, __m256i y) {
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}

// The magnitude sum of 32 residuals taken as signed bytes (min(v, -v)), as four 64-bit sums.
__attribute__((target("avx2"))) inline __m256i magnitudes(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
}

// The five candidates of filterCandidates, 32 bytes at a time in byte lanes; returns where it
// stopped (the rest is left to the scalar loop). Paeth's distances stay in bytes: pa = |b - c|
// and pb = |a - c|, and pc = |(b - c) + (a - c)| is pa + pb when both differences have one sign
// and |pa - pb| otherwise. pc may saturate at 255 there: it then exceeds pa and pb anyway, so
// every comparison comes out as with the exact value.
__attribute__((target("avx2"))) size_t filterCandidatesAvx2(const std::uint8_t* cur, const std::uint8_t* prev,
                                                             size_t from, size_t bytes, int bpp, std::uint8_t* sub,
                                                             std::uint8_t* up, std::uint8_t* avg, std::uint8_t* paeth,
                                                             unsigned long* sums) {
    const __m256i one = _mm256_set1_epi8(1);
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    size_t i = from;
    for (; i + 32 <= bytes; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - bpp));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i - bpp));
        const __m256i pa = absDiff(b, c), pb = absDiff(a, c);
        const __m256i bAtLeastC = _mm256_cmpeq_epi8(_mm256_max_epu8(b, c), b);
        const __m256i aAtLeastC = _mm256_cmpeq_epi8(_mm256_max_epu8(a, c), a);
        const __m256i oneSign = _mm256_cmpeq_epi8(bAtLeastC, aAtLeastC);
        const __m256i pc = _mm256_blendv_epi8(absDiff(pa, pb), _mm256_adds_epu8(pa, pb), oneSign);
        const __m256i paSmallest = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(pa, pb), pa),
                                                    _mm256_cmpeq_epi8(_mm256_min_epu8(pa, pc), pa));
        const __m256i pbNotAbovePc = _mm256_cmpeq_epi8(_mm256_min_epu8(pb, pc), pb);
        const __m256i predicted = _mm256_blendv_epi8(_mm256_blendv_epi8(c, b, pbNotAbovePc), a, paSmallest);
        const __m256i mean = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
        const __m256i vs = _mm256_sub_epi8(x, a), vu = _mm256_sub_epi8(x, b);
        const __m256i va = _mm256_sub_epi8(x, mean), vp = _mm256_sub_epi8(x, predicted);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sub + i), vs);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(up + i), vu);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(avg + i), va);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(paeth + i), vp);
        s0 = _mm256_add_epi64(s0, magnitudes(x));
        s1 = _mm256_add_epi64(s1, magnitudes(vs));
        s2 = _mm256_add_epi64(s2, magnitudes(vu));
        s3 = _mm256_add_epi64(s3, magnitudes(va));
        s4 = _mm256_add_epi64(s4, magnitudes(vp));
    }
    const __m256i* totals[5] = {&s0, &s1, &s2, &s3, &s4};
    for (int f = 0; f < 5; ++f) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), *totals[f]);
        sums[f] += static_cast<unsigned long>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    }
    return i;
}

__attribute__((target("avx2,popcnt"))) size_t zeroBytesAvx2(const std::uint8_t* p, size_t n, size_t& done) {
    const __m256i zero = _mm256_setzero_si256();
    size_t zeros = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        zeros += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)))));
    }
    done = i;
    return zeros;
}
#endif

size_t zeroBytes(const std::uint8_t* __restrict p, size_t n) {
    size_t zeros = 0, i = 0;
#ifdef QUILLORA_PNG_X86
    if (hasAvx2()) zeros = zeroBytesAvx2(p, n, i);
#endif
    for (; i < n; ++i) zeros += p[i] == 0;
    return zeros;
}

} // namespace

std::uint32_t crc32Of(const std::uint8_t* bytes, size_t size) { return crc32_gzip_refl(0, bytes, size); }

std::uint32_t adler32Of(const std::uint8_t* bytes, size_t size) {
#ifdef QUILLORA_PNG_X86
    if (hasSsse3()) return adler32Ssse3(bytes, size);
#endif
    return static_cast<std::uint32_t>(adler32(1, bytes, static_cast<uInt>(size)));
}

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

// Sub and Up suit flat screen content; Average and Paeth keep photos and gradients small; None
// wins on rows whose neighbours predict nothing.
size_t filterRow(const std::uint8_t* cur, const std::uint8_t* prev, size_t bytes, int bpp, std::uint8_t* out,
                 std::uint8_t* scratch) {
    // A row equal to the one above (flat screen areas, blank lines) filters to zeros with Up,
    // which no other filter beats: skip the candidates.
    if (prev && std::memcmp(cur, prev, bytes) == 0) {
        out[0] = 2;
        std::memset(out + 1, 0, bytes);
        return bytes;
    }
    std::uint8_t* sub = out + 1;
    if (!prev) {
        // The image's first row: Sub alone (nothing above to predict from).
        out[0] = 1;
        const size_t head = std::min(bytes, static_cast<size_t>(bpp));
        std::memcpy(sub, cur, head);
        for (size_t i = head; i < bytes; ++i) sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
        return zeroBytes(sub, bytes);
    }
    // scratch holds three candidate rows: Up, Average, Paeth; Sub is built in place in `out`.
    std::uint8_t* up = scratch;
    std::uint8_t* avg = scratch + bytes;
    std::uint8_t* paeth = scratch + 2 * bytes;
    unsigned long sums[5] = {0, 0, 0, 0, 0};
    // The first pixel has nothing to its left: Sub keeps it, Average halves the byte above and
    // Paeth predicts from above alone.
    const size_t head = std::min(bytes, static_cast<size_t>(bpp));
    for (size_t i = 0; i < head; ++i) {
        sub[i] = cur[i];
        up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        paeth[i] = up[i];
        sums[0] += magnitude(cur[i]);
        sums[1] += magnitude(sub[i]);
        sums[2] += magnitude(up[i]);
        sums[3] += magnitude(avg[i]);
        sums[4] += magnitude(paeth[i]);
    }
    size_t from = head;
#ifdef QUILLORA_PNG_X86
    if (hasAvx2() && bytes > head) from = filterCandidatesAvx2(cur, prev, head, bytes, bpp, sub, up, avg, paeth, sums);
#endif
    filterCandidates(cur, prev, from, bytes, bpp, sub, up, avg, paeth, sums);
    int best = 1;
    for (int f : {2, 3, 4, 0})
        if (sums[f] < sums[best]) best = f;
    out[0] = static_cast<std::uint8_t>(best); // 0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth
    if (best == 0) std::memcpy(out + 1, cur, bytes);
    else if (best > 1) std::memcpy(out + 1, scratch + (best - 2) * bytes, bytes);
    return zeroBytes(out + 1, bytes);
}

} // namespace quillora::platform::detail
