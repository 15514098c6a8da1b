/*
 * Runs the main window and the about box without a user: widgets and actions are triggered
 * directly, and what they would show or open is read back from a scripted dialog object. A form
 * reads its settings from an ini file when it is built and writes them when it is destroyed, so
 * tests that look at the file first let the form go out of scope. The ini folder is shared between
 * tests, while the executable's folder is a new temporary one for each fixture. Modal windows are
 * closed by zero timers queued before the click that opens them.
 */
#include "Unit2.h"
#include "ui_Unit2.h"
#include "uAboutBox.h"
#include "ui_uAboutBox.h"

#include "runtime/dialogs.h"
#include "runtime/exceptions.h"
#include "runtime/maker.h"
#include "runtime/modal.h"
#include "settings/inifile.h"
#include "testutil.h"

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace orlavo;
using orlavo::test::readFile;
using orlavo::test::writeFile;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    QTemporaryDir exeDir;
    // Must stay above scope, which takes its address: the script is then built first and destroyed
    // last.
    ScriptedDialogs dialogs;
    ScopedDialogs scope{&dialogs};

    // caller.ini lies outside exeDir and would survive into the next test; without this, stored
    // values would replace the first-start defaults. A missing file is fine, as the result is
    // ignored.
    void SetUp() override { QFile::remove(iniPath(QStringLiteral("caller.ini"))); }

    static QString iniPath(const QString &name) { return IniFile::configFolder() + u'/' + name; }

    // Only the path is handed over; no executable is created in exeDir. The mixed case of the
    // default name lets a test see that the form lowers it.
    std::unique_ptr<TForm1> makeForm(const QString &exeName = QStringLiteral("Caller.EXE"))
    {
        TForm1Options o;
        o.exePath = exeDir.filePath(exeName);
        o.showSplash = false;
        return std::make_unique<TForm1>(o);
    }
};

TEST(IniName, FromTheExecutableName)
{
    // A dot followed by exactly three characters at the end is replaced: "a.bcd" gives "a.ini".
    // Otherwise ".ini" is appended, so "tool.x" becomes "tool.x.ini". ".exe" is all extension and
    // leaves just ".ini".
    const struct {
        const char *exe, *ini;
    } rows[] = {{"caller.exe", "caller.ini"}, {"orlavo", "orlavo.ini"}, {"a.bcd", "a.ini"},
                {"tool.x", "tool.x.ini"},     {"abc", "abc.ini"},       {".exe", ".ini"}};
    for (const auto &r : rows)
        EXPECT_EQ(iniNameFor(QString::fromLatin1(r.exe)), QString::fromLatin1(r.ini)) << r.exe;
}

TEST_F(MainWindowTest, FirstStartDefaultsAndWhatTheEndWrites)
{
    // No varnis.wav, a directory of that name, then the file itself.
    {
        auto f = makeForm();
        EXPECT_EQ(f->ExeDir, exeDir.path() + u'/');
        EXPECT_EQ(f->ExeFileName, QStringLiteral("caller.exe"));
        EXPECT_EQ(f->IniName, QStringLiteral("caller.ini"));
        EXPECT_TRUE(f->DefaultWave.isEmpty());
        EXPECT_TRUE(f->ui()->Edit5->text().isEmpty());
        EXPECT_TRUE(f->ui()->Edit3->text().isEmpty());
    }
    // Readable only now: the closing brace above destroyed the form, and that wrote both keys,
    // empty as they were.
    EXPECT_EQ(readFile(iniPath(QStringLiteral("caller.ini"))),
              QByteArray("[config]\r\nwave=\r\nprefix=\r\n"));

    // The run above stored an empty wave, which would win over any default, so the file has to go
    // before each new first start.
    QFile::remove(iniPath(QStringLiteral("caller.ini")));
    ASSERT_TRUE(QDir(exeDir.path()).mkdir(QStringLiteral("varnis.wav")));
    // The temporary form dies at the end of this statement and writes caller.ini again, hence the
    // second removal below.
    EXPECT_TRUE(makeForm()->DefaultWave.isEmpty());
    QDir(exeDir.path()).rmdir(QStringLiteral("varnis.wav"));

    QFile::remove(iniPath(QStringLiteral("caller.ini")));
    ASSERT_TRUE(writeFile(exeDir.filePath(QStringLiteral("varnis.wav")), "RIFF"));
    {
        auto f = makeForm();
        EXPECT_EQ(f->DefaultWave, exeDir.filePath(QStringLiteral("varnis.wav")));
        EXPECT_EQ(f->ui()->Edit5->text(), f->DefaultWave);
    }
    EXPECT_EQ(readFile(iniPath(QStringLiteral("caller.ini"))),
              "[config]\r\nwave=" + exeDir.filePath(QStringLiteral("varnis.wav")).toUtf8() +
                  "\r\nprefix=\r\n");
}

TEST_F(MainWindowTest, StoredEmptyWaveWinsOverTheDefaultAndFieldsRoundTrip)
{
    // The default file exists here, so an empty Edit5 can only come from the stored empty key.
    ASSERT_TRUE(writeFile(exeDir.filePath(QStringLiteral("varnis.wav")), "RIFF"));
    ASSERT_TRUE(writeFile(iniPath(QStringLiteral("caller.ini")), "[config]\r\nwave=\r\nprefix=0,\r\n"));
    {
        auto f = makeForm();
        EXPECT_TRUE(f->ui()->Edit5->text().isEmpty());
        EXPECT_EQ(f->ui()->Edit3->text(), QStringLiteral("0,"));
        f->ui()->Edit5->setText(QStringLiteral("/消息/欢迎.wav"));
        f->ui()->Edit3->setText(QString());
    }
    const QByteArray ini = readFile(iniPath(QStringLiteral("caller.ini")));
    // The ini holds GBK, two bytes for each Chinese character: 消 is CF FB. The slash and the dot
    // also end the hex escapes before them.
    EXPECT_EQ(ini, QByteArray("[config]\r\nwave=/\xCF\xFB\xCF\xA2/\xBB\xB6\xD3\xAD.wav\r\nprefix=\r\n"));
    auto again = makeForm();
    EXPECT_EQ(again->ui()->Edit5->text(), QStringLiteral("/消息/欢迎.wav"));
}

TEST_F(MainWindowTest, CapitalisedExecutableNamesShareOneLowerCaseIni)
{
    {
        auto f = makeForm(QStringLiteral("CALLER.EXE"));
        EXPECT_EQ(f->IniName, QStringLiteral("caller.ini"));
        f->ui()->Edit3->setText(QStringLiteral("9"));
    }
    // The first form is already destroyed, so its "9" is on disk; a differently capitalised name
    // finds it because both lead to caller.ini.
    EXPECT_EQ(makeForm(QStringLiteral("Caller.exe"))->ui()->Edit3->text(), QStringLiteral("9"));
}

TEST_F(MainWindowTest, RefusedSettingsWriteIsShownAndSkipsTheSecondKey)
{
    // A folder that occupies the ini's name makes the write fail whatever rights the user has.
    ASSERT_TRUE(QDir().mkpath(iniPath(QStringLiteral("blocked.ini"))));
    makeForm(QStringLiteral("blocked.exe")).reset();
    // Exactly one exception: the failure on the first key ends the saving, where a second attempt
    // would have added another.
    ASSERT_EQ(dialogs.exceptions().size(), 1);
    EXPECT_EQ(dialogs.exceptions()[0], QStringLiteral("Unable to write to blocked.ini."));
    // SetUp removes only caller.ini, so this folder has to be cleared here.
    QDir().rmdir(iniPath(QStringLiteral("blocked.ini")));
}

TEST_F(MainWindowTest, ComponentsAsLoaded)
{
    auto f = makeForm();
    EXPECT_EQ(f->windowTitle(), QStringLiteral("Orlavo电话广播 V2.2"));
    const char *captions[] = {"导入号码", "开始广播", "终止广播", "导出反馈", "导出未打",
                              "单打电话", "语音录制", "号码生成", "关于软件"};
    // Matched to captions by index, so both arrays need the same order and the loop's nine
    // entries.
    QAbstractButton *buttons[] = {f->ui()->SpeedButton1, f->ui()->SpeedButton2, f->ui()->SpeedButton3,
                                  f->ui()->SpeedButton4, f->ui()->SpeedButton6, f->ui()->SpeedButton9,
                                  f->ui()->BtStart,      f->ui()->BtStop,       f->ui()->SpeedButton7};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(buttons[i]->text(), QString::fromUtf8(captions[i]));
        EXPECT_TRUE(buttons[i]->isEnabled());
        EXPECT_FALSE(buttons[i]->toolTip().isEmpty());
    }
    EXPECT_EQ(f->panelText(0), QStringLiteral("总数："));
    EXPECT_EQ(f->panelText(2), QStringLiteral("进程："));
    EXPECT_TRUE(f->panelText(1).isEmpty());
    EXPECT_TRUE(f->panelText(3).isEmpty());
    EXPECT_TRUE(f->panelText(4).isEmpty());
    EXPECT_EQ(f->ui()->ListView1->columnCount(), 2);
    EXPECT_EQ(f->ui()->ListView1->columnWidth(0), 250);
    EXPECT_EQ(f->ui()->ListView1->headerItem()->text(1), QStringLiteral("按键反馈"));
    EXPECT_EQ(f->Timer2->interval(), 8000);
    EXPECT_FALSE(f->Timer2->isActive());
    EXPECT_FALSE(f->ui()->Button1->isVisible());
    EXPECT_EQ(f->ui()->Button1->text(), QStringLiteral("dail"));
    EXPECT_EQ(f->ui()->Button2->text(), QStringLiteral("listview"));
    EXPECT_EQ(f->ui()->Button3->text(), QStringLiteral("play"));
    EXPECT_EQ(f->OpenDialog1->request.filter, QStringLiteral("Textfiles(*.txt)|*.txt|Allfiles(*.*)|*.*"));
    EXPECT_EQ(f->OpenDialog2->request.title, QStringLiteral("打开播放语音文件"));
    EXPECT_EQ(f->OpenDialog2->request.fileName, QStringLiteral("varnis.wav"));
    EXPECT_TRUE(f->SaveDialog1->request.overwritePrompt);

    QStringList menu;
    for (QAction *a : f->PopupMenu1->actions())
        menu << a->text();
    // Compared as a whole list, so the order of the menu entries counts too.
    EXPECT_EQ(menu, QStringList({QStringLiteral("显示主程序"), QStringLiteral("最小化显示"),
                                 QStringLiteral("联系开发商"), QStringLiteral("访问软件站"),
                                 QStringLiteral("关于本软件"), QStringLiteral("退出本程序")}));
    EXPECT_FALSE(f->N1->isEnabled());
    EXPECT_TRUE(f->N2->isEnabled());
}

TEST_F(MainWindowTest, ShowProgressShowsPlainDigits)
{
    auto f = makeForm();
    // 1234 would reveal a thousands separator, and 7 after it shows that the longer text is
    // replaced completely.
    for (int v : {0, 1234, 7}) {
        f->DialIndex = v;
        f->ShowProgress();
        EXPECT_EQ(f->panelText(3), QString::number(v));
    }
}

TEST_F(MainWindowTest, ToolWindowShowsAgainAsItWasLeft)
{
    auto f = makeForm();
    // Declared after f on purpose: it is destroyed first and leaves its parent, which would
    // otherwise delete a stack object.
    QDialog tool(f.get());
    auto *edit = new QLineEdit(&tool);
    f->setToolWindows(nullptr, &tool, nullptr);
    // The click below stays in the modal loop until the window closes, so this has to be queued
    // first; it runs inside that loop.
    QTimer::singleShot(0, &tool, [&] {
        edit->setText(QStringLiteral("typed"));
        tool.close();
    });
    f->ui()->BtStart->click();
    EXPECT_FALSE(tool.isVisible());
    QString seen;
    QTimer::singleShot(0, &tool, [&] {
        seen = edit->text();
        tool.close();
    });
    f->ui()->BtStart->click();
    EXPECT_EQ(seen, QStringLiteral("typed"));
}

TEST_F(MainWindowTest, AboutWhileAboutIsOpenIsRefused)
{
    auto f = makeForm();
    TAboutBox about(f.get());
    f->setToolWindows(&about, nullptr, nullptr);
    about.show();
    f->N6->trigger();
    // Through the menu the exception ends up in the dialogs; the direct showModal call further
    // down lets it reach the caller.
    ASSERT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("Cannot make a visible window modal.")});
    EXPECT_TRUE(about.isVisible());
    about.hide();
    EXPECT_THROW(
        {
            about.show();
            showModal(&about);
        },
        EInvalidOperation);
}

TEST_F(MainWindowTest, ShowAndHidePairAndAddresses)
{
    auto f = makeForm();
    f->show();
    f->N2->trigger();
    EXPECT_FALSE(f->isVisible());
    EXPECT_TRUE(f->N1->isEnabled());
    EXPECT_FALSE(f->N2->isEnabled());
    f->N1->trigger();
    EXPECT_TRUE(f->isVisible());
    EXPECT_FALSE(f->N1->isEnabled());
    EXPECT_TRUE(f->N2->isEnabled());
    // N1 and N2 are always enabled the opposite way round, and a repeated N1 must not flip them.
    f->N1->trigger(); // while shown: nothing changes
    EXPECT_TRUE(f->isVisible());
    EXPECT_FALSE(f->N1->isEnabled());

    f->N3->trigger();
    f->N4->trigger();
    QTest::mouseClick(f->ui()->Image1, Qt::LeftButton);
    // Addresses are recorded in the order of the three actions: N3 mails, N4 and the image both
    // open the web address.
    EXPECT_EQ(dialogs.urls(), QStringList({QStringLiteral("mailto:") + kMakerMailAddress,
                                           kMakerWebAddress, kMakerWebAddress}));
}

TEST_F(MainWindowTest, AboutLinksOpenTheirAddressNotTheirCaption)
{
    TAboutBox about;
    about.show();
    HyperLink *links[] = {about.ui()->cwHyperLink2, about.ui()->cwHyperLink1, about.ui()->cwHyperLink3,
                          about.ui()->cwHyperLink5};
    for (HyperLink *l : links) {
        EXPECT_EQ(l->currentColor(), QColor(Qt::blue));
        // Only a press is sent, without a release, so the address recorded below was opened on the
        // press itself.
        QTest::mousePress(l, Qt::LeftButton);
        EXPECT_EQ(l->currentColor(), QColor(Qt::magenta));
        EXPECT_TRUE(l->font().bold());
        EXPECT_TRUE(l->font().underline());
    }
    // Follows the order of links: the first three share one address, and cwHyperLink5 leads to the
    // other.
    EXPECT_EQ(dialogs.urls(), QStringList({kMakerSecondWebAddress, kMakerSecondWebAddress,
                                           kMakerSecondWebAddress, kMakerWebAddress}));
    // Escape closes a plain QDialog, and Return can click a default button; neither may close this
    // window.
    QTest::keyClick(&about, Qt::Key_Escape);
    QTest::keyClick(&about, Qt::Key_Return);
    EXPECT_TRUE(about.isVisible());
    about.ui()->SpeedButton1->click();
    EXPECT_FALSE(about.isVisible());
}

} // namespace
