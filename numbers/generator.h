#pragma once
// The number list generator without its window: the integer conversion of the
// two counts, the output file, and the writer that turns a range of counts
// into lines "front + count + rear" CR LF on a file descriptor.
//
// The writer keeps the count as decimal text and increments it in place, and
// writes whole blocks of lines at a time, so that a run of billions of lines
// goes at the speed of the disk. What reached the file is measured in bytes and
// turned back into complete lines, which keeps the hot loop free of counting.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace orlavo {

// A signed 32-bit integer as the run-time's conversion reads it: leading
// blanks, an optional sign, then decimal digits or hex digits after "$" or
// "0x". Nothing may follow the digits. Nothing when the text is no such value.
std::optional<qint32> parseInt32(QStringView text) noexcept;
// The same, raising EConvertError "'text' is not a valid integer value".
qint32 strToInt(const QString &text);

struct NumberRange {
    QByteArray front; // written before each count, byte for byte
    qint32 first = 0;
    qint32 last = -1;  // no line when last < first
    QByteArray rear;   // written after each count, before CR LF
};

// Lines from first to last inclusive; 4294967296 for the widest range.
quint64 lineCount(qint32 first, qint32 last) noexcept;
// Bytes that all lines of the range take.
quint64 outputSize(const NumberRange &range) noexcept;
// How many complete lines the first `bytes` bytes of the output hold.
quint64 linesWithin(const NumberRange &range, quint64 bytes) noexcept;

struct WriteResult {
    quint64 lines = 0; // complete lines that reached the file
    quint64 bytes = 0; // bytes that the file holds
    int error = 0;     // errno of the failed write, 0 when all was written
};

inline constexpr std::chrono::milliseconds kProgressInterval{50};
inline constexpr std::size_t kWriteBufferSize = std::size_t(1) << 20;

// Called with the complete lines in the file so far, at most once per interval.
using ProgressFn = std::function<void(quint64 lines)>;

// Writes every line of range to fd. A failed write ends the run; the result
// then says how far it got and why it stopped, and a regular file is cut back
// to its last complete line.
WriteResult writeNumberLines(int fd, const NumberRange &range, const ProgressFn &progress = {},
                             std::chrono::milliseconds interval = kProgressInterval);

// The run's output file: created, or emptied when it exists. Released by the
// destructor on every path; close() is the checked end of a successful run.
class OutputFile final {
public:
    // Raises the run-time's I/O error ("File access denied", ...) on failure.
    explicit OutputFile(const QString &path);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    int fd() const noexcept { return m_fd; }
    const QString &path() const noexcept { return m_path; }
    // Raises the run-time's I/O error when the last data cannot be stored.
    void close();

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace orlavo
