/*
 * Checks how errors become text and reach the user, and how text crosses into GBK bytes. An errno
 * is mapped to an I/O error code, the code to a message, and the guard hands that message to the
 * dialog layer. The dialog tests install a ScriptedDialogs through ScopedDialogs, run the code
 * under test, then read back what the script recorded.
 */
#include "runtime/dialogs.h"
#include "runtime/exceptions.h"
#include "runtime/gbk.h"
#include "runtime/guard.h"

#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>

using namespace orlavo;

TEST(ExceptionBox, FullStopOnlyAfterCharactersAboveTheFullStop)
{
    // A full stop is added when the last character sorts above U+002E: '/' is U+002F and gets one,
    // as does the full-width '！' (U+FF01), while ')' (U+0029), '!' (U+0021) and '.' itself stay
    // bare. Empty text stays empty.
    const struct {
        QString in, out;
    } rows[] = {
        {QStringLiteral("File not found"), QStringLiteral("File not found.")},
        {QStringLiteral("I/O error 32"), QStringLiteral("I/O error 32.")},
        {QStringLiteral("请先导入电话号码列表"), QStringLiteral("请先导入电话号码列表.")},
        {QStringLiteral("用户终止广播！"), QStringLiteral("用户终止广播！.")},
        {QStringLiteral("List index out of bounds (3)"), QStringLiteral("List index out of bounds (3)")},
        {QStringLiteral("Done!"), QStringLiteral("Done!")},
        {QStringLiteral("Ends with dot."), QStringLiteral("Ends with dot.")},
        {QStringLiteral("path/"), QStringLiteral("path/.")},
        {QString(), QString()},
    };
    for (const auto &r : rows)
        EXPECT_EQ(exceptionBoxText(r.in), r.out) << r.in.toStdString();
}

TEST(InOutError, MessagesByCode)
{
    const struct {
        int code;
        const char *text;
    } rows[] = {{2, "File not found"},      {3, "Invalid filename"},  {4, "Too many open files"},
                {5, "File access denied"},  {100, "Read beyond end of file"}, {101, "Disk full"},
                {106, "Invalid numeric input"}, {32, "I/O error 32"}};
    for (const auto &r : rows) {
        EInOutError e(r.code);
        EXPECT_EQ(e.code(), r.code);
        EXPECT_EQ(e.message(), QString::fromLatin1(r.text));
    }
}

TEST(InOutError, ErrnoMapping)
{
    QTemporaryDir dir;
    // Two paths for ENOENT: this one has an existing parent folder and gives 2, the next lacks the
    // folder itself and gives 3.
    const QString missingFile = dir.filePath(QStringLiteral("nofile.txt"));
    const QString missingFolder = dir.filePath(QStringLiteral("nodir/nofile.txt"));
    EXPECT_EQ(EInOutError::codeFromErrno(ENOENT, missingFile), 2);
    EXPECT_EQ(EInOutError::codeFromErrno(ENOENT, missingFolder), 3);
    EXPECT_EQ(EInOutError::codeFromErrno(ENOTDIR), 3);
    EXPECT_EQ(EInOutError::codeFromErrno(EMFILE), 4);
    EXPECT_EQ(EInOutError::codeFromErrno(EACCES), 5);
    EXPECT_EQ(EInOutError::codeFromErrno(EROFS), 5);
    EXPECT_EQ(EInOutError::codeFromErrno(ENOSPC), 101);
    EXPECT_EQ(EInOutError::fromErrno(EBUSY).message(), QStringLiteral("I/O error %1").arg(EBUSY));
    // An unmapped errno keeps its number but not that number's meaning as a code: EIO is 5 on
    // Linux, yet the text is not the "File access denied" of code 5.
    EXPECT_EQ(EInOutError::fromErrno(EIO).message(), QStringLiteral("I/O error 5"));
    EXPECT_EQ(EInOutError::fromErrno(EACCES).message(), QStringLiteral("File access denied"));
}

TEST(Guard, ExceptionGoesToTheBoxWithItsFullStop)
{
    ScriptedDialogs d;
    ScopedDialogs scope(&d);
    bool after = false;
    guarded([&] {
        throw EInOutError(2);
        after = true;
    });
    // Reached only because the first call let nothing escape; a plain std::exception takes the
    // same route.
    guarded([] { throw std::runtime_error("plain"); });
    EXPECT_FALSE(after);
    ASSERT_EQ(d.exceptions().size(), 2);
    EXPECT_EQ(d.exceptions()[0], QStringLiteral("File not found."));
    EXPECT_EQ(d.exceptions()[1], QStringLiteral("plain."));
    EXPECT_EQ(d.shown[0].caption, QStringLiteral("Orlavo电话广播 V2.2"));
}

TEST(Gbk, RoundTripAndBytes)
{
    const QString text = QStringLiteral("电话广播 abc");
    const QByteArray gbk = toGbk(text);
    // Four characters of two bytes each, then four ASCII bytes, 12 in all. The space also ends the
    // last hex escape, which would otherwise swallow the a, b and c.
    EXPECT_EQ(gbk, QByteArray("\xB5\xE7\xBB\xB0\xB9\xE3\xB2\xA5 abc"));
    EXPECT_EQ(fromGbk(gbk), text);
    // Outside GBK but inside GB18030: nothing is lost.
    const QString rare = QStringLiteral("😀");
    EXPECT_EQ(fromGbk(toGbk(rare)), rare);
    EXPECT_EQ(lowerAscii(QByteArray("D:\\Lists\\Numbers.TXT")), QByteArray("d:\\lists\\numbers.txt"));
}

TEST(ScriptedDialogs, FileDialogKeepsItsNameAndCancelChangesNothing)
{
    ScriptedDialogs d;
    ScopedDialogs scope(&d);
    FileDialog fd;
    fd.request.fileName = QStringLiteral("varnis.wav");
    // Answers are used up in order: a path, then nullopt for Cancel. The second request must open
    // with the first answer.
    d.fileAnswers = {QStringLiteral("/tmp/a.wav"), std::nullopt};
    EXPECT_TRUE(fd.execute(nullptr));
    EXPECT_EQ(fd.fileName(), QStringLiteral("/tmp/a.wav"));
    EXPECT_FALSE(fd.execute(nullptr));
    EXPECT_EQ(fd.fileName(), QStringLiteral("/tmp/a.wav"));
    ASSERT_EQ(d.shown.size(), 2u);
    EXPECT_EQ(d.shown[0].file.fileName, QStringLiteral("varnis.wav"));
    EXPECT_EQ(d.shown[1].file.fileName, QStringLiteral("/tmp/a.wav"));
}
