/*
 * Checks the two readings of a number file, the line count from countLines() and the entries held
 * by NumberList, which follow different rules on the same bytes. readBoth() runs both on one path,
 * and its result is compared with the table in fixtures() or, for generated files, with the
 * byte-at-a-time models. ChunkedLoad changes the tuning of the list reading for one scope, so
 * whole and split loads face the same expectations. Other tests cover refusal, reloading, bad
 * indexes and paths that cannot be opened, where the caller's earlier count and entries must
 * survive.
 */
#include "reference.h"
#include "testutil.h"
#include "textfile/numberfile.h"
#include "textfile/numberlist.h"
#include "textfile/scan.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace orlavo;
using orlavo::test::modelCount;
using orlavo::test::modelList;

namespace {

// Takes an explicit length so that NUL bytes inside a literal are kept. The macro below gets it
// from sizeof, less one for the closing NUL, so it works on string literals but not on pointers.
QByteArray bytes(const char *s, std::size_t n)
{
    return QByteArray(s, static_cast<qsizetype>(n));
}
#define B(lit) bytes(lit, sizeof(lit) - 1)

// Runs the list reading on many small chunks, each on a thread of its own,
// so that every seam between chunks falls somewhere in a small file.
class ChunkedLoad final {
public:
    // The tuning is shared by all loads in the process, so the value in force is saved, even when
    // on is false, and put back at the end of the scope.
    explicit ChunkedLoad(bool on) : m_saved(textfile_detail::loadTuning())
    {
        if (on)
            textfile_detail::loadTuning() = {0, 1, 5};
    }
    ~ChunkedLoad() { textfile_detail::loadTuning() = m_saved; }

private:
    textfile_detail::LoadTuning m_saved;
};

struct Readings {
    bool refused = false;
    qint32 total = -1;
    QList<QByteArray> entries;
};

// A refusal by the count is recorded, not passed on, because the list reading must still give its
// entries for a file with a NUL in it.
Readings readBoth(const QString &path)
{
    Readings r;
    try {
        countLines(path, r.total);
    } catch (const ENumberFileRefused &) {
        r.refused = true;
    }
    NumberList list;
    list.loadFromFile(path);
    for (qsizetype i = 0; i < list.count(); ++i) {
        r.entries << list.at(i);
        // The two ways to reach an entry must agree byte for byte.
        const std::string_view v = list.view(i);
        EXPECT_EQ(QByteArray(v.data(), static_cast<qsizetype>(v.size())), r.entries.back());
    }
    return r;
}

// Each test has a directory of its own. By default put() writes to one name, so a loop over many
// contents reads them all from the same path.
class TempFiles : public ::testing::Test {
protected:
    QString put(const QByteArray &content, const QString &name = QStringLiteral("numbers.txt"))
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(orlavo::test::writeFile(path, content));
        return path;
    }
    QTemporaryDir m_dir;
};

using NumberFileReadings = TempFiles;
using NumberFileErrors = TempFiles;

const QByteArray kDigits300 = QByteArray(300, '5');
const QByteArray kBom = B("\xEF\xBB\xBF");
// Equals the value Readings::total starts with, so one comparison serves for counted and refused
// files alike.
constexpr qint32 kRefused = -1;

struct Fixture {
    const char *name;
    QByteArray file;
    qint32 total; // kRefused: the count reading turns the file away
    QList<QByteArray> entries;
};

// Shows where the two rules part. In "111\r222\r333\r" the count meets no LF and gives one line,
// while the list splits at each CR and gives three entries. The two seam rows both place the
// Ctrl+Z at offset 262144: after an LF it ends the count there, and inside a line it is a plain
// byte, so each file counts as 1 for a different reason.
const QList<Fixture> &fixtures()
{
    static const QList<Fixture> rows = {
        {"empty file", "", 0, {}},
        {"CR LF after every line", B("111\r\n222\r\n"), 2, {"111", "222"}},
        {"no line end after the last line", B("111\r\n222"), 2, {"111", "222"}},
        {"LF after every line", B("111\n222\n"), 2, {"111", "222"}},
        {"LF, last line open", B("111\n222"), 2, {"111", "222"}},
        {"blank line in the middle", B("111\r\n\r\n222\r\n"), 3, {"111", "", "222"}},
        {"only blank lines", B("\n\r\n\n"), 3, {"", "", ""}},
        {"blanks around a number kept", B("  138 \t\r\n"), 1, {"  138 \t"}},
        {"300-digit line", kDigits300 + "\r\n", 1, {kDigits300}},
        {"GBK bytes as they stand", B("\xB5\xE7\xBB\xB0 138\r\n"), 1, {B("\xB5\xE7\xBB\xB0 138")}},
        {"UTF-8 byte-order mark stays", kBom + "111\r\n222\r\n", 2, {kBom + "111", "222"}},
        // CR not before an LF: a byte of the line for the count, a line end for the list
        {"lines ended by CR alone", B("111\r222\r333\r"), 1, {"111", "222", "333"}},
        {"one lone CR", B("\r"), 1, {""}},
        {"CR CR LF", B("a\r\r\n"), 1, {"a", ""}},
        {"LF then CR", B("\n\r"), 2, {"", ""}},
        // Ctrl+Z: ends the count where a line begins, an ordinary byte elsewhere
        {"Ctrl+Z after the last line end", B("111\r\n222\r\n\x1a"), 2, {"111", "222", "\x1a"}},
        {"nothing but a Ctrl+Z", B("\x1a"), 0, {"\x1a"}},
        {"second of five lines begins with Ctrl+Z", B("111\r\n\x1a" "222\r\n333\r\n444\r\n555\r\n"), 1,
         {"111", B("\x1a" "222"), "333", "444", "555"}},
        {"Ctrl+Z inside the first line at offset 60", QByteArray(60, '1') + B("\x1a" "2\r\n333\r\n"), 2,
         {QByteArray(60, '1') + B("\x1a" "2"), "333"}},
        {"Ctrl+Z inside a line at offset 128", QByteArray(128, '1') + B("\x1a" "2\r\n333\r\n"), 2,
         {QByteArray(128, '1') + B("\x1a" "2"), "333"}},
        {"Ctrl+Z after a lone CR is inside the line", B("111\r\x1a" "222\n333\n"), 2, {"111", B("\x1a" "222"), "333"}},
        {"Ctrl+Z at a read-block seam, after an LF", QByteArray(262143, '7') + B("\n\x1a" "9\n"), 1,
         {QByteArray(262143, '7'), B("\x1a" "9")}},
        {"Ctrl+Z at a read-block seam, inside a line", QByteArray(262144, '7') + B("\x1a" "9\n"), 1,
         {QByteArray(262144, '7') + B("\x1a" "9")}},
        // NUL: the list reading's text ends there; the count reading refuses the file
        {"NUL inside the second line", B("111\r\n2\0" "22\r\n333\r\n"), kRefused, {"111", "2"}},
        {"NUL after the last line end", B("111\r\n222\r\n\0"), kRefused, {"111", "222"}},
        {"UTF-16 with its byte-order mark", B("\xFF\xFE" "1\0" "3\0\r\0\n\0" "8\0\r\0\n\0"), kRefused, {B("\xFF\xFE" "1")}},
        {"NUL behind a Ctrl+Z line is never read by the count", B("111\r\n\x1a\0" "222\r\n"), 1, {"111", "\x1a"}},
    };
    return rows;
}

TEST_F(NumberFileReadings, FixturesInBothLoadModes)
{
    for (const Fixture &f : fixtures()) {
        const QString path = put(f.file);
        // Both modes must give the same entries. A chunk seam may fall between a CR and its LF,
        // and the pair must still end one line, not two.
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (chunked ? " (chunked load)" : ""));
            const ChunkedLoad mode(chunked);
            const Readings r = readBoth(path);
            EXPECT_EQ(r.refused, f.total == kRefused);
            EXPECT_EQ(r.total, f.total); // a refusal leaves it as it was: -1 here
            EXPECT_EQ(r.entries, f.entries);
            // Every LF that ends a counted line ends an entry too, while a lone CR or a Ctrl+Z can
            // only add entries. An index below the count is therefore valid for the list.
            if (!r.refused)
                EXPECT_LE(r.total, r.entries.size());
        }
    }
}

// Random files over the bytes the readings care about, against byte-at-a-time
// models of the rules; long runs of digits carry the line ends across the
// sixteen-byte steps of the fast scan.
TEST_F(NumberFileReadings, AgreeWithTheRulesOnGeneratedFiles)
{
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 rng(20261219);
    // Repeated values weight the draw: a 1 comes up four times in ten and an LF twice. The array
    // has no terminator, so sizeof gives exactly its ten choices.
    const char alphabet[] = {'1', '1', '1', '1', '\r', '\n', '\n', '\x1a', '\0', 'x'};
    for (int round = 0; round < 1500; ++round) {
        const int len = std::uniform_int_distribution<int>(0, round % 10 == 0 ? 700 : 90)(rng);
        const bool withNul = round % 3 == 0;
        QByteArray file;
        for (int i = 0; i < len; ++i) {
            char c = alphabet[std::uniform_int_distribution<int>(0, sizeof alphabet - 1)(rng)];
            // NULs stay in one round of three only. In a longer file one would nearly always lead
            // to a refusal and leave the line count unchecked.
            if (c == '\0' && !withNul)
                c = '2';
            file += c;
        }
        const QString path = put(file);
        // Odd rounds load in chunks. The longer files come in every tenth round, which is even,
        // and so load with the ordinary tuning.
        const ChunkedLoad mode(round % 2 == 1);
        const Readings r = readBoth(path);
        const auto count = modelCount(file);
        // Traced in hex, since the control bytes and NULs would not show in plain text.
        SCOPED_TRACE(file.toHex().toStdString());
        ASSERT_EQ(r.refused, !count.has_value());
        if (count) {
            ASSERT_EQ(r.total, *count);
            ASSERT_LE(r.total, r.entries.size());
        }
        ASSERT_EQ(r.entries, modelList(file));
    }
}

TEST_F(NumberFileReadings, RefusalNamesTheFileAndTheCause)
{
    const QString path = put(B("1\0" "3\0" "8\0\r\0\n\0"), QStringLiteral("Unicode.TXT"));
    qint32 total = 42;
    try {
        countLines(path, total);
        FAIL() << "a NUL byte was accepted";
    } catch (const ENumberFileRefused &e) {
        EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("空字节"))) << e.message().toStdString();
    }
    // A refusal writes nothing to the caller's total. A read error part-way is different: it
    // leaves the number of lines read so far.
    EXPECT_EQ(total, 42);
}

TEST_F(NumberFileReadings, ReloadReplacesAndClearEmpties)
{
    NumberList list;
    list.loadFromFile(put(B("111\r\n222\r\n333\r\n"), QStringLiteral("a.txt")));
    ASSERT_EQ(list.count(), 3);
    list.loadFromFile(put(B("444"), QStringLiteral("b.txt")));
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.at(0), "444");
    // An empty file is a valid load that replaces the one entry with none.
    list.loadFromFile(put("", QStringLiteral("c.txt")));
    EXPECT_EQ(list.count(), 0);
    // Filled again first; on the list left empty above, clear() would pass without doing anything.
    list.loadFromFile(put(B("555\n666\n"), QStringLiteral("d.txt")));
    list.clear();
    EXPECT_EQ(list.count(), 0);
    EXPECT_THROW(list.at(0), EStringListError);
}

TEST(NumberListIndex, OutOfBoundsNamesTheIndex)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("n.txt"));
    ASSERT_TRUE(orlavo::test::writeFile(path, B("111\r\n222\r\n333\r\n")));
    NumberList list;
    list.loadFromFile(path);
    // One below the first index, one past the last of three entries, and one far beyond. The
    // message must carry the index as asked for, with its sign.
    for (const qsizetype i : {qsizetype(-1), qsizetype(3), qsizetype(1000)}) {
        try {
            (void)list.at(i);
            ADD_FAILURE() << "index " << i << " accepted";
        } catch (const EStringListError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("List index out of bounds (%1)").arg(i));
        }
        EXPECT_THROW((void)list.view(i), EStringListError);
    }
    EXPECT_EQ(list.at(2), "333");
}

// Both readings on a path that cannot be opened: the count keeps its value,
// the list keeps its entries.
void expectOpenFailure(const QString &path, const QString &countMessage)
{
    qint32 total = 7;
    try {
        countLines(path, total);
        ADD_FAILURE() << "count reading opened " << path.toStdString();
    } catch (const EInOutError &e) {
        EXPECT_EQ(e.message(), countMessage);
    }
    EXPECT_EQ(total, 7);

    // The list gets one entry beforehand, so that a list left alone can be told from one that was
    // emptied.
    QTemporaryDir dir;
    const QString before = dir.filePath(QStringLiteral("before.txt"));
    ASSERT_TRUE(orlavo::test::writeFile(before, B("999\r\n")));
    NumberList list;
    list.loadFromFile(before);
    try {
        list.loadFromFile(path);
        ADD_FAILURE() << "list reading opened " << path.toStdString();
    } catch (const EFOpenError &e) {
        // The list reading gives the same text for every cause, with the path as it was passed in;
        // only the count's message depends on the cause.
        EXPECT_EQ(e.message(), QStringLiteral("Cannot open file %1").arg(path));
    }
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.at(0), "999");
}

TEST_F(NumberFileErrors, OpenFailures)
{
    // The system reports a missing file and a missing folder on the way with the same errno,
    // ENOENT, yet the count has a message for each, so errno alone cannot choose between them.
    const struct {
        const char *name;
        QString path;
        QString countMessage;
    } rows[] = {
        {"missing file", m_dir.filePath(QStringLiteral("Numbers.TXT")), QStringLiteral("File not found")},
        {"missing folder", m_dir.filePath(QStringLiteral("Lists/Numbers.TXT")), QStringLiteral("Invalid filename")},
        {"a folder", m_dir.path(), QStringLiteral("File access denied")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        expectOpenFailure(r.path, r.countMessage);
    }
}

TEST_F(NumberFileErrors, AccessDenied)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: permission bits deny nothing";
    const QString path = put(B("111\r\n"));
    // The permissions go only after the file is written. Its folder stays writable, so the
    // temporary directory can still remove it.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    expectOpenFailure(path, QStringLiteral("File access denied"));
}

TEST_F(NumberFileReadings, OpensThePathAsGiven)
{
    // Case matters here: only the lowered name exists.
    put(B("111\r\n"), QStringLiteral("numbers.txt"));
    expectOpenFailure(m_dir.filePath(QStringLiteral("Numbers.TXT")), QStringLiteral("File not found"));
    const QString mixed = put(B("111\r\n222\r\n"), QStringLiteral("Numbers.TXT"));
    const Readings r = readBoth(mixed);
    // Both spellings exist now, with one line in the lowered name and two in the mixed one, so a
    // total of 2 shows which file was opened.
    EXPECT_EQ(r.total, 2);
    EXPECT_EQ(r.entries.size(), 2);
}

} // namespace
