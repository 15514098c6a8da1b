/*
 * Tests importing a number list and choosing a message file, from the button click to what the
 * form shows and stores. The fixture scripts the file dialogs, writes the input files to a
 * temporary folder and captures what an import may change as one comparable value. Most tests take
 * that value before and after a step and compare the two whole, so an unexpected side effect shows
 * up too. Two tests refuse an open or a read part-way through an import and are skipped where the
 * system does not allow that.
 */
#include "Unit2.h"
#include "ui_Unit2.h"

#include "filegate.h"
#include "runtime/dialogs.h"
#include "testutil.h"

#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace orlavo;
using orlavo::test::FileGate;
using orlavo::test::writeFile;

namespace {

// What an import may change, taken at one moment.
struct ImportState {
    // The path of the list, shown with its capitals lowered.
    QString edit8;
    // The count as shown to the user. It can differ from totalCount after an import that broke off
    // while counting.
    QString panel1;
    qint32 totalCount;
    QList<QByteArray> entries;
    // First column of the result list, the dialed numbers.
    QStringList rows;

    // The defaulted comparison covers the fields of the struct, so a field added later takes part
    // without further work.
    bool operator==(const ImportState &) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a failed comparison, so
// it must stay in the same namespace as the struct.
void PrintTo(const ImportState &s, std::ostream *os)
{
    *os << "{Edit8 \"" << s.edit8.toStdString() << "\", panel 1 \"" << s.panel1.toStdString()
        << "\", TotalCount " << s.totalCount << ", entries [";
    for (const auto &e : s.entries)
        *os << '"' << e.toStdString() << "\" ";
    *os << "], rows [" << s.rows.join(u',').toStdString() << "]}";
}

class ImportTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the form goes first, then the dialog scope, the
    // dialogs it points to, and last the folder. Reordering them could leave the form or the scope
    // with a dangling pointer.
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    ScopedDialogs scope{&dialogs};
    std::unique_ptr<TForm1> form;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        TForm1Options o;
        // Puts the program's folder inside the temporary one, so paths derived from it stay within
        // the test. The file itself is not created.
        o.exePath = dir.filePath(QStringLiteral("Caller.EXE"));
        o.showSplash = false;
        form = std::make_unique<TForm1>(o);
    }

    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(writeFile(path, bytes)) << path.toStdString();
        return path;
    }

    void import(const QString &path, QAbstractButton *button = nullptr)
    {
        // The answer is queued first, since the click runs the dialog and the import before it
        // returns.
        dialogs.fileAnswers.push_back(path);
        (button ? button : form->ui()->SpeedButton1)->click();
    }

    void addRow(const QString &number)
    {
        // The tree given as parent takes ownership of the item, so it is not deleted here.
        auto *item = new QTreeWidgetItem(form->ui()->ListView1);
        item->setText(0, number);
    }

    ImportState state() const
    {
        ImportState s{form->ui()->Edit8->text(), form->panelText(1), form->TotalCount, {}, {}};
        for (qsizetype i = 0; i < form->NumberList.count(); ++i)
            s.entries << form->NumberList.at(i);
        for (int i = 0; i < form->ui()->ListView1->topLevelItemCount(); ++i)
            s.rows << form->ui()->ListView1->topLevelItem(i)->text(0);
        return s;
    }

    // A finished import of two numbers followed by one result row.
    ImportState previousImport()
    {
        import(file(QStringLiteral("prev.txt"), "111\r\n222\r\n"));
        // Gives the tests a row whose survival or removal can be seen, without running a
        // broadcast.
        addRow(QStringLiteral("111"));
        const ImportState s = state();
        EXPECT_EQ(s.totalCount, 2);
        EXPECT_TRUE(dialogs.exceptions().isEmpty()) << dialogs.exceptions().join(u'|').toStdString();
        // Drops the record of this import, so that a test's dialog checks begin with its own
        // steps.
        dialogs.clear();
        return s;
    }
};

TEST_F(ImportTest, CancelOfEitherDialogChangesNothing)
{
    const ImportState before = previousImport();
    form->ui()->Edit5->setText(QStringLiteral("/voice/Hello.WAV"));
    // No answer is queued, so each of the three dialogs comes back cancelled. Two belong to the
    // list import and the third to the message file.
    form->ui()->SpeedButton1->click();
    form->ui()->SpeedButton8->click();
    form->ui()->SpeedButton11->click();
    ASSERT_EQ(dialogs.shown.size(), 3u);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(form->ui()->Edit5->text(), QStringLiteral("/voice/Hello.WAV"));
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
}

// Both buttons import the same way; each import replaces the one before and
// empties the result list. The count and the list come from two readings
// that part on a lone CR and on a Ctrl+Z at the start of a line.
TEST_F(ImportTest, ImportsThroughEitherButtonUnderTheRealPathAndShowsItLowered)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Lists号码")));
    // The last line counts even without a line end, so the first file has 4 lines, one of them
    // empty. In the CR-only file the count finds 1 line while the list gets 3 entries. In the last
    // file the count stops at the Ctrl+Z after 2 lines, but the list keeps it as a third entry.
    const struct {
        const char *name, *shown;
        QByteArray bytes;
        qint32 count;
        QList<QByteArray> entries;
    } rows[] = {
        {"Numbers-ÄＢ.TXT", "numbers-ÄＢ.txt", "111\r\n\r\n 222 \r\n333", 4, {"111", "", " 222 ", "333"}},
        {"Empty.TXT", "empty.txt", "", 0, {}},
        {"CrOnly.Txt", "cronly.txt", "111\r222\r333\r", 1, {"111", "222", "333"}},
        {"EndMark.TXT", "endmark.txt", "111\r\n222\r\n\x1a", 2, {"111", "222", "\x1a"}},
    };
    for (QAbstractButton *button : {static_cast<QAbstractButton *>(form->ui()->SpeedButton1),
                                    static_cast<QAbstractButton *>(form->ui()->SpeedButton8)}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(button->objectName().toStdString() + " " + r.name);
            const QString path = file(QStringLiteral("Lists号码/") + QString::fromUtf8(r.name), r.bytes);
            // A row to be removed: the expected state below has no rows.
            addRow(QStringLiteral("from the last broadcast"));
            import(path, button);
            ASSERT_TRUE(dialogs.exceptions().isEmpty()) << dialogs.exceptions().join(u'|').toStdString();
            // Only A to Z are lowered; the temporary folder's name is ASCII.
            const QString lowered =
                dir.path().toLower() + QStringLiteral("/lists号码/") + QString::fromUtf8(r.shown);
            // If the lowered path named a file as well, opening the wrong one of the two could go
            // unnoticed.
            ASSERT_FALSE(QFileInfo::exists(lowered)) << "the lowered path must name no file";
            EXPECT_EQ(state(), (ImportState{lowered, QString::number(r.count), r.count, r.entries, {}}));
        }
    }
}

// Every failure ends the import at its step: the path is shown, the rest
// stays that of the import before.
TEST_F(ImportTest, OpenFailuresShowTheirMessageAndKeepThePreviousImport)
{
    // The length is given because the bytes contain NULs. The literal is split where a digit
    // follows \0, as the two would otherwise be read as one octal escape.
    const QString nulPath = file(QStringLiteral("Utf16.TXT"), QByteArray("1\0" "1\0\r\0\n\0" "2\0\r\0\n\0", 12));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("AFolder.txt")));
    // In order: a missing file in an existing folder, a missing folder, a folder in place of a
    // file, and a file with NUL bytes.
    const struct {
        QString path;
        QString message;
    } rows[] = {
        {dir.filePath(QStringLiteral("Gone.TXT")), QStringLiteral("File not found.")},
        {dir.filePath(QStringLiteral("NoSuch/Gone.TXT")), QStringLiteral("Invalid filename.")},
        {dir.filePath(QStringLiteral("AFolder.txt")), QStringLiteral("File access denied.")},
        {nulPath, QStringLiteral("号码文件 %1 含有空字节（NUL），不是 GBK 文本（可能以 UTF-16 等 Unicode "
                                 "编码保存），未导入。请把它另存为 ANSI（GBK）编码的文本后再导入.")
                      .arg(nulPath)},
    };
    // Taken once for the whole table. As a failed import changes nothing but the shown path, each
    // row starts from the same list.
    const ImportState before = previousImport();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path.toStdString());
        dialogs.clear();
        import(r.path);
        EXPECT_EQ(dialogs.exceptions(), QStringList{r.message});
        ImportState expected = before;
        expected.edit8 = r.path.toLower();
        EXPECT_EQ(state(), expected);
    }
}

TEST_F(ImportTest, ListReadingRefusedAfterTheCount)
{
    const QString path = file(QStringLiteral("Late.TXT"), "555\r\n666\r\n777\r\n");
    const ImportState before = previousImport();
    // Reads pass and so does the first open, the one for counting. The second open, for the list,
    // is refused. The gate is set up after the file is written and the earlier import is done, so
    // its numbering begins with the import under test.
    FileGate gate(path, [](FileGate::Op op, int n) { return op != FileGate::Op::Open || n == 1; });
    if (!gate.available())
        GTEST_SKIP() << "cannot refuse the second open: " << gate.why().toStdString();

    import(path);
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("Cannot open file %1.").arg(path)});
    // The new count of 3 is already in place, the old entries are gone, and the old result rows
    // remain because the import broke off before clearing them.
    EXPECT_EQ(state(), (ImportState{path.toLower(), QStringLiteral("3"), 3, {}, before.rows}));

    dialogs.clear();
    // The start must go by the list and not by the count, which still says 3.
    form->ui()->SpeedButton2->click();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("请先导入电话号码列表.")});
}

TEST_F(ImportTest, CountReadingFailsPartWay)
{
    QByteArray bytes;
    const int lines = 80000; // several of the reading's blocks
    // Each line is 13 bytes: 3 + 8 digits and CR LF. That makes 1,040,000 bytes, so the file
    // cannot be read in one block and a second read takes place.
    for (int i = 0; i < lines; ++i)
        bytes += "138" + QByteArray::number(10000000 + i) + "\r\n";
    const QString path = file(QStringLiteral("Bad.TXT"), bytes);
    const ImportState before = previousImport();
    // Opens and the first read pass; the reads after it are refused.
    FileGate gate(path, [](FileGate::Op op, int n) { return op != FileGate::Op::Read || n == 1; });
    if (!gate.available())
        GTEST_SKIP() << "cannot refuse a read: " << gate.why().toStdString();

    import(path);
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("File access denied.")});
    const ImportState after = state();
    EXPECT_GT(after.totalCount, 0) << "the lines before the failure are counted";
    EXPECT_LT(after.totalCount, lines);
    // How many lines were counted depends on the block size, so that value is taken over from the
    // result. The panel text, entries and rows must still be those of the earlier import: panel 1
    // says 2 although TotalCount has moved on.
    ImportState expected = before;
    expected.edit8 = path.toLower();
    expected.totalCount = after.totalCount;
    EXPECT_EQ(after, expected);
    // The failed import must also have closed the file.
    EXPECT_EQ(orlavo::test::openDescriptorsOf(path), 0);
}

// A finished broadcast leaves its rows, and the start refuses until the
// list is imported again; the progress panels keep their texts until then.
TEST_F(ImportTest, ReimportAfterAFinishedBroadcastLetsTheStartThrough)
{
    const QString path = file(QStringLiteral("numbers.txt"), "111\r\n222\r\n");
    import(path);
    addRow(QStringLiteral("111"));
    // The state of a finished broadcast is set by hand: both numbers dialed, a result row present
    // and the closing texts in the panels.
    form->DialIndex = 2;
    form->setPanelText(3, QStringLiteral("2"));
    form->setPanelText(4, QStringLiteral("广播全部结束！"));
    // No message file: a start that gets past the list checks stops before any dial.
    form->ui()->Edit5->setText(dir.filePath(QStringLiteral("none.wav")));

    // With rows left over, the start is refused before it looks at the device or the message file.
    form->ui()->SpeedButton2->click();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("请重新导入电话号码列表.")});

    dialogs.clear();
    import(path, form->ui()->SpeedButton8);
    EXPECT_EQ(form->ui()->ListView1->topLevelItemCount(), 0);
    EXPECT_EQ(form->panelText(3), QStringLiteral("2"));
    EXPECT_EQ(form->panelText(4), QStringLiteral("广播全部结束！"));
    EXPECT_EQ(form->DialIndex, 2) << "the next start resets it, not the import";

    form->ui()->SpeedButton2->click();
    // Getting past the list checks shows up as a plain message in place of an exception.
    EXPECT_TRUE(dialogs.exceptions().isEmpty()) << dialogs.exceptions().join(u'|').toStdString();
    EXPECT_EQ(dialogs.messages().size(), 1) << "the start went on to its device or message file check";
    // The start ended early, so the button must be ready for another try.
    EXPECT_TRUE(form->ui()->SpeedButton2->isEnabled());
}

TEST_F(ImportTest, MessageFileDialogOpensInExeDirAndRemembersTheLastChoice)
{
    const QString hello = dir.filePath(QStringLiteral("Voice/Hello.WAV"));
    const QString other = QStringLiteral("/Other/Bye.wav");
    // The first and third showings choose a file and the second is cancelled explicitly. The
    // fourth finds no answer left and counts as cancelled.
    dialogs.fileAnswers = {hello, std::nullopt, other};
    for (int i = 0; i < 4; ++i) {
        // Overwritten before each click, so the checks below prove that the click itself sets the
        // folder again.
        form->OpenDialog2->request.initialDir = QStringLiteral("/where/the/last/showing/left/it");
        form->ui()->SpeedButton11->click();
    }
    ASSERT_EQ(dialogs.shown.size(), 4u);
    // The default name comes first, then the last file chosen. The third showing still offers the
    // first choice, because the second was cancelled.
    const QString expected[] = {QStringLiteral("varnis.wav"), hello, hello, other};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dialogs.shown[i].file.initialDir, form->ExeDir) << i;
        EXPECT_EQ(dialogs.shown[i].file.fileName, expected[i]) << i;
        EXPECT_EQ(dialogs.shown[i].file.title, QStringLiteral("打开播放语音文件"));
    }
    // The last showing was cancelled: the field keeps the choice before it, letters as chosen.
    EXPECT_EQ(form->ui()->Edit5->text(), other);
    EXPECT_EQ(form->ExeDir, dir.path() + u'/');
}

// The hidden steps run inside the click that invokes them, before it returns.
TEST_F(ImportTest, HiddenButtonsRunTheirStepInsideTheClick)
{
    const QString missing = dir.filePath(QStringLiteral("Missing.wav"));
    form->ui()->Edit5->setText(missing);
    QString panelWhenShown;
    // Records panel 4 at the moment a dialog comes up, which shows that the text was set before
    // the error was reported and not after it.
    dialogs.onShow = [&](const ScriptedDialogs::Shown &) { panelWhenShown = form->panelText(4); };
    ASSERT_FALSE(form->ui()->Button3->isVisible());
    // click() works on a hidden button as long as it is enabled.
    form->ui()->Button3->click();
    EXPECT_EQ(form->panelText(4), QStringLiteral("播放语音..."));
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("语音文件不存在：%1.").arg(missing)});
    EXPECT_EQ(panelWhenShown, QStringLiteral("播放语音..."));

    // Stands in for a call just finished: the number dialed, the key received and one dial
    // counted. The step below must turn these into a row, show the count in panel 3 and start the
    // pause.
    form->CurrentNumber = "13800000000";
    form->DtmfDigits = "5";
    form->DialIndex = 1;
    ASSERT_FALSE(form->ui()->Button2->isVisible());
    form->ui()->Button2->click();
    ASSERT_EQ(form->ui()->ListView1->topLevelItemCount(), 1);
    EXPECT_EQ(form->ui()->ListView1->topLevelItem(0)->text(0), QStringLiteral("13800000000"));
    EXPECT_EQ(form->ui()->ListView1->topLevelItem(0)->text(1), QStringLiteral("5"));
    EXPECT_EQ(form->panelText(3), QStringLiteral("1"));
    EXPECT_TRUE(form->Timer2->isActive());
    // Stopped so that the pause cannot run out and go on to a dial step.
    form->Timer2->stop();
}

} // namespace
