// Reads that fail part-way. This binary replaces read() and pread() with
// versions that, while armed, let a number of bytes of one file through and
// then fail with a chosen errno.
#include "testutil.h"
#include "textfile/numberfile.h"
#include "textfile/numberlist.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Shared by the replaced read() and pread(): while armed, reads of target deliver at most allowed
// bytes in total, then return -1 with err. The count in delivered runs on across both functions
// and across every descriptor open on that file.
struct ReadFailure {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::string target;
    std::size_t allowed = 0;
    std::size_t delivered = 0;
    int err = EIO;
};
ReadFailure g_fail;

// Recognises the file by the link under /proc/self/fd, whatever call opened it. readlink() writes
// no terminator, so the string is built from the returned length; a failed call gives -1 and
// counts as no match.
bool isTarget(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == g_fail.target;
}

template <class Read>
ssize_t guardedRead(int fd, std::size_t n, Read doRead)
{
    // The flag is tested first, so target is looked at only after ArmedFailure has filled it in.
    if (!g_fail.armed.load() || !isTarget(fd))
        return doRead(n);
    std::lock_guard lock(g_fail.mutex);
    if (g_fail.delivered >= g_fail.allowed) {
        errno = g_fail.err;
        return -1;
    }
    // The request is cut to what is left of the allowance: with 300000 allowed and 262144
    // delivered, at most 37856 bytes come through, and the next read fails.
    const ssize_t r = doRead(std::min(n, g_fail.allowed - g_fail.delivered));
    if (r > 0)
        g_fail.delivered += static_cast<std::size_t>(r);
    return r;
}

class ArmedFailure final {
public:
    ArmedFailure(const QString &path, std::size_t allowed, int err)
    {
        // The /proc link shows the path with symbolic links resolved, so the target must be
        // canonical too. The file has to exist by now, or canonicalFilePath() returns an empty
        // string.
        g_fail.target = QFile::encodeName(QFileInfo(path).canonicalFilePath()).toStdString();
        g_fail.allowed = allowed;
        g_fail.delivered = 0;
        g_fail.err = err;
        g_fail.armed = true;
    }
    ~ArmedFailure() { g_fail.armed = false; }
};

int openFileCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    // Goes to the kernel through syscall(), because a call to read() here would come back to this
    // function.
    return guardedRead(fd, n, [&](std::size_t k) { return static_cast<ssize_t>(syscall(SYS_read, fd, buf, k)); });
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
    return guardedRead(fd, n,
                       [&](std::size_t k) { return static_cast<ssize_t>(syscall(SYS_pread64, fd, buf, k, off)); });
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off_t off)
{
    return pread(fd, buf, n, off);
}

namespace {

using namespace orlavo;

QByteArray numbers(int lines)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "138" + QByteArray::number(10000000 + i) + "\r\n";
    return out;
}

TEST(NumberFileReadFailure, CountKeepsTheLinesReadAndClosesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("numbers.txt"));
    const QByteArray file = numbers(30000);
    ASSERT_TRUE(orlavo::test::writeFile(path, file));
    const int filesBefore = openFileCount();

    for (const std::size_t allowed : {std::size_t{0}, std::size_t{300000}}) {
        SCOPED_TRACE(allowed);
        qint32 total = -5;
        try {
            const ArmedFailure failure(path, allowed, EIO);
            countLines(path, total);
            ADD_FAILURE() << "the failed read went unnoticed";
        } catch (const EInOutError &e) {
            EXPECT_EQ(e.code(), EInOutError::codeFromErrno(EIO, path));
        }
        // A line counts once its LF has arrived. Lines are 13 bytes long, so 300000 bytes hold
        // 23076 of them and 12 bytes of the next; with nothing allowed the result is 0, not the -5
        // set above.
        EXPECT_EQ(total, file.left(static_cast<qsizetype>(allowed)).count('\n'));
        EXPECT_EQ(openFileCount(), filesBefore);
    }
}

TEST(NumberFileReadFailure, ListIsLeftEmptyAndTheFileClosed)
{
    QTemporaryDir dir;
    const QString before = dir.filePath(QStringLiteral("before.txt"));
    const QString path = dir.filePath(QStringLiteral("numbers.txt"));
    ASSERT_TRUE(orlavo::test::writeFile(before, numbers(3)));
    ASSERT_TRUE(orlavo::test::writeFile(path, numbers(30000)));
    NumberList list;
    list.loadFromFile(before);
    const int filesBefore = openFileCount();
    try {
        const ArmedFailure failure(path, 1000, EIO);
        list.loadFromFile(path);
        ADD_FAILURE() << "the failed read went unnoticed";
    } catch (const EInOutError &e) {
        EXPECT_EQ(e.code(), EInOutError::codeFromErrno(EIO, path));
    }
    // The three entries loaded before are gone: a read that fails after opening empties the list,
    // unlike a failed open, which keeps it.
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(openFileCount(), filesBefore);
}

} // namespace
