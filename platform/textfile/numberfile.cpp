#include "numberfile.h"

#include "textfile/scan.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orlavo {

namespace {

constexpr std::size_t kBlock = 128 * 1024;

qint32 clampCount(std::uint64_t n)
{
    return static_cast<qint32>(std::min<std::uint64_t>(n, std::numeric_limits<qint32>::max()));
}

class Fd final {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

enum class Stop { None, Nul, CtrlZ };

// Adds the LF bytes of p[0, n) to lines up to the byte that ends the reading,
// if there is one: a NUL, or a Ctrl+Z where a line begins.
Stop scanBlock(const char *p, std::size_t n, bool atLineStart, std::uint64_t &lines)
{
    std::size_t i = 0;
    while (i < n) {
        const std::size_t j = i + textfile_detail::countLfUntilSpecial(p + i, n - i, lines);
        if (j == n)
            break;
        if (p[j] == '\0')
            return Stop::Nul;
        if (j == 0 ? atLineStart : p[j - 1] == '\n')
            return Stop::CtrlZ;
        i = j + 1;
    }
    return Stop::None;
}

// One stretch of the file, read and scanned on its own.
struct Stretch {
    std::uint64_t lines = 0;
    Stop stop = Stop::None;
    int err = 0;
    std::size_t got = 0;
    char first = 0;
    char last = 0;
};

// Reads [from, to) with pread, or up to the end of the file with read when
// to is unbounded; atLineStart says whether the first byte begins a line.
void readStretch(int fd, std::size_t from, std::size_t to, bool atLineStart, char *buf, Stretch &out)
{
    std::size_t pos = from;
    for (;;) {
        const std::size_t want = std::min(kBlock, to - pos);
        if (want == 0)
            return;
        const ssize_t k = to == ~std::size_t{0} ? ::read(fd, buf, want)
                                                : ::pread(fd, buf, want, static_cast<off_t>(pos));
        if (k < 0) {
            if (errno == EINTR)
                continue;
            out.err = errno;
            return;
        }
        if (k == 0)
            return;
        const auto n = static_cast<std::size_t>(k);
        if (out.got == 0)
            out.first = buf[0];
        else
            atLineStart = out.last == '\n';
        out.got += n;
        out.stop = scanBlock(buf, n, atLineStart, out.lines);
        if (out.stop != Stop::None)
            return;
        out.last = buf[n - 1];
        pos += n;
    }
}

[[noreturn]] void refuse(const QString &path)
{
    throw ENumberFileRefused(QStringLiteral("号码文件 %1 含有空字节（NUL），不是 GBK 文本（可能以 UTF-16 等 Unicode "
                                            "编码保存），未导入。请把它另存为 ANSI（GBK）编码的文本后再导入")
                                 .arg(path));
}

} // namespace

void countLines(const QString &path, qint32 &totalCount)
{
    const QByteArray native = QFile::encodeName(path);
    const Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        raiseInOutError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) // a folder is refused at the open
        raiseInOutError(EISDIR, path);

    // A large file is read in stretches side by side; the stretches are then
    // taken in file order, as one reading from the start would meet them.
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    const unsigned n = textfile_detail::chunkCount(size);
    std::vector<Stretch> parts(n + 1);
    if (size > 0) {
        std::vector<std::unique_ptr<char[]>> bufs(n);
        for (auto &b : bufs)
            b = std::make_unique_for_overwrite<char[]>(kBlock);
        textfile_detail::runChunks(n, [&](unsigned c) {
            readStretch(fd.get(), textfile_detail::chunkStart(size, n, c), textfile_detail::chunkStart(size, n, c + 1),
                        c == 0, bufs[c].get(), parts[c]);
        });
    }

    std::uint64_t lines = 0;
    bool openLine = false; // bytes since the last LF
    auto take = [&](const Stretch &s, bool startsLine) {
        if (s.got > 0 && startsLine && s.first == 26)
            return false;
        if (s.err) {
            totalCount = clampCount(lines + s.lines);
            raiseInOutError(s.err, path);
        }
        lines += s.lines;
        if (s.stop == Stop::Nul)
            refuse(path);
        if (s.stop == Stop::CtrlZ) {
            openLine = false;
            return false;
        }
        if (s.got > 0)
            openLine = s.last != '\n';
        return true;
    };
    bool more = true;
    for (unsigned c = 0; more && c < n && size > 0; ++c) {
        more = take(parts[c], c > 0 && !openLine);
        const std::size_t length =
            textfile_detail::chunkStart(size, n, c + 1) - textfile_detail::chunkStart(size, n, c);
        if (parts[c].got < length)
            more = false; // the file shrank meanwhile
    }
    if (more) {
        // Whatever lies beyond the size known at the open, or the whole of a
        // file whose size the system does not know.
        if (size > 0 && ::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0)
            raiseInOutError(errno, path);
        const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
        readStretch(fd.get(), size, ~std::size_t{0}, !openLine, buf.get(), parts[n]);
        take(parts[n], !openLine && size > 0);
    }
    totalCount = clampCount(lines + (openLine ? 1 : 0));
}

} // namespace orlavo
