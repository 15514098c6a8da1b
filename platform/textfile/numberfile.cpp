#include "numberfile.h"

#include "textfile/scan.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

void countLines(const QString &path, qint32 &totalCount)
{
    const QByteArray native = QFile::encodeName(path);
    Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        raiseInOutError(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) // a folder is refused at the open
        raiseInOutError(EISDIR, path);

    const auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
    std::uint64_t lines = 0;   // LF bytes, each closing one line
    bool openLine = false;     // bytes read since the last LF
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf.get(), kBlock);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            fd.close();
            totalCount = clampCount(lines);
            raiseInOutError(err, path);
        }
        if (got == 0)
            break;
        const char *p = buf.get();
        const auto n = static_cast<std::size_t>(got);
        std::size_t i = 0;
        bool stop = false;
        while (i < n) {
            const std::size_t j = i + textfile_detail::countLfUntilSpecial(p + i, n - i, lines);
            if (j == n)
                break;
            if (p[j] == '\0') {
                fd.close();
                throw ENumberFileRefused(
                    QStringLiteral("号码文件 %1 含有空字节（NUL），不是 GBK 文本（可能以 UTF-16 等 Unicode "
                                   "编码保存），未导入。请把它另存为 ANSI（GBK）编码的文本后再导入")
                        .arg(path));
            }
            // A Ctrl+Z ends the reading only where a line begins.
            const bool lineStart = j == 0 ? !openLine : p[j - 1] == '\n';
            if (lineStart) {
                stop = true;
                break;
            }
            i = j + 1;
        }
        if (stop) {
            openLine = false;
            break;
        }
        openLine = p[n - 1] != '\n';
    }
    fd.close();
    totalCount = clampCount(lines + (openLine ? 1 : 0));
}

} // namespace orlavo
