/*
 * Checks the path from typed text to a finished file of numbered lines: parsing 32-bit integers,
 * counting lines, and writing front, number, rear and CRLF for each value of a range. Most writing
 * tests go through writeToFile, which opens an OutputFile, runs writeNumberLines on its descriptor
 * and reads the bytes back. Larger ranges are compared with plainLines, a slow but simple
 * reference. Failures are provoked with /dev/full and a limit on file size, to check that the
 * reported counts agree with what is on disk.
 */
#include "filesizelimit.h"
#include "generator.h"

#include "runtime/exceptions.h"
#include "runtime/gbk.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

using namespace orlavo;

namespace {

constexpr qint32 kMin = std::numeric_limits<qint32>::min();
constexpr qint32 kMax = std::numeric_limits<qint32>::max();

// The lines formed one at a time, the obvious way.
QByteArray plainLines(const NumberRange &r)
{
    QByteArray out;
    // The counter is 64 bits wide because a 32-bit one would overflow when stepping past a last
    // value of 2147483647.
    for (qint64 c = r.first; c <= r.last; ++c)
        out += r.front + QByteArray::number(c) + r.rear + "\r\n";
    return out;
}

NumberRange range(const QByteArray &front, qint32 first, qint32 last, const QByteArray &rear = {})
{
    NumberRange r;
    r.front = front;
    r.first = first;
    r.last = last;
    r.rear = rear;
    return r;
}

struct Written {
    WriteResult result;
    QByteArray bytes;
};

// The inner block destroys the OutputFile before the file is read back. close is called after a
// successful run alone, so after a failed one the result still carries the write error.
Written writeToFile(const QString &path, const NumberRange &r, const ProgressFn &progress = {},
                    std::chrono::milliseconds interval = kProgressInterval)
{
    Written w;
    {
        OutputFile out(path);
        w.result = writeNumberLines(out.fd(), r, progress, interval);
        if (w.result.error == 0)
            out.close();
    }
    w.bytes = test::readFile(path);
    return w;
}

} // namespace

TEST(StrToInt, AcceptsWhatTheRunTimeAccepts)
{
    // Leading spaces are skipped, then come one optional sign and an optional $ or 0x; trailing
    // spaces, tabs and full-width digits are refused. Hex digits give a magnitude, not a bit
    // pattern: $80000000 is 2147483648 and too large, while -$80000000 is exactly the minimum.
    const struct {
        const char16_t *text;
        std::optional<qint32> value;
    } rows[] = {
        {u"0", 0},
        {u"8", 8},
        {u"007", 7},
        {u"-2", -2},
        {u"+5", 5},
        {u"   12", 12},
        {u"  -12", -12},
        {u"$1F", 31},
        {u"0x1F", 31},
        {u"0X1f", 31},
        {u"-$1F", -31},
        {u"2147483647", kMax},
        {u"-2147483648", kMin},
        {u"$7FFFFFFF", kMax},
        {u"-$80000000", kMin},
        {u"-0x80000000", kMin},
        {u"", std::nullopt},
        {u"   ", std::nullopt},
        {u"12 ", std::nullopt},
        {u"1 2", std::nullopt},
        {u"- 5", std::nullopt},
        {u"--5", std::nullopt},
        {u"\t5", std::nullopt},
        {u"2147483648", std::nullopt},
        {u"-2147483649", std::nullopt},
        {u"$80000000", std::nullopt},
        {u"0x100000000", std::nullopt},
        {u"99999999999999999999999", std::nullopt},
        {u"$", std::nullopt},
        {u"0x", std::nullopt},
        {u"$G", std::nullopt},
        {u"1F", std::nullopt},
        {u"1e3", std::nullopt},
        {u"１２", std::nullopt},
    };
    for (const auto &r : rows) {
        const QString text = QString::fromUtf16(r.text);
        EXPECT_EQ(parseInt32(text), r.value) << '"' << text.toStdString() << '"';
    }
}

TEST(StrToInt, RefusalNamesTheTextAsTyped)
{
    EXPECT_EQ(strToInt(QStringLiteral(" -$1f")), -31);
    // The message must quote the input unchanged, including the trailing space, the empty text and
    // characters outside ASCII.
    const QString refused[] = {QString(), QStringLiteral("12 "), QStringLiteral("号码")};
    for (const QString &text : refused) {
        try {
            strToInt(text);
            ADD_FAILURE() << "accepted " << text.toStdString();
        } catch (const EConvertError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        }
    }
}

TEST(Lines, CountIsSixtyFourBit)
{
    // The full range has 2147483647 + 2147483648 + 1 = 2^32 lines, one more than an unsigned
    // 32-bit count can hold. A first value above the last gives an empty range, not a negative
    // count.
    EXPECT_EQ(lineCount(kMin, kMax), quint64(4294967296));
    EXPECT_EQ(lineCount(kMax, kMax), 1u);
    EXPECT_EQ(lineCount(8, 11), 4u);
    EXPECT_EQ(lineCount(5, 4), 0u);
    EXPECT_EQ(lineCount(kMax, kMin), 0u);
}

TEST(Lines, ExactBytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    // Numbers are not padded, so 9 is followed by 10 and the line grows, and a minus sign comes
    // after the front text, as in "7-2". In the GBK row the literal is split before "1" because
    // the hex escape would otherwise take in that digit.
    const struct {
        NumberRange r;
        QByteArray expected;
    } rows[] = {
        {range("7", 8, 11), "78\r\n79\r\n710\r\n711\r\n"},
        {range("7", -2, 1), "7-2\r\n7-1\r\n70\r\n71\r\n"},
        {range("", 5, 5), "5\r\n"},
        {range("x", 5, 4), ""},
        {range("", kMax, kMax), "2147483647\r\n"},
        {range("", kMin, kMin + 1), "-2147483648\r\n-2147483647\r\n"},
        {range(" a", 0, 0, "b "), " a0b \r\n"},
        {range(toGbk(QStringLiteral("号码")), 1, 1, toGbk(QStringLiteral("尾"))),
         "\xBA\xC5\xC2\xEB" "1" "\xCE\xB2\r\n"},
    };
    for (const auto &row : rows) {
        // The rows share one path, so the empty range also shows that the previous row's content
        // is gone.
        const Written w = writeToFile(path, row.r);
        EXPECT_EQ(w.bytes, row.expected) << row.r.first << ".." << row.r.last;
        EXPECT_EQ(w.result.error, 0);
        EXPECT_EQ(w.result.lines, lineCount(row.r.first, row.r.last));
        EXPECT_EQ(w.result.bytes, quint64(row.expected.size()));
    }
}

// Ranges that cross the writer's block and width boundaries, the ends of the
// 32-bit range, and parts too long for blocks or for the buffer.
TEST(Lines, SameAsOneByOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.txt"));
    // Examples are 9999 to 10000, where the width grows, and -10000 to -9999, where it shrinks.
    // The last row's front is 3 MiB, so a single line is longer than the write buffer.
    const NumberRange rows[] = {
        range("138", 0, 250000),
        range("", 9950, 10150, "#"),
        range("9", 99, 201),
        range("", 1, 100),
        range("-", -1050, 1050),
        range("x", -250000, 5),
        range("", -12050, -9850, "y"),
        range("", 999999899, 1000000150),
        range("", kMax - 250, kMax),
        range("", kMin, kMin + 250),
        range(QByteArray(3000, 'f'), 95, 420, "r"),
        range(QByteArray(3 << 20, 'F'), 98, 101, QByteArray(5, 'R')),
    };
    for (const NumberRange &r : rows) {
        const Written w = writeToFile(path, r);
        EXPECT_EQ(w.result.error, 0);
        EXPECT_EQ(w.result.lines, lineCount(r.first, r.last));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
        EXPECT_TRUE(w.bytes == plainLines(r)) << r.first << ".." << r.last;
        // The predicted size must agree with the bytes really written.
        EXPECT_EQ(outputSize(r), quint64(w.bytes.size()));
    }
}

TEST(Lines, CompleteLinesWithinAnyPrefix)
{
    for (const NumberRange &r : {range("ab", -12, 12), range("", 8, 11, "z"), range("", 3, 2)}) {
        const QByteArray all = plainLines(r);
        // Tries each cut, from nothing to two bytes past the end. A line counts once its line feed
        // is inside: for "8z\r\n" a prefix of 3 gives 0 and one of 4 gives 1.
        for (qsizetype n = 0; n <= all.size() + 2; ++n)
            ASSERT_EQ(linesWithin(r, quint64(n)), quint64(all.left(n).count("\r\n")))
                << r.first << ".." << r.last << " prefix " << n;
    }
    // A limit far beyond the output must give the number of lines in the range, here 2^32, without
    // overflowing on the way.
    EXPECT_EQ(linesWithin(range("", kMin, kMax), std::numeric_limits<quint64>::max()),
              quint64(4294967296));
}

TEST(Lines, OutputFileCreatesAndEmpties)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("list.txt"));
    {
        OutputFile out(path);
        out.close();
    }
    EXPECT_TRUE(QFile::exists(path));
    // The old content would show if the second opening did not truncate the file.
    ASSERT_TRUE(test::writeFile(path, "old\r\nlines\r\n"));
    {
        OutputFile out(path);
        out.close();
    }
    EXPECT_EQ(QFile(path).size(), 0);
}

TEST(Lines, OutputFileRefusals)
{
    QTemporaryDir dir;
    const QString readOnly = dir.filePath(QStringLiteral("ro.txt"));
    ASSERT_TRUE(test::writeFile(readOnly, "keep"));
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
    const struct {
        QString path;
        const char *message;
    } rows[] = {
        {dir.path(), "File access denied"},
        {dir.filePath(QStringLiteral("no/such/folder/x.txt")), "Invalid filename"},
        {readOnly, "File access denied"},
    };
    for (const auto &r : rows) {
        if (r.path == readOnly && ::access(QFile::encodeName(readOnly).constData(), W_OK) == 0)
            continue; // a superuser writes anyway; the folder row still covers the denial
        try {
            OutputFile out(r.path);
            ADD_FAILURE() << "opened " << r.path.toStdString();
        } catch (const EInOutError &e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(r.message)) << r.path.toStdString();
        }
    }
    // A refused opening must leave the content alone, so truncation may not happen before the
    // permission check.
    EXPECT_EQ(test::readFile(readOnly), QByteArray("keep"));
}

TEST(Lines, FullDeviceStopsTheRun)
{
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // /dev/full accepts the open and fails each write with ENOSPC. The 1000 lines come to 7890
    // bytes, which fit in the buffer, so the error appears when it is written out, and lines that
    // were merely buffered must not be counted.
    const WriteResult r = writeNumberLines(fd, range("138", 0, 999));
    ::close(fd);
    EXPECT_EQ(r.error, ENOSPC);
    EXPECT_EQ(r.lines, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(EInOutError::fromErrno(r.error).message(), QStringLiteral("Disk full"));
}

// The write fails part way into a buffer and into a line: the file keeps the
// complete lines, which the result counts.
TEST(Lines, FailedWriteKeepsTheCompleteLines)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cut.txt"));
    const NumberRange r = range("138", 0, 9999999);
    // The 7 additional bytes put the limit just past a whole number of buffers, so a later write
    // is accepted in part before the error comes.
    const rlim_t limit = 3 * kWriteBufferSize + 7;
    Written w;
    {
        test::FileSizeLimit cap(limit);
        ASSERT_TRUE(cap.ok());
        w = writeToFile(path, r);
    }
    EXPECT_EQ(w.result.error, EFBIG);
    EXPECT_EQ(EInOutError::fromErrno(w.result.error).message(), QStringLiteral("Disk full"));
    ASSERT_GT(w.result.lines, 0u);
    // 3 MiB + 7 ends inside a line of 12 bytes, which is gone.
    EXPECT_GT(w.result.lines, (limit - 12) / 12);
    // The range starts at 0, so n complete lines end with the number n - 1.
    EXPECT_EQ(w.bytes, plainLines(range("138", 0, qint32(w.result.lines) - 1)));
    EXPECT_EQ(w.result.bytes, quint64(w.bytes.size()));
}

TEST(Lines, ProgressReportsLinesInTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.txt"));
    std::vector<quint64> seen;
    const NumberRange r = range("138", 0, 999999);
    // An interval of zero removes the waiting time between reports, so their number does not
    // depend on the speed of the machine.
    const Written w = writeToFile(path, r, [&](quint64 lines) { seen.push_back(lines); },
                                  std::chrono::milliseconds(0));
    // About 12 MiB in 1 MiB writes, each followed by a report.
    ASSERT_GE(seen.size(), 10u);
    // Each report must be higher than the one before, so none is repeated, and the last must equal
    // the final count.
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_GT(seen.front(), 0u);
    EXPECT_EQ(seen.back(), w.result.lines);
}
