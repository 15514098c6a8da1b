/*
 * Loads a whole number list file into one memory region and indexes where its lines start, so that
 * an entry is just the bytes between two neighbouring offsets. A load reads the file in chunks on
 * several threads, counts the line ends of each chunk, and turns the counts into a place for each
 * chunk in one shared offset array, which the threads then fill side by side. The results reach
 * the members only at the end. Lookups check the index, rebuild the full offset from its two
 * halves and cut off the line end.
 */
#include "numberlist.h"

#include "runtime/exceptions.h"
#include "textfile/scan.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlavo {

using textfile_detail::kNoNul;
using textfile_detail::loadTuning;
using textfile_detail::chunkCount;
using textfile_detail::chunkStart;
using textfile_detail::Region;
using textfile_detail::runChunks;

namespace {

// Closes the descriptor on every way out of its scope, exceptions included. close() sets -1, so
// the destructor does nothing after an explicit close. Copies are forbidden because two owners
// would close the same number twice.
class Fd final {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// What one chunk's thread achieved. Errors are stored, not thrown, because an exception leaving a
// thread's function ends the program; the caller raises them after the join.
struct ChunkRead {
    std::size_t got = 0;
    int err = 0;
};

// The whole file in one buffer; returns the number of bytes read.
std::size_t readWhole(int fd, const struct stat &st, Region &buf, const QString &path)
{
    // The size is used only for a regular file. For a pipe or device expected stays 0 and all the
    // content comes through the read loop below.
    const std::size_t expected = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    std::size_t have = 0;
    bool shortRead = false;
    if (expected > 0) {
        buf.resize(expected);
        const unsigned n = chunkCount(expected);
        std::vector<ChunkRead> reads(n);
        runChunks(n, [&](unsigned c) {
            const std::size_t from = chunkStart(expected, n, c);
            const std::size_t len = chunkStart(expected, n, c + 1) - from;
            ChunkRead &r = reads[c];
            while (r.got < len) {
                // pread takes its own position and leaves the shared file offset alone, so the
                // threads can use one descriptor. A short read is resumed at r.got.
                const ssize_t k = ::pread(fd, buf.data() + from + r.got, len - r.got, static_cast<off_t>(from + r.got));
                if (k < 0) {
                    if (errno == EINTR)
                        continue;
                    r.err = errno;
                    return;
                }
                if (k == 0)
                    return;
                r.got += static_cast<std::size_t>(k);
            }
        });
        // Goes through the chunks in file order so that have counts only bytes without a gap. If
        // three chunks of 10 bytes got 10, 4 and 10, have is 14 and the third chunk is ignored.
        for (unsigned c = 0; c < n; ++c) {
            if (reads[c].err)
                raiseInOutError(reads[c].err, path);
            have += reads[c].got;
            if (reads[c].got < chunkStart(expected, n, c + 1) - chunkStart(expected, n, c)) {
                shortRead = true; // the file shrank meanwhile: what was read is the file
                break;
            }
        }
    }
    // The preads did not move the file offset, so a regular file is first positioned behind the
    // bytes already held. If it has not grown, the first read returns 0 and the loop ends.
    if (!shortRead) {
        // A file that grew, or one whose size the system does not know.
        if (S_ISREG(st.st_mode) && ::lseek(fd, static_cast<off_t>(have), SEEK_SET) < 0)
            raiseInOutError(errno, path);
        char tmp[64 * 1024];
        for (;;) {
            const ssize_t k = ::read(fd, tmp, sizeof tmp);
            if (k < 0) {
                if (errno == EINTR)
                    continue;
                raiseInOutError(errno, path);
            }
            if (k == 0)
                break;
            // Growing may move the mapping, so data() must be asked for again after the resize.
            buf.resize(have + static_cast<std::size_t>(k));
            std::memcpy(buf.data() + have, tmp, static_cast<std::size_t>(k));
            have += static_cast<std::size_t>(k);
        }
    }
    return have;
}

} // namespace

void NumberList::clear() noexcept
{
    m_text.reset();
    m_offsets.reset();
    m_high.clear();
    m_high.shrink_to_fit();
    m_count = 0;
}

void NumberList::checkIndex(qsizetype i) const
{
    if (i < 0 || i >= m_count)
        throw EStringListError(QStringLiteral("List index out of bounds (%1)").arg(i));
}

// Takes 0 to m_count inclusive on a loaded list, the last being the end of the text. A non-empty
// m_high starts with (0, 0), so the step back from upper_bound stays inside it. With (0, 0),
// (1000, 1), index 1500 gets 4 GiB added to its low half.
std::size_t NumberList::offset(qsizetype i) const noexcept
{
    const quint32 low = reinterpret_cast<const quint32 *>(m_offsets.data())[i];
    if (m_high.empty())
        return low;
    auto it = std::upper_bound(m_high.begin(), m_high.end(), i,
                               [](qsizetype v, const std::pair<qsizetype, quint32> &e) { return v < e.first; });
    --it;
    return (static_cast<std::size_t>(it->second) << 32) | low;
}

std::string_view NumberList::view(qsizetype i) const
{
    checkIndex(i);
    const char *text = m_text.data();
    const std::size_t s = offset(i);
    std::size_t e = offset(i + 1);
    // The LF goes first, then a CR before it; a lone CR is caught by the second test alone.
    // "5550001\r\n" starting at 0 has e = 9, then 8, then 7. The e > s tests keep an empty line
    // from reaching into its predecessor.
    if (e > s && text[e - 1] == '\n')
        --e;
    if (e > s && text[e - 1] == '\r')
        --e;
    return {text + s, e - s};
}

QByteArray NumberList::at(qsizetype i) const
{
    const std::string_view v = view(i);
    return QByteArray(v.data(), static_cast<qsizetype>(v.size()));
}

void NumberList::loadFromFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // A directory can be opened read-only, so it has to be turned away here. This throw comes
    // before clear(), which is what keeps the old entries.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(path));

    clear(); // before the read, so that the old and the new text never coexist
    Region text;
    const std::size_t size = readWhole(fd.get(), st, text, path);
    fd.close();

    // Count the line ends per chunk, then write each chunk's line starts from
    // its place in the whole; the text ends at the first NUL.
    const unsigned n = chunkCount(size);
    std::vector<textfile_detail::EndCount> counts(n);
    const char *data = text.data();
    runChunks(n, [&](unsigned c) {
        counts[c] = textfile_detail::countListEnds(data, chunkStart(size, n, c), chunkStart(size, n, c + 1), size);
    });
    std::size_t textEnd = size;
    unsigned used = n;
    // Index 0 is the start of the text, so the start that follows the first line end has index 1.
    // With 3 and 2 ends in two chunks, firstIndex is 1 and 4: the chunks write slots 1 to 3 and 4
    // to 5.
    std::vector<std::size_t> firstIndex(n + 1, 1);
    std::size_t ends = 0;
    for (unsigned c = 0; c < n; ++c) {
        firstIndex[c] = 1 + ends;
        ends += counts[c].ends;
        if (counts[c].nul != kNoNul) {
            textEnd = counts[c].nul;
            used = c + 1;
            break;
        }
    }

    Region offsets((ends + 2) * sizeof(quint32));
    auto *low = reinterpret_cast<quint32 *>(offsets.data());
    low[0] = 0;
    std::vector<std::vector<std::pair<qsizetype, quint32>>> highs(used);
    // No lock is needed: each chunk writes its own slots of low and its own vector in highs. The
    // chunk borders must be computed from the same size and n as in the count.
    runChunks(used, [&](unsigned c) {
        std::size_t k = firstIndex[c];
        auto &h = highs[c];
        // No real high half has this value, so the first line end of the chunk always records an
        // entry.
        quint32 current = ~0u;
        const std::size_t to = std::min(chunkStart(size, n, c + 1), textEnd);
        // A start is at most to, so it fits in 32 bits here. The (k, 0) entry is dropped by the
        // merge below when it repeats the half before it.
        if (to < (std::size_t{1} << 32)) { // the common case: no high halves to track
            h.emplace_back(static_cast<qsizetype>(k), 0);
            quint32 *out = low + k;
            textfile_detail::forEachListEnd(data, chunkStart(size, n, c), to, size,
                                            [&out](std::size_t pos) { *out++ = static_cast<quint32>(pos + 1); });
            return;
        }
        textfile_detail::forEachListEnd(data, chunkStart(size, n, c), to, size, [&](std::size_t pos) {
            const std::size_t start = pos + 1;
            const auto hi = static_cast<quint32>(start >> 32);
            if (hi != current) {
                h.emplace_back(static_cast<qsizetype>(k), hi);
                current = hi;
            }
            low[k++] = static_cast<quint32>(start);
        });
    });

    std::size_t count = ends;
    // Joins the chunks' entries and keeps only real changes: (1, 0), (400, 0), (900, 1) becomes
    // (0, 0), (900, 1).
    std::vector<std::pair<qsizetype, quint32>> high{{0, 0}};
    for (const auto &h : highs)
        for (const auto &e : h)
            if (e.second != high.back().second)
                high.push_back(e);
    auto fullOffset = [&](std::size_t i) -> std::size_t {
        auto it = std::upper_bound(high.begin(), high.end(), static_cast<qsizetype>(i),
                                   [](qsizetype v, const std::pair<qsizetype, quint32> &e) { return v < e.first; });
        --it;
        return (static_cast<std::size_t>(it->second) << 32) | low[i];
    };
    // Keeps the rule that the offset at index count is the end of the text. "a\nb" has one end and
    // its last start 2 lies below 3, so count is 2 and low[2] is 3. For "a\n" the last start
    // equals the end and no entry is added.
    if (fullOffset(ends) < textEnd) {
        // a last line without a line end
        count = ends + 1;
        const auto hi = static_cast<quint32>(textEnd >> 32);
        if (hi != high.back().second)
            high.emplace_back(static_cast<qsizetype>(count), hi);
        low[count] = static_cast<quint32>(textEnd);
    }
    // Only the seed is left, so the text needs no high halves; an empty vector lets offset() skip
    // the search.
    if (high.size() == 1)
        high.clear();

    // Give back what lay behind the NUL; the text itself stays in place.
    text.resize(textEnd);
    // Nothing from here on throws, so a load that failed after clear() leaves an empty list, not a
    // half-filled one.
    m_text = std::move(text);
    m_offsets = std::move(offsets);
    m_high = std::move(high);
    m_count = static_cast<qsizetype>(count);
}

} // namespace orlavo
