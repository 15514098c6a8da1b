/*
 * Drives the window that writes a list of numbered lines, front text plus counter plus rear text,
 * into a file chosen in a save dialog. A test fills the four edits, queues the dialog's answer and
 * clicks the button, then compares the file's bytes, the count in Label2 and the exceptions that
 * were shown. The tests pin the order of a run: the dialog first, then the file, then the two
 * counts, then the lines. Disk errors and descriptor leaks are checked through /dev/full,
 * /dev/null and /proc/self/fd, so the tests need Linux.
 */
#include "filesizelimit.h"
#include "generator.h"
#include "qelkit.h"

#include "runtime/dialogs.h"
#include "runtime/gbk.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <optional>

using namespace orlavo;

namespace {

// The listing holds a descriptor of its own while it reads, so the number only means something
// against an earlier call. QDir::System brings in pipes and sockets, which QDir::Files alone
// leaves out.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

class QelFormTest : public ::testing::Test {
protected:
    // m_scope takes the address of m_dialogs, so m_dialogs has to be declared before it. m_form
    // comes last and is destroyed while the dialogs are still in place.
    QelFormTest() : m_scope(&m_dialogs) {}

    QLineEdit *edit(int n)
    {
        // Widgets are found by object name; a renamed one gives null, which the helpers here do
        // not check.
        return m_form.findChild<QLineEdit *>(QStringLiteral("Edit%1").arg(n));
    }
    QLabel *label2() { return m_form.findChild<QLabel *>(QStringLiteral("Label2")); }
    QToolButton *button()
    {
        return m_form.findChild<QToolButton *>(QStringLiteral("SpeedButton1"));
    }

    void type(const QString &front, const QString &start, const QString &end, const QString &rear)
    {
        edit(1)->setText(front);
        edit(2)->setText(start);
        edit(3)->setText(end);
        edit(4)->setText(rear);
    }

    // One click with the save dialog answering path (nothing: cancelled).
    void run(const std::optional<QString> &path)
    {
        // The answer has to be queued before the click, because the dialog is asked for during it.
        m_dialogs.fileAnswers.push_back(path);
        button()->click();
    }

    QString file(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_dir;
    ScriptedDialogs m_dialogs;
    ScopedDialogs m_scope;
    TqelForm m_form;
};

} // namespace

TEST_F(QelFormTest, WindowAndComponents)
{
    EXPECT_EQ(m_form.windowTitle(), QStringLiteral("生成电话号码列表"));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    EXPECT_EQ(m_form.minimumSize(), m_form.maximumSize());
    const Qt::WindowFlags flags = m_form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowContextHelpButtonHint));

    const struct {
        const char *name;
        QRect place;
        const char16_t *text;
    } rows[] = {
        {"SpeedButton1", {160, 24, 161, 25}, u"生成电话号码列表"},
        {"Label1", {16, 32, 48, 12}, u"号码总数"},
        {"Label3", {48, 80, 48, 12}, u"号码前部"},
        {"Label4", {160, 80, 48, 12}, u"初始计数"},
        {"Label5", {248, 80, 48, 12}, u"结束计数"},
        {"Label6", {368, 80, 48, 12}, u"号码后部"},
        {"Edit1", {16, 104, 121, 20}, u""},
        {"Edit2", {152, 104, 73, 20}, u"0"},
        {"Edit3", {240, 104, 73, 20}, u""},
        {"Edit4", {328, 104, 129, 20}, u""},
    };
    for (const auto &r : rows) {
        QWidget *w = m_form.findChild<QWidget *>(QString::fromLatin1(r.name));
        ASSERT_NE(w, nullptr) << r.name;
        EXPECT_EQ(w->geometry(), r.place) << r.name;
        // The labels, edits and the button all have a "text" property, so one lookup serves the
        // three widget classes.
        const QString text = w->property("text").toString();
        EXPECT_EQ(text, QString::fromUtf16(r.text)) << r.name;
    }
    EXPECT_EQ(label2()->text(), QString());
    EXPECT_EQ(label2()->pos(), QPoint(72, 32));
    EXPECT_EQ(button()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(button()->autoRaise());
    // QLineEdit stops at 32767 characters by default, so the form has to raise the limit.
    for (int n = 1; n <= 4; ++n)
        EXPECT_GT(edit(n)->maxLength(), 1000000) << n;

    // Tab goes Edit1, Edit2, Edit3, Edit4 and round again.
    QWidget *w = edit(1);
    for (int n : {2, 3, 4, 1}) {
        // Steps at least once to leave the current widget, then passes over those that Tab does
        // not reach, such as the labels.
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus));
        EXPECT_EQ(w, edit(n));
    }
}

TEST_F(QelFormTest, SaveDialogSettingsAndLastName)
{
    type({}, QStringLiteral("1"), QStringLiteral("1"), {});
    run(file("a.txt"));
    run(std::nullopt);
    ASSERT_EQ(m_dialogs.shown.size(), 2u);
    const FileDialogRequest &first = m_dialogs.shown[0].file;
    EXPECT_EQ(first.kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(first.title, QStringLiteral("电话号码列表文件保存为"));
    EXPECT_EQ(first.filter, QStringLiteral("Text files|*.txt|All files|*.*"));
    EXPECT_EQ(first.defaultSuffix, QStringLiteral("txt"));
    EXPECT_TRUE(first.overwritePrompt);
    EXPECT_TRUE(first.initialDir.isEmpty());
    EXPECT_TRUE(first.fileName.isEmpty());
    // The second dialog starts from the name accepted in the first.
    EXPECT_EQ(m_dialogs.shown[1].file.fileName, file("a.txt"));
    // The cancelled showing keeps the name too.
    EXPECT_EQ(m_form.saveDialog1().fileName(), file("a.txt"));
}

TEST_F(QelFormTest, CancelDoesNothing)
{
    label2()->setText(QStringLiteral("7"));
    // Neither count is a number. As no exception is shown, a cancelled dialog ends the run before
    // they are read.
    type(QStringLiteral("1"), QStringLiteral("bad"), QStringLiteral("bad"), {});
    run(std::nullopt);
    EXPECT_EQ(label2()->text(), QStringLiteral("7"));
    EXPECT_TRUE(m_dialogs.exceptions().isEmpty());
    EXPECT_TRUE(QDir(m_dir.path()).isEmpty());
}

// Each row runs into a file that held older lines, after a run that left "9" in Label2.
TEST_F(QelFormTest, EdgeCases)
{
    // For 8 to 11 after "7" the lines are 78, 79, 710 and 711, so nothing is padded. Leading
    // spaces and the hex forms $1F and 0x20 are accepted, a trailing space is not. With both
    // counts bad, the message names the start, which is read first. 2147483647 is the largest
    // 32-bit value, and the run must end there without stepping past it.
    const struct {
        const char16_t *front, *start, *end, *rear;
        // Empty in the error rows too: the file has been emptied before the counts are read, so
        // "old" is gone.
        QByteArray file;
        const char *label;     // nullptr: unchanged
        const char16_t *error; // nullptr: none
    } rows[] = {
        {u"7", u"8", u"11", u"", "78\r\n79\r\n710\r\n711\r\n", "4", nullptr},
        {u"", u"5", u"5", u"", "5\r\n", "1", nullptr},
        {u"1", u"5", u"4", u"", "", nullptr, nullptr},
        {u"7", u"-2", u"1", u"", "7-2\r\n7-1\r\n70\r\n71\r\n", "4", nullptr},
        {u"1", u"0", u"", u"", "", nullptr, u"'' is not a valid integer value."},
        {u"", u"  3", u"   4", u"", "3\r\n4\r\n", "2", nullptr},
        {u"", u"3", u"4 ", u"", "", nullptr, u"'4 ' is not a valid integer value."},
        {u"", u"3 ", u"x", u"", "", nullptr, u"'3 ' is not a valid integer value."},
        {u"", u"$1F", u"0x20", u"", "31\r\n32\r\n", "2", nullptr},
        {u"", u"2147483647", u"2147483647", u"", "2147483647\r\n", "1", nullptr},
        {u"", u"0", u"2147483648", u"", "", nullptr,
         u"'2147483648' is not a valid integer value."},
        {u" 号码", u"1", u"2", u"转0 ",
         toGbk(QStringLiteral(" 号码1转0 \r\n 号码2转0 \r\n")), "2", nullptr},
    };
    const QString path = file("list.txt");
    for (const auto &r : rows) {
        const std::string name = QString::fromUtf16(r.start).toStdString() + ".." +
                                 QString::fromUtf16(r.end).toStdString();
        ASSERT_TRUE(test::writeFile(path, "old\r\n"));
        label2()->setText(QStringLiteral("9"));
        // Drops the previous row's exceptions, which would otherwise be compared again.
        m_dialogs.clear();
        type(QString::fromUtf16(r.front), QString::fromUtf16(r.start), QString::fromUtf16(r.end),
             QString::fromUtf16(r.rear));
        run(path);
        EXPECT_EQ(test::readFile(path), r.file) << name;
        EXPECT_EQ(label2()->text(), QString::fromLatin1(r.label ? r.label : "9")) << name;
        const QStringList expected =
            r.error ? QStringList{QString::fromUtf16(r.error)} : QStringList{};
        EXPECT_EQ(m_dialogs.exceptions(), expected) << name;
    }
}

TEST_F(QelFormTest, SecondRunCountsFromOne)
{
    type(QStringLiteral("139"), QStringLiteral("1"), QStringLiteral("12"), {});
    run(file("a.txt"));
    EXPECT_EQ(label2()->text(), QStringLiteral("12"));
    type(QStringLiteral("139"), QStringLiteral("20"), QStringLiteral("22"), {});
    run(file("a.txt"));
    // Three lines from 20 to 22: the count neither continues from 12 nor shows the last number.
    EXPECT_EQ(label2()->text(), QStringLiteral("3"));
    EXPECT_EQ(test::readFile(file("a.txt")), QByteArray("13920\r\n13921\r\n13922\r\n"));
    // The edits keep what was typed.
    EXPECT_EQ(edit(2)->text(), QStringLiteral("20"));
    EXPECT_TRUE(m_dialogs.exceptions().isEmpty());
}

TEST_F(QelFormTest, RefusedFileReadsNoCount)
{
    label2()->setText(QStringLiteral("5"));
    // The counts are bad too: the file is tried first, so its error is the one shown.
    type({}, QStringLiteral("x"), QStringLiteral("y"), {});
    // A folder given as the file cannot be opened for writing.
    run(m_dir.path());
    EXPECT_EQ(m_dialogs.exceptions(), QStringList{QStringLiteral("File access denied.")});
    EXPECT_EQ(label2()->text(), QStringLiteral("5"));
}

TEST_F(QelFormTest, FullDisk)
{
    label2()->setText(QStringLiteral("5"));
    type(QStringLiteral("138"), QStringLiteral("0"), QStringLiteral("99"), {});
    const int before = openDescriptors();
    // /dev/full opens normally but refuses each write for lack of space, so the error comes from
    // writing and not from opening.
    run(QStringLiteral("/dev/full"));
    EXPECT_EQ(m_dialogs.exceptions(), QStringList{QStringLiteral("Disk full.")});
    EXPECT_EQ(label2()->text(), QStringLiteral("5")); // no line reached the file
    EXPECT_EQ(openDescriptors(), before);
}

// The disk fills part way: the file keeps its complete lines, Label2 shows
// how many, and the file is released.
TEST_F(QelFormTest, WriteFailsPartWay)
{
    // Far more than the cap below allows. The longest line is 3 + 7 digits plus the line end, 12
    // bytes.
    type(QStringLiteral("138"), QStringLiteral("0"), QStringLiteral("9999999"), {});
    const QString path = file("cut.txt");
    const int before = openDescriptors();
    {
        // Room for two full buffers and three bytes more, so the failure comes after data has
        // reached the file. The block ends the cap before the file is read back.
        test::FileSizeLimit cap(2 * kWriteBufferSize + 3);
        ASSERT_TRUE(cap.ok());
        run(path);
    }
    EXPECT_EQ(m_dialogs.exceptions(), QStringList{QStringLiteral("Disk full.")});
    const QByteArray bytes = test::readFile(path);
    // Cutting back to a complete line removes less than one line, at most 11 bytes.
    EXPECT_GT(bytes.size(), qsizetype(2 * kWriteBufferSize - 12));
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    EXPECT_EQ(label2()->text(), QString::number(bytes.count("\r\n")));
    EXPECT_EQ(openDescriptors(), before);
}

// While a run goes on, Label2 is painted with the running count and nothing
// else is handled: a timer due before the click has not fired by then.
TEST_F(QelFormTest, RunningCountIsPaintedDuringTheRun)
{
    struct Painted : QObject {
        QLabel *label = nullptr;
        const bool *timerFired = nullptr;
        QStringList texts;
        bool timerDuringRun = false;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            // Paints with an empty label are skipped, as no count has been set by then.
            if (o == label && e->type() == QEvent::Paint && !label->text().isEmpty()) {
                texts << label->text();
                timerDuringRun |= *timerFired;
            }
            // Returning true would swallow the paint event and leave the label undrawn.
            return false;
        }
    } painted;
    bool timerFired = false;
    painted.label = label2();
    painted.timerFired = &timerFired;

    m_form.show();
    // Gets the first paints of the new window over before the filter is installed.
    QCoreApplication::processEvents();
    label2()->installEventFilter(&painted);
    // Due at once, but it can only fire when events are processed; it shows whether the run does
    // that.
    QTimer::singleShot(0, &m_form, [&] { timerFired = true; });
    // A long run into a sink that costs nothing but the forming of the lines.
    type(QStringLiteral("138"), QStringLiteral("0"), QStringLiteral("199999999"), {});
    run(QStringLiteral("/dev/null"));
    label2()->removeEventFilter(&painted);

    EXPECT_TRUE(m_dialogs.exceptions().isEmpty());
    EXPECT_EQ(label2()->text(), QStringLiteral("200000000"));
    // At least one count on the way and the final one.
    ASSERT_GE(painted.texts.size(), 2);
    EXPECT_EQ(painted.texts.back(), QStringLiteral("200000000"));
    const qint64 firstShown = painted.texts.front().toLongLong();
    EXPECT_GT(firstShown, 0);
    // Strictly below the total, so the first paint came while lines were still being written.
    EXPECT_LT(firstShown, 200000000);
    EXPECT_FALSE(painted.timerDuringRun);
    // The timer was only held back, not lost: it fires as soon as events are handled again.
    QCoreApplication::processEvents();
    EXPECT_TRUE(timerFired);
}

// Only the close box closes the window, and closing keeps everything for the
// next showing.
TEST_F(QelFormTest, EscapeKeepsItOpenAndCloseKeepsState)
{
    type(QStringLiteral("138"), QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("#"));
    run(file("a.txt"));
    m_form.show();
    QTest::keyClick(edit(3), Qt::Key_Escape);
    EXPECT_TRUE(m_form.isVisible());
    m_form.close();
    EXPECT_FALSE(m_form.isVisible());
    m_form.show();
    EXPECT_EQ(edit(1)->text(), QStringLiteral("138"));
    EXPECT_EQ(edit(4)->text(), QStringLiteral("#"));
    EXPECT_EQ(label2()->text(), QStringLiteral("3"));
    // Cancelled on purpose: the showing is needed only to see which name the dialog offers.
    run(std::nullopt);
    EXPECT_EQ(m_dialogs.shown.back().file.fileName, file("a.txt"));
}
