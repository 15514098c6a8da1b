/*
 * Parses the two counts, works out how many bytes a range of numbered lines takes, and writes
 * those lines through a 1 MiB buffer. LineWriter::run goes from first to last, choosing at each
 * step between blocks of 100 templated lines and a single line from DecimalCounter. Both paths end
 * in flush, which alone adds to m_written and sets m_error. Within a range a line's length depends
 * only on the text length of its count, so linesWithin can turn bytes written back into complete
 * lines, for progress and for cutting a file after a failure. OutputFile owns the descriptor; the
 * writer only borrows it.
 */
#include "generator.h"

#include "runtime/exceptions.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>

namespace orlavo {

std::optional<qint32> parseInt32(QStringView text) noexcept
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // Empty text, a lone sign, and "$" or "0x" without digits all end here.
    if (i == n)
        return std::nullopt;
    // The magnitude may reach 2^31 only for a negative value.
    const quint64 limit = negative ? quint64(1) << 31 : (quint64(1) << 31) - 1;
    quint64 value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        // The limit is checked after each digit, so value is at most 2^31 before the
        // multiplication and cannot overflow 64 bits, however long the text is.
        value = value * quint64(base) + quint64(digit);
        if (value > limit)
            return std::nullopt;
    }
    // Negated in 64 bits, because 2^31 itself does not fit a qint32 while -2^31 does.
    return negative ? qint32(-qint64(value)) : qint32(value);
}

qint32 strToInt(const QString &text)
{
    if (const auto v = parseInt32(text))
        return *v;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

quint64 lineCount(qint32 first, qint32 last) noexcept
{
    if (last < first)
        return 0;
    // Widened before subtracting: the distance between the extreme counts does not fit 32 bits.
    return quint64(qint64(last) - qint64(first)) + 1;
}

namespace {

// Runs of counts whose decimal text has the same length, in increasing order.
struct Band {
    qint64 from, to;
    int textLength;
};

// Ten negative bands, one for 0..9 and nine for 10 upwards make the 20 entries. For d = 3 the
// loops give -999..-100 with length 4 and 100..999 with length 3.
constexpr std::array<Band, 20> makeBands()
{
    std::array<Band, 20> bands{};
    qint64 pow10[11] = {1};
    for (int d = 1; d <= 10; ++d)
        pow10[d] = pow10[d - 1] * 10;
    int i = 0;
    for (int d = 10; d >= 1; --d) // -(10^d - 1) .. -10^(d-1), the sign included
        bands[i++] = {-(pow10[d] - 1), -pow10[d - 1], d + 1};
    // The widest negative band starts at the smallest qint32. The last positive band still reaches
    // 9999999999, which does no harm because forEachBand clips to the range.
    bands[0].from = std::numeric_limits<qint32>::min();
    bands[i++] = {0, 9, 1};
    for (int d = 2; d <= 10; ++d)
        bands[i++] = {pow10[d - 1], pow10[d] - 1, d};
    return bands;
}

constexpr std::array<Band, 20> kBands = makeBands();

// Calls f(lines, textLength) for each band inside first..last until f says stop.
template <class F> void forEachBand(qint32 first, qint32 last, F &&f) noexcept
{
    if (last < first)
        return;
    // The bands must stay in increasing order: linesWithin uses up its bytes in the order in which
    // the lines are written.
    for (const Band &b : kBands) {
        const qint64 from = std::max<qint64>(b.from, first);
        const qint64 to = std::min<qint64>(b.to, last);
        if (from <= to && !f(quint64(to - from + 1), b.textLength))
            return;
    }
}

} // namespace

quint64 outputSize(const NumberRange &range) noexcept
{
    // The 2 is for CR LF.
    const quint64 fixed = quint64(range.front.size()) + quint64(range.rear.size()) + 2;
    quint64 total = 0;
    forEachBand(range.first, range.last, [&](quint64 lines, int textLength) {
        // For 8..12 with empty front and rear, two lines of 3 bytes and three of 4 bytes make 18.
        total += lines * (fixed + quint64(textLength));
        return true;
    });
    return total;
}

quint64 linesWithin(const NumberRange &range, quint64 bytes) noexcept
{
    const quint64 fixed = quint64(range.front.size()) + quint64(range.rear.size()) + 2;
    quint64 complete = 0;
    forEachBand(range.first, range.last, [&](quint64 lines, int textLength) {
        const quint64 length = fixed + quint64(textLength);
        // With 11 bytes of the range 8..12 and empty parts, the first band takes 2 lines and 6
        // bytes; the remaining 5 bytes hold one 4-byte line, so the answer is 3.
        const quint64 fit = bytes / length;
        if (fit < lines) {
            complete += fit;
            return false;
        }
        complete += lines;
        bytes -= lines * length;
        return true;
    });
    return complete;
}

namespace {

// A count as decimal text, right-aligned in a small buffer, stepped by one
// without converting the number again.
class DecimalCounter {
public:
    explicit DecimalCounter(qint64 value)
    {
        const bool negative = value < 0;
        quint64 m = negative ? quint64(-value) : quint64(value);
        m_begin = kSize;
        // The body runs at least once, so that zero gets its one digit.
        do {
            m_text[--m_begin] = char('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (negative)
            m_text[--m_begin] = '-';
    }
    const char *data() const noexcept { return m_text + m_begin; }
    int size() const noexcept { return kSize - m_begin; }

    void next() noexcept
    {
        if (m_text[m_begin] != '-') {
            // Trailing nines turn to zeros and the digit before them goes up: 199 becomes 200.
            // When all digits were nines, the text grows to the left, as from 999 to 1000.
            int i = kSize - 1;
            while (i >= m_begin && m_text[i] == '9')
                m_text[i--] = '0';
            if (i < m_begin)
                m_text[--m_begin] = '1';
            else
                ++m_text[i];
            return;
        }
        // A negative count moves towards zero: its magnitude goes down.
        if (m_begin == kSize - 2 && m_text[kSize - 1] == '1') {
            m_begin = kSize - 1;
            m_text[m_begin] = '0';
            return;
        }
        // Trailing zeros borrow from the digit before them, so -200 becomes -199. The loop stops
        // because a magnitude above zero has a nonzero digit.
        int i = kSize - 1;
        while (m_text[i] == '0')
            m_text[i--] = '9';
        --m_text[i];
        // The leading digit fell to zero, as in -100 to -099: the sign moves over it and the text
        // shrinks to -99.
        if (i == m_begin + 1 && m_text[i] == '0') {
            m_text[i] = '-';
            ++m_begin;
        }
    }

private:
    // Room enough for the longest count, -2147483648, with its 11 characters.
    static constexpr int kSize = 16;
    char m_text[kSize];
    int m_begin;
};

// Good for one run over one range. An error is kept in m_error, after which flush refuses to write
// and run leaves its loop. Range and progress function are held by reference and must outlive the
// writer.
class LineWriter {
public:
    LineWriter(int fd, const NumberRange &range, const ProgressFn &progress,
               std::chrono::milliseconds interval)
        : m_fd(fd), m_range(range), m_progress(progress), m_interval(interval),
          m_buffer(std::make_unique<char[]>(kWriteBufferSize))
    {
        // Set one interval back, so that the first flush may report at once.
        m_lastReport = std::chrono::steady_clock::now() - interval;
        // Output may start behind existing data; a pipe has no offset, and the -1 then rules out
        // cutting back.
        m_startOffset = ::lseek(fd, 0, SEEK_CUR);
    }

    WriteResult run()
    {
        const quint64 total = lineCount(m_range.first, m_range.last);
        qint64 count = m_range.first;
        const qint64 last = m_range.last;
        quint64 done = 0;
        DecimalCounter counter(count);
        while (done < total && m_error == 0) {
            // For 95..512 with short parts, 95 to 99 go out singly, 100 to 499 as four blocks, and
            // 500 to 512 singly again because fewer than 100 lines are left.
            const qint64 blocks = blocksAhead(count, last);
            if (blocks > 0 && blockFits(count)) {
                writeBlocks(count, blocks);
                count += blocks * 100;
                done += quint64(blocks) * 100;
                // writeBlocks does not move this counter, so it is set anew from count.
                if (count <= last)
                    counter = DecimalCounter(count);
                continue;
            }
            writeLine(counter);
            ++count;
            ++done;
            if (count <= last)
                counter.next();
        }
        flush();
        WriteResult result;
        result.bytes = m_written;
        // Taken from the bytes written, not from done, which also counts lines that were still in
        // the buffer when a write failed.
        result.lines = linesWithin(m_range, m_written);
        result.error = m_error;
        if (m_error != 0)
            dropPartialLine(result);
        return result;
    }

private:
    // A line cut short by the failure would import as a wrong number, so the
    // file is cut back to its last complete line where the descriptor allows.
    void dropPartialLine(WriteResult &result) const
    {
        NumberRange complete = m_range;
        complete.last = qint32(qint64(m_range.first) + qint64(result.lines) - 1);
        // With no complete line the end computed above lies before first, so keep is set to 0
        // without using it.
        const quint64 keep = result.lines > 0 ? outputSize(complete) : 0;
        if (keep == result.bytes || m_startOffset < 0)
            return;
        // The cut is relative to the starting offset, which preserves data that was there before.
        // If it fails, bytes still tells what was written.
        if (::ftruncate(m_fd, off_t(quint64(m_startOffset) + keep)) == 0)
            result.bytes = keep;
    }

    static int digits(qint64 v) noexcept
    {
        int d = 1;
        while (v >= 10) {
            v /= 10;
            ++d;
        }
        return d;
    }

    static int textLength(qint64 count) noexcept
    {
        return count < 0 ? 1 + digits(-count) : digits(count);
    }

    // A block of 100 lines must leave room in the buffer for the next one.
    bool blockFits(qint64 count) const noexcept
    {
        const quint64 length = quint64(m_range.front.size()) + quint64(m_range.rear.size()) + 2 +
                               quint64(textLength(count));
        // The limit is 262144 bytes a block, so lines of up to 2621 bytes qualify; longer ones go
        // through writeLine.
        return length * 100 <= kWriteBufferSize / 4;
    }

    // Whole blocks of 100 lines from count on in which only the last two
    // digits run through 00..99 (99..00 for negative counts), all of one text
    // length and inside the range; 0 when count does not start such a block.
    static qint64 blocksAhead(qint64 count, qint64 last) noexcept
    {
        if (last - count < 99)
            return 0;
        const qint64 inRange = (last - count + 1) / 100;
        if (count >= 100 && count % 100 == 0) {
            qint64 widthEnd = 10;
            while (widthEnd <= count)
                widthEnd *= 10;
            // A block run ends where the count gains a digit, since the template has a fixed line
            // length: from 900 to 5000 only one block is allowed, and the next call starts at
            // 1000.
            return std::min(inRange, (widthEnd - count) / 100);
        }
        if (count <= -100 && -count % 100 == 99) {
            // Upper digits U go down to the smallest U of the same width.
            const qint64 upper = -count / 100;
            qint64 widthStart = 1;
            while (widthStart * 10 <= upper)
                widthStart *= 10;
            // For -1299 upper is 12 and widthStart 10, which allows three blocks: -1299..-1200,
            // -1199..-1100 and -1099..-1000.
            return std::min(inRange, upper - widthStart + 1);
        }
        return 0;
    }

    // The lines of blocksAhead(count, ...) blocks: a template of 100 lines
    // whose upper digits are patched from one block to the next.
    void writeBlocks(qint64 count, qint64 blocks)
    {
        const QByteArray &front = m_range.front;
        const QByteArray &rear = m_range.rear;
        const bool negative = count < 0;
        // The upper part includes the minus sign; for -1299 it is "-12", three characters.
        const int upperLength = textLength(count) - 2;
        const qsizetype upperAt = front.size();
        const qsizetype lowAt = upperAt + upperLength;
        const qsizetype length = lowAt + 2 + rear.size() + 2;
        const qsizetype blockSize = length * 100;
        // Stepping the signed upper part by one moves a negative one towards zero.
        DecimalCounter upper(negative ? -(-count / 100) : count / 100);
        m_block.resize(blockSize);
        char *t = m_block.data();
        for (int j = 0; j < 100; ++j) {
            const int low = negative ? 99 - j : j;
            char *line = t + j * length;
            std::memcpy(line, front.constData(), size_t(front.size()));
            std::memcpy(line + upperAt, upper.data(), size_t(upperLength));
            line[lowAt] = char('0' + low / 10);
            line[lowAt + 1] = char('0' + low % 10);
            std::memcpy(line + lowAt + 2, rear.constData(), size_t(rear.size()));
            line[length - 2] = '\r';
            line[length - 1] = '\n';
        }
        for (qint64 b = 0; b < blocks; ++b) {
            if (b > 0) {
                // Only the digits that the carry touched change; mostly one.
                char old[16];
                // next() changes the text in place, so the old digits are copied first for the
                // comparison.
                std::memcpy(old, upper.data(), size_t(upperLength));
                upper.next();
                const char *now = upper.data();
                int from = 0;
                // This stops inside the text: each step changes a digit, and blocksAhead keeps the
                // length the same. From 12 to 13 one digit is patched per line, from 19 to 20 two.
                while (now[from] == old[from])
                    ++from;
                char *dst = t + upperAt + from;
                if (from == upperLength - 1) {
                    const char c = now[from];
                    for (int j = 0; j < 100; ++j, dst += length)
                        *dst = c;
                } else {
                    const size_t n = size_t(upperLength - from);
                    for (int j = 0; j < 100; ++j, dst += length)
                        std::memcpy(dst, now + from, n);
                }
            }
            // A failed flush has set m_error, so run stops even though it still adds these blocks
            // to its own counts.
            if (m_used + size_t(blockSize) > kWriteBufferSize && !flush())
                return;
            std::memcpy(m_buffer.get() + m_used, t, size_t(blockSize));
            m_used += size_t(blockSize);
        }
    }

    void writeLine(const DecimalCounter &counter)
    {
        const QByteArray &front = m_range.front;
        const QByteArray &rear = m_range.rear;
        const size_t length =
            size_t(front.size()) + size_t(counter.size()) + size_t(rear.size()) + 2;
        if (m_used + length <= kWriteBufferSize) {
            char *p = m_buffer.get() + m_used;
            std::memcpy(p, front.constData(), size_t(front.size()));
            p += front.size();
            std::memcpy(p, counter.data(), size_t(counter.size()));
            p += counter.size();
            std::memcpy(p, rear.constData(), size_t(rear.size()));
            p += rear.size();
            p[0] = '\r';
            p[1] = '\n';
            m_used += length;
            return;
        }
        // The line does not fit in the remaining space, so it is split across flushes; the chain
        // stops at the first part that fails.
        append(front.constData(), size_t(front.size())) &&
            append(counter.data(), size_t(counter.size())) &&
            append(rear.constData(), size_t(rear.size())) && append("\r\n", 2);
    }

    // For parts longer than what is left of the buffer.
    bool append(const char *data, size_t n)
    {
        while (n > 0) {
            if (m_used == kWriteBufferSize && !flush())
                return false;
            const size_t take = std::min(n, kWriteBufferSize - m_used);
            std::memcpy(m_buffer.get() + m_used, data, take);
            m_used += take;
            data += take;
            n -= take;
        }
        return true;
    }

    bool flush()
    {
        if (m_error != 0)
            return false;
        if (m_used == 0)
            return true;
        const char *p = m_buffer.get();
        size_t left = m_used;
        while (left > 0) {
            // A write may take only part of the data, so the loop goes on from where it stopped
            // and counts what was accepted. An interrupted call is simply repeated.
            const ssize_t n = ::write(m_fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno; it is treated as EIO so that the loop
                // cannot spin forever.
                m_error = n < 0 ? errno : EIO;
                m_used = 0;
                return false;
            }
            p += n;
            left -= size_t(n);
            m_written += quint64(n);
        }
        m_used = 0;
        report();
        return true;
    }

    void report()
    {
        if (!m_progress)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Flushes inside the interval are skipped without catching up, so the last report can lag
        // behind the final result.
        if (now - m_lastReport < m_interval)
            return;
        m_lastReport = now;
        m_progress(linesWithin(m_range, m_written));
    }

    int m_fd;
    const NumberRange &m_range;
    const ProgressFn &m_progress;
    std::chrono::milliseconds m_interval;
    std::chrono::steady_clock::time_point m_lastReport;
    std::unique_ptr<char[]> m_buffer;
    off_t m_startOffset = -1; // -1: not a file that can be cut back
    size_t m_used = 0;
    quint64 m_written = 0;
    int m_error = 0;
    QByteArray m_block;
};

} // namespace

WriteResult writeNumberLines(int fd, const NumberRange &range, const ProgressFn &progress,
                             std::chrono::milliseconds interval)
{
    return LineWriter(fd, range, progress, interval).run();
}

OutputFile::OutputFile(const QString &path) : m_path(path)
{
    const QByteArray native = QFile::encodeName(path);
    do {
        // An existing file is emptied right here, before any line is written.
        m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0)
        raiseInOutError(errno, path);
}

OutputFile::~OutputFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void OutputFile::close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    // Cleared before the call, so that the destructor does not close the same number again when an
    // error is raised below.
    m_fd = -1;
    // The descriptor is gone after close() even when it reports an error.
    if (::close(fd) != 0 && errno != EINTR)
        raiseInOutError(errno, m_path);
}

} // namespace orlavo
