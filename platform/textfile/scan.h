#pragma once
// Byte kernels shared by the two readings of a number list file. Both walk
// gigabytes, so they go sixteen bytes at a time where the CPU allows it.
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orlavo::textfile_detail {

inline constexpr std::size_t kNoNul = ~std::size_t{0};

// Where the list reading spreads a large load over threads. Tests lower the
// limits to reach the seams between chunks with small files.
struct LoadTuning {
    std::size_t minParallelBytes = std::size_t{32} << 20;
    std::size_t minChunkBytes = std::size_t{8} << 20;
    unsigned maxThreads = 0; // 0: as many as the CPU has, at most 8
};
LoadTuning &loadTuning();

// How many chunks a file of `bytes` is read and scanned in, and where chunk
// c of n begins (chunkStart(bytes, n, n) == bytes).
unsigned chunkCount(std::size_t bytes);
std::size_t chunkStart(std::size_t bytes, unsigned n, unsigned c);

// Runs f(0) .. f(n - 1), on threads of their own where they can be had.
template <class F>
void runChunks(unsigned n, const F &f)
{
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned c = 1; c < n; ++c) {
        try {
            threads.emplace_back([&f, c] { f(c); });
        } catch (const std::system_error &) {
            f(c);
        }
    }
    f(0);
    for (auto &t : threads)
        t.join();
}

// List reading line ends in data[from, to): an LF, or a CR whose next byte is
// not an LF (the byte at `size` counts as "not an LF"). Stops at the first NUL.
struct EndCount {
    std::size_t ends = 0;
    std::size_t nul = kNoNul;
};
EndCount countListEnds(const char *data, std::size_t from, std::size_t to, std::size_t size);

// Calls sink(pos) for every list reading line end at pos in [from, to), in
// order. The range must hold no NUL.
template <class Sink>
void forEachListEnd(const char *data, std::size_t from, std::size_t to, std::size_t size, Sink &&sink)
{
    std::size_t p = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; p + 16 <= to && p + 17 <= size; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p + 1));
        const __m128i end = _mm_or_si128(_mm_cmpeq_epi8(v, lf),
                                         _mm_andnot_si128(_mm_cmpeq_epi8(next, lf), _mm_cmpeq_epi8(v, cr)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(end));
        while (mask) {
            sink(p + static_cast<std::size_t>(__builtin_ctz(mask)));
            mask &= mask - 1;
        }
    }
#endif
    for (; p < to; ++p) {
        const char c = data[p];
        if (c == '\n' || (c == '\r' && (p + 1 >= size || data[p + 1] != '\n')))
            sink(p);
    }
}

// Count reading: adds to lf the LF bytes of p[0, n) that stand before the
// first byte that is a NUL or a Ctrl+Z, and returns that byte's index (n when
// there is none).
std::size_t countLfUntilSpecial(const char *p, std::size_t n, std::uint64_t &lf);

} // namespace orlavo::textfile_detail
