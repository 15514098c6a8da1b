/*
 * Splits a byte range into chunks and finds line ends in it, sixteen bytes at a time with a
 * bytewise loop for the rest. The chunk functions depend only on their arguments and the shared
 * tuning, so separate passes over the same size can reuse the same borders. Both counters leave a
 * block holding a stop byte to the bytewise loop, which finds its exact place.
 */
#include "scan.h"

#include <algorithm>
#include <sched.h>

namespace orlavo::textfile_detail {

LoadTuning &loadTuning()
{
    static LoadTuning tuning;
    return tuning;
}

unsigned chunkCount(std::size_t bytes)
{
    const auto &t = loadTuning();
    if (bytes < t.minParallelBytes || bytes == 0)
        return 1;
    // With the default tuning 100 MiB gives 12 chunks by size, which the thread limit then cuts to
    // 8 or fewer.
    const std::size_t byChunk = std::max<std::size_t>(1, bytes / std::max<std::size_t>(1, t.minChunkBytes));
    unsigned threads = t.maxThreads;
    if (threads == 0) {
        // The processors this process may run on, not all those of the machine.
        cpu_set_t set;
        const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        threads = static_cast<unsigned>(std::clamp(usable, 1, 8));
    }
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(byChunk, threads)));
}

std::size_t chunkStart(std::size_t bytes, unsigned n, unsigned c)
{
    // The first bytes % n chunks are one byte longer: 10 bytes in 3 chunks start at 0, 4 and 7,
    // and c = 3 gives 10.
    return (bytes / n) * c + std::min<std::size_t>(c, bytes % n);
}

#if defined(__SSE2__)
namespace {
// Sums the byte counters of acc (each at most 255).
std::uint64_t sumBytes(__m128i acc)
{
    // Gives one sum for each half of the register; the two are added below.
    const __m128i s = _mm_sad_epu8(acc, _mm_setzero_si128());
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s))
         + static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}
} // namespace
#endif

EndCount countListEnds(const char *data, std::size_t from, std::size_t to, std::size_t size)
{
    EndCount out;
    std::size_t p = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
        // Byte counters overflow after 255 rounds; fold them before that.
        __m128i acc = zero;
        int rounds = 0;
        // next is loaded from p + 1 and so reads up to p + 17, which must not pass the end of the
        // data.
        for (; rounds < 255 && p + 16 <= to && p + 17 <= size; ++rounds, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))
                break;
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p + 1));
            const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(v, lf),
                                             _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(v, cr)));
            // A matching byte compares as 0xFF, which is -1, so subtracting it adds one to its
            // counter.
            acc = _mm_sub_epi8(acc, end);
        }
        out.ends += sumBytes(acc);
        if (rounds < 255)
            break;
    }
#endif
    for (; p < to; ++p) {
        const char c = data[p];
        if (c == '\0') {
            out.nul = p;
            return out;
        }
        // The look ahead is bounded by size, not by to. A CR LF split between two chunks is
        // therefore counted once, by the chunk that holds the LF.
        if (c == '\n' || (c == '\r' && (p + 1 >= size || data[p + 1] != '\n')))
            ++out.ends;
    }
    return out;
}

std::size_t countLfUntilSpecial(const char *p, std::size_t n, std::uint64_t &lf)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i sub = _mm_set1_epi8(26);
    const __m128i zero = _mm_setzero_si128();
    for (;;) {
        __m128i acc = zero;
        int rounds = 0;
        for (; rounds < 255 && i + 16 <= n; ++rounds, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, sub))))
                break;
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
        }
        lf += sumBytes(acc);
        // Fewer than 255 rounds means that the data ran short or a stop byte turned up; a full 255
        // only means that the counters had to be emptied.
        if (rounds < 255)
            break;
    }
#endif
    for (; i < n; ++i) {
        const char c = p[i];
        if (c == '\0' || c == 26)
            return i;
        if (c == '\n')
            ++lf;
    }
    return n;
}

} // namespace orlavo::textfile_detail
