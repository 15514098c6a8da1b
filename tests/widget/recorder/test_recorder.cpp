// The recorder window with the dialog seam and a scripted media device.
#include "recorder.h"
#include "scriptedplayer.h"

#include "runtime/maker.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace orlavo;
using Kind = ScriptedDialogs::Shown::Kind;

namespace
{

// The exact message texts the window must show; the boxes further down pair each with its caption
// and icon.
const QString kDeviceFailed = QStringLiteral("媒体设备初始化失败！");
const QString kRecordingDone = QStringLiteral("自动应答声音录制完毕!");
const QString kPlaybackDone = QStringLiteral("自动应答声音播放完毕!");
const QString kSaveFailed = QStringLiteral("保存声音文件出错!");

struct Box {
    QString text, caption;
    MessageIcon icon;
    // Lets whole vectors of boxes be compared, so number and order are checked together with the
    // texts.
    bool operator==(const Box &) const = default;
};
// Used by gtest to print a readable box when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << b.text.toStdString() << " / " << b.caption.toStdString() << " / " << int(b.icon);
}

const Box kFailedBox{kDeviceFailed, QStringLiteral("错误"), MessageIcon::Error};
const Box kRecordedBox{kRecordingDone, QStringLiteral("信息"), MessageIcon::Information};
const Box kPlayedBox{kPlaybackDone, QStringLiteral("信息"), MessageIcon::Information};
const Box kSaveFailedBox{kSaveFailed, QStringLiteral("错误"), MessageIcon::Error};

class RecorderWindowTest : public ::testing::Test
{
protected:
    RecorderWindowTest() : scope(&dlg)
    {
        // The window takes ownership through the unique_ptr; the raw pointer is kept to script and
        // inspect the device and is valid only as long as w lives.
        player = new ScriptedPlayer;
        w = std::make_unique<Trcform>(std::unique_ptr<MediaDevice>(player));
        // WaveFileName and RecMode are not part of the fixture or the window and would carry over
        // from the test before.
        WaveFileName.clear();
        RecMode.clear();
    }
    void TearDown() override
    {
        // Holds for each test here: device errors have to end in a message box and may not reach
        // the dialogs as exceptions.
        EXPECT_TRUE(dlg.exceptions().isEmpty()) << dlg.exceptions().join('\n').toStdString();
    }

    QToolButton *button(const char *name) const
    {
        return w->findChild<QToolButton *>(QLatin1String(name));
    }
    // BtStart, BtRecord, BtStop enabled
    std::array<bool, 3> buttons() const
    {
        return {button("BtStart")->isEnabled(), button("BtRecord")->isEnabled(),
                button("BtStop")->isEnabled()};
    }
    // Only two button states are expected: idle allows a start and no stop, busy the reverse. The
    // order is that of buttons().
    static constexpr std::array<bool, 3> kIdle{true, true, false};
    static constexpr std::array<bool, 3> kBusy{false, false, true};

    std::vector<Box> boxes() const
    {
        std::vector<Box> out;
        // dlg.shown also lists the file dialogs, which are left out here.
        for (const auto &s : dlg.shown)
            if (s.kind == Kind::Box)
                out.push_back({s.text, s.caption, s.icon});
        return out;
    }
    QString wave(const QString &name) const { return dir.filePath(name); }

    void startRecording(const QString &path)
    {
        // Assigns instead of appending, so no unused answer from an earlier step can be taken
        // first.
        dlg.fileAnswers = {path};
        button("BtStart")->click();
    }
    // BtRecord is the play button, captioned 播放录音; recording starts with BtStart.
    void startPlaying(const QString &path)
    {
        dlg.fileAnswers = {path};
        button("BtRecord")->click();
    }

    QTemporaryDir dir;
    // Built before scope, which points to it. w is declared last, so the window and its device go
    // first.
    ScriptedDialogs dlg;
    ScopedDialogs scope;
    ScriptedPlayer *player;
    std::unique_ptr<Trcform> w;
};

TEST_F(RecorderWindowTest, ComponentsAndSettings)
{
    EXPECT_EQ(w->windowTitle(), QStringLiteral("定制广播声音"));
    EXPECT_EQ(w->size(), QSize(329, 106));
    const Qt::WindowFlags f = w->windowFlags();
    EXPECT_TRUE(f & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(w->isVisible());

    struct Btn {
        const char *name;
        QString text;
        int x;
        bool enabled;
    };
    // The buttons are 73 wide and start 80 apart, from 8 to 248.
    for (const Btn &b : {Btn{"BtStart", QStringLiteral("开始录音"), 8, true},
                         Btn{"BtStop", QStringLiteral("停止操作"), 88, false},
                         Btn{"BtRecord", QStringLiteral("播放录音"), 168, true},
                         Btn{"SpeedButton4", QStringLiteral("关闭窗口"), 248, true}}) {
        SCOPED_TRACE(b.name);
        QToolButton *t = button(b.name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text(), b.text);
        EXPECT_EQ(t->geometry(), QRect(b.x, 8, 73, 25));
        EXPECT_EQ(t->isEnabled(), b.enabled);
        EXPECT_TRUE(t->autoRaise());
        EXPECT_EQ(t->parentWidget()->objectName(), QStringLiteral("Panel1"));
    }

    // Panel and status bar sizes are checked only after showing, when the layout has been applied.
    w->show();
    auto *panel1 = w->findChild<QFrame *>(QStringLiteral("Panel1"));
    auto *panel2 = w->findChild<QFrame *>(QStringLiteral("Panel2"));
    auto *status = w->findChild<QStatusBar *>(QStringLiteral("StatusBar1"));
    ASSERT_TRUE(panel1 && panel2 && status);
    EXPECT_EQ(panel1->height(), 41);
    EXPECT_EQ(status->height(), 19);
    // The three parts fill the window's height: 41 + 46 + 19 = 106.
    EXPECT_EQ(panel2->geometry(), QRect(0, 41, 329, 46));
    EXPECT_TRUE(panel2->children().isEmpty());
    auto *p0 = status->findChild<QLabel *>(QStringLiteral("StatusBar1Panel0"));
    auto *p1 = status->findChild<QLabel *>(QStringLiteral("StatusBar1Panel1"));
    ASSERT_TRUE(p0 && p1);
    EXPECT_EQ(p0->text(), kMakerWebAddress);
    EXPECT_EQ(p0->width(), 150);
    EXPECT_EQ(p1->text(), QString());
    EXPECT_EQ(p1->width(), 50);

    const FileDialogRequest &save = w->SaveDialog1().request;
    EXPECT_EQ(save.kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(save.title, QStringLiteral("声音文件保存为"));
    EXPECT_EQ(save.filter, QStringLiteral("声音文件(*.wav)|*.wav"));
    EXPECT_EQ(save.defaultSuffix, QStringLiteral("wav"));
    EXPECT_EQ(save.fileName, QStringLiteral("hello.wav"));
    EXPECT_TRUE(save.overwritePrompt);
    const FileDialogRequest &open = w->OpenDialog1().request;
    EXPECT_EQ(open.kind, FileDialogRequest::Kind::Open);
    EXPECT_EQ(open.title, QString());
    EXPECT_EQ(open.filter, save.filter);
    EXPECT_EQ(open.defaultSuffix, QStringLiteral("wav"));
    EXPECT_EQ(open.fileName, QStringLiteral("hello.wav"));
    EXPECT_FALSE(open.overwritePrompt);
}

TEST_F(RecorderWindowTest, CancellingEitherDialogChangesNothing)
{
    for (const char *name : {"BtStart", "BtRecord"}) {
        SCOPED_TRACE(name);
        dlg.clear();
        // Values that neither start would set, so a write before the dialog is accepted would
        // show.
        WaveFileName = QStringLiteral("/old/kept.wav");
        RecMode = QStringLiteral("2");
        dlg.fileAnswers = {std::nullopt};
        button(name)->click();
        ASSERT_EQ(dlg.shown.size(), 1u);
        EXPECT_EQ(dlg.shown[0].kind, Kind::File);
        // Both dialogs open in the executable's folder.
        EXPECT_EQ(dlg.shown[0].file.initialDir,
                  QCoreApplication::applicationDirPath() + QLatin1Char('/'));
        // name is a plain char pointer; wrapping the other side in std::string compares the text
        // and not the addresses.
        EXPECT_EQ(dlg.shown[0].file.kind, name == std::string("BtStart")
                                              ? FileDialogRequest::Kind::Save
                                              : FileDialogRequest::Kind::Open);
        EXPECT_TRUE(player->log.isEmpty());
        EXPECT_EQ(WaveFileName, QStringLiteral("/old/kept.wav"));
        EXPECT_EQ(RecMode, QStringLiteral("2"));
        EXPECT_EQ(buttons(), kIdle);
    }
}

TEST_F(RecorderWindowTest, StartWritesTheHeaderThenOpensAndRecords)
{
    const QString path = wave(QStringLiteral("msg.wav"));
    test::writeFile(path, QByteArray(5000, 'x')); // replaced after the overwrite question
    // Set to something else first, so that AutoSelect below proves the start resets it.
    player->setDeviceType(MediaDevice::DeviceType::WaveAudio);
    // Stays -1 if open is never called.
    qint64 sizeAtOpen = -1;
    // The hook runs inside open, so it sees the file as the device would find it.
    player->onCall = [&](const QString &op) {
        if (op == QLatin1String("open"))
            sizeAtOpen = test::readFile(path).size();
    };
    startRecording(path);
    EXPECT_EQ(player->log, QStringList({QStringLiteral("open"), QStringLiteral("startRecording")}));
    // Just the header: the 5000 older bytes are gone before the device opens the file.
    EXPECT_EQ(sizeAtOpen, 44);
    EXPECT_EQ(player->fileName(), path);
    EXPECT_EQ(player->deviceType(), MediaDevice::DeviceType::AutoSelect);
    EXPECT_EQ(WaveFileName, path);
    EXPECT_EQ(RecMode, QStringLiteral("1"));
    EXPECT_EQ(buttons(), kBusy);
    EXPECT_TRUE(boxes().empty());
    // The dialog keeps the chosen path for its next showing.
    EXPECT_EQ(w->SaveDialog1().fileName(), path);
}

TEST_F(RecorderWindowTest, AFailingStartStepShowsTheDeviceMessageAndStaysIdle)
{
    struct Case {
        QString failAt;
        bool inMissingFolder;
        QStringList calls;
    };
    // In a missing folder the header write fails before the device is touched, so no call is
    // logged. The other rows stop at the step that raises.
    const Case cases[] = {
        {QString(), true, {}}, // the header cannot be written
        {QStringLiteral("open"), false, {QStringLiteral("open")}},
        {QStringLiteral("startRecording"),
         false,
         {QStringLiteral("open"), QStringLiteral("startRecording")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt.toStdString());
        dlg.clear();
        player->log.clear();
        player->failAt = c.failAt;
        const QString path =
            c.inMissingFolder ? wave(QStringLiteral("gone/x.wav")) : wave(QStringLiteral("f.wav"));
        // 300 older bytes, so that the size of 44 below shows the file was replaced even though
        // the device failed later.
        if (!c.inMissingFolder)
            test::writeFile(path, QByteArray(300, 'y'));
        startRecording(path);
        EXPECT_EQ(player->log, c.calls);
        EXPECT_EQ(boxes(), std::vector<Box>{kFailedBox});
        EXPECT_EQ(buttons(), kIdle);
        // Name and mode are set before the steps that can fail and are not taken back afterwards.
        EXPECT_EQ(WaveFileName, path);
        EXPECT_EQ(RecMode, QStringLiteral("1"));
        if (!c.inMissingFolder)
            EXPECT_EQ(test::readFile(path).size(), 44); // the header stays
    }
}

TEST_F(RecorderWindowTest, PlayOpensAndPlaysOrShowsTheDeviceMessage)
{
    struct Case {
        QString failAt;
        QStringList calls;
        std::vector<Box> shown;
        std::array<bool, 3> after;
    };
    const Case cases[] = {
        {QString(), {QStringLiteral("open"), QStringLiteral("play")}, {}, kBusy},
        {QStringLiteral("open"), {QStringLiteral("open")}, {kFailedBox}, kIdle},
        {QStringLiteral("play"),
         {QStringLiteral("open"), QStringLiteral("play")},
         {kFailedBox},
         kIdle},
    };
    // Never created on disk; playing hands the path to the device without needing the file here.
    const QString path = wave(QStringLiteral("any.wav"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt.toStdString());
        dlg.clear();
        player->log.clear();
        player->failAt = c.failAt;
        player->setDeviceType(MediaDevice::DeviceType::WaveAudio);
        startPlaying(path);
        EXPECT_EQ(player->log, c.calls);
        EXPECT_EQ(player->fileName(), path);
        EXPECT_EQ(player->deviceType(), MediaDevice::DeviceType::AutoSelect);
        EXPECT_EQ(boxes(), c.shown);
        // The buttons turn busy only when both open and play went through.
        EXPECT_EQ(buttons(), c.after);
        EXPECT_EQ(WaveFileName, path);
        EXPECT_EQ(RecMode, QStringLiteral("2"));
        // While busy, BtRecord is disabled and the next click would do nothing. The box and log
        // entries this adds are cleared at the top of the loop.
        if (c.after == kBusy)
            button("BtStop")->click(); // back to Idle for the next case
    }
}

TEST_F(RecorderWindowTest, StopSavesOnlyARecording)
{
    struct Case {
        QString recMode; // as left by the start, or changed after it
        QStringList calls;
        Box shown;
    };
    // RecMode decides at the stop, not at the start: "1" saves between stop and close, and any
    // other text here skips the save and reports a finished playback.
    const Case cases[] = {
        {QStringLiteral("1"),
         {QStringLiteral("stop"), QStringLiteral("save"), QStringLiteral("close")},
         kRecordedBox},
        {QStringLiteral("2"), {QStringLiteral("stop"), QStringLiteral("close")}, kPlayedBox},
        {QStringLiteral("1 "),
         {QStringLiteral("stop"), QStringLiteral("close")},
         kPlayedBox}, // only "1" exactly
        {QString(), {QStringLiteral("stop"), QStringLiteral("close")}, kPlayedBox},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recMode.toStdString());
        startRecording(wave(QStringLiteral("r.wav")));
        ASSERT_EQ(buttons(), kBusy);
        // Overwritten after a real recording start, so the stop can only go by this value.
        RecMode = c.recMode;
        // Removes the file dialog from the record, and the next line the start's calls, leaving
        // only what the stop does.
        dlg.clear();
        player->log.clear();
        button("BtStop")->click();
        EXPECT_EQ(player->log, c.calls);
        EXPECT_EQ(boxes(), std::vector<Box>{c.shown});
        EXPECT_EQ(buttons(), kIdle);
    }
}

TEST_F(RecorderWindowTest, AFailingStopStepShowsTheSaveMessageAndSkipsTheRest)
{
    struct Case {
        QString recMode, failAt;
        QStringList calls;
    };
    const Case cases[] = {
        {QStringLiteral("1"), QStringLiteral("stop"), {QStringLiteral("stop")}},
        {QStringLiteral("1"),
         QStringLiteral("save"),
         {QStringLiteral("stop"), QStringLiteral("save")}},
        {QStringLiteral("1"),
         QStringLiteral("close"),
         {QStringLiteral("stop"), QStringLiteral("save"), QStringLiteral("close")}},
        {QStringLiteral("2"), QStringLiteral("stop"), {QStringLiteral("stop")}},
        {QStringLiteral("2"),
         QStringLiteral("close"),
         {QStringLiteral("stop"), QStringLiteral("close")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.recMode + QLatin1Char(' ') + c.failAt).toStdString());
        // The start has to succeed first; the failure is armed only once the window is busy.
        player->failAt.clear();
        if (c.recMode == QLatin1String("1"))
            startRecording(wave(QStringLiteral("r.wav")));
        else
            startPlaying(wave(QStringLiteral("p.wav")));
        ASSERT_EQ(buttons(), kBusy);
        dlg.clear();
        player->log.clear();
        player->failAt = c.failAt;
        button("BtStop")->click();
        // The failing step is the last one logged: after a failed stop there is neither save nor
        // close.
        EXPECT_EQ(player->log, c.calls);
        // One message serves all the steps, after a playback as well, and no completion box
        // follows it.
        EXPECT_EQ(boxes(), std::vector<Box>{kSaveFailedBox});
        // The window returns to idle even though the device may not have been closed, so a new
        // start is possible.
        EXPECT_EQ(buttons(), kIdle);
    }
}

TEST_F(RecorderWindowTest, ClosingDuringARecordingOnlyHidesTheWindow)
{
    const QString path = wave(QStringLiteral("long.wav"));
    // Shown modally the way the main window shows it; the close button ends the showing.
    QTimer::singleShot(0, w.get(), [&] {
        // Runs inside the loop of exec below. The file dialog is answered by the script, so it
        // does not hold this up.
        startRecording(path);
        button("SpeedButton4")->click();
    });
    // Returns only when the window closes, so the timer has to be queued before it.
    w->exec();
    EXPECT_FALSE(w->isVisible());
    // Nothing after startRecording: closing the window sends the device no stop, save or close.
    EXPECT_EQ(player->log, QStringList({QStringLiteral("open"), QStringLiteral("startRecording")}));

    // The close box, on a second showing, likewise leaves it all running.
    QTimer::singleShot(0, w.get(), [&] { w->close(); });
    w->exec();
    EXPECT_EQ(player->log.size(), 2);
    EXPECT_EQ(WaveFileName, path);
    EXPECT_EQ(RecMode, QStringLiteral("1"));

    w->show();
    // The state outlives both closings, so the recording can still be stopped from a later
    // showing.
    EXPECT_EQ(buttons(), kBusy);
    button("BtStop")->click();
    // The full sequence of one recording, saved as usual although the window was closed twice in
    // between.
    EXPECT_EQ(player->log, QStringList({QStringLiteral("open"), QStringLiteral("startRecording"),
                                        QStringLiteral("stop"), QStringLiteral("save"),
                                        QStringLiteral("close")}));
    EXPECT_EQ(boxes(), std::vector<Box>{kRecordedBox});
}

} // namespace
