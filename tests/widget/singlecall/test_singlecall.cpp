#include "broadcast_fixture.h"
#include "panel_trail.h"

#include <QFile>
#include <QTimer>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;
using Kind = ScriptedDialogs::Shown::Kind;

namespace {

const QString kDialing = QStringLiteral("拨打电话...");
const QString kPlaying = QStringLiteral("播放语音...");
const QString kVoiceEnded = QStringLiteral("语音结束...");
const QString kCallEnded = QStringLiteral("电话拨打结束！");
const QString kNoVoice = QStringLiteral("Modem不支持语音或未安装语音驱动程序");
const QString kNoMessageFile = QStringLiteral("请设置好自动广播提示语音文件！");

class SingleCall : public BroadcastFixture {
protected:
    bool singleIdle() const { return form->ui()->SpeedButton9->isEnabled(); }
    // Clicks the single-call button; answer is what the number query returns (nothing: Cancel).
    void clickSingle(std::optional<QString> answer)
    {
        dialogs.inputAnswers.push_back(std::move(answer));
        form->ui()->SpeedButton9->click();
    }
    bool waitSingleEnd(int ms = 10000) { return waitFor([&] { return singleIdle(); }, ms); }
    int shownOf(Kind kind) const
    {
        return int(std::count_if(dialogs.shown.begin(), dialogs.shown.end(),
                                 [&](const auto &s) { return s.kind == kind; }));
    }
    // The modem logs a dial once it has read ATD, a little after dial() returned.
    bool waitDialed(const QStringList &expected)
    {
        return waitFor([&] { return dialed() == expected; }, 3000);
    }
    std::string dialLog() const { return dialed().join(u'|').toStdString(); }
    void setLineVoice(bool voice)
    {
        form->ApdTapiDevice1->setLineProvider(std::make_shared<FixedLineProvider>(
            std::vector<LineInfo>{{modem->portPath(), QStringLiteral("emulator"), voice}}));
    }
    // A one-number broadcast of 111, dialed: start is usable again while its call runs.
    void startOneNumberBroadcast()
    {
        import("111\r\n");
        clickStart();
        ASSERT_TRUE(waitDialed({QStringLiteral("111")})) << dialLog();
        ASSERT_TRUE(form->ui()->SpeedButton2->isEnabled()) << "start stays disabled after the last dial";
    }
};

// The refusals while a broadcast pauses between its two numbers: a missing
// message file is still reported then, with a good one the click is refused
// silently, and neither touches the number, the panel or the line.
TEST_F(SingleCall, DuringABroadcastTheFileCheckStillRunsThenTheSilentRefusal)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n333\r\n");
    clickStart();
    ASSERT_TRUE(waitFor([&] { return rows() == 1 && form->Timer2->isActive(); }));
    ASSERT_FALSE(form->ui()->SpeedButton2->isEnabled());
    const QString panel = panel4();
    const QString missing = dir.filePath(QStringLiteral("gone.wav"));

    for (const QString &path : {QString(), dir.path(), missing, message}) {
        SCOPED_TRACE(path.toStdString());
        dialogs.clear();
        form->ui()->Edit5->setText(path);
        clickSingle(QStringLiteral("222"));
        dialogs.inputAnswers.clear();
        if (path == message)
            EXPECT_TRUE(dialogs.shown.empty());
        else
            EXPECT_EQ(dialogs.messages(), QStringList{kNoMessageFile});
        EXPECT_EQ(shownOf(Kind::Input), 0);
        EXPECT_EQ(form->CurrentNumber, QByteArray("111"));
        EXPECT_EQ(panel4(), panel);
        EXPECT_TRUE(singleIdle());
    }
    EXPECT_EQ(dialed(), QStringList{QStringLiteral("111")});
    EXPECT_TRUE(form->Timer2->isActive());
}

// Once the line in use is known to have no voice, the voice switch refuses
// first, ahead of a missing message file and of a running broadcast (its
// mark set by hand: no broadcast starts on such a line).
TEST_F(SingleCall, AVoicelessLineIsRefusedFirstAndItsDialEndsTheCallCleanly)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    setLineVoice(false);

    // Before the first dial no line is chosen: the dial finds it voiceless and raises.
    clickSingle(QStringLiteral("123"));
    ASSERT_EQ(dialogs.exceptions().size(), 1);
    EXPECT_TRUE(dialogs.exceptions().front().contains(QStringLiteral("不支持语音")));
    EXPECT_TRUE(singleIdle());
    EXPECT_TRUE(dialed().isEmpty());

    dialogs.clear();
    form->setPanelText(4, QStringLiteral("用户终止广播！"));
    QFile::remove(message);
    form->ui()->SpeedButton2->setEnabled(false); // the broadcast mark
    clickSingle(QStringLiteral("456"));
    EXPECT_EQ(dialogs.messages(), QStringList{kNoVoice});
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(form->CurrentNumber, QByteArray("123"));
    EXPECT_EQ(panel4(), QStringLiteral("用户终止广播！"));
    EXPECT_TRUE(singleIdle());
    QTest::qWait(100);
    EXPECT_TRUE(dialed().isEmpty());
}

TEST_F(SingleCall, CancelInTheNumberQueryDialsNothing)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    form->CurrentNumber = "777"; // a broadcast's last number
    form->setPanelText(4, QStringLiteral("广播全部结束！"));
    clickSingle(std::nullopt);

    ASSERT_EQ(dialogs.shown.size(), 1u);
    const auto &query = dialogs.shown.front();
    EXPECT_EQ(query.kind, Kind::Input);
    EXPECT_EQ(query.caption, QStringLiteral("对方电话号码"));
    EXPECT_EQ(query.text, QStringLiteral("请输入电话号码        "));
    EXPECT_EQ(query.maxLength, 255);
    EXPECT_EQ(query.value, QString());
    EXPECT_TRUE(form->CurrentNumber.isEmpty());
    EXPECT_TRUE(singleIdle());
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    QTest::qWait(100);
    EXPECT_TRUE(dialed().isEmpty());
}

// The window hands prefix + typed text to the device untrimmed. The device
// drops blanks before ATD, so the modem's dial is compared with the typed
// digits and CurrentNumber with the typed text.
TEST_F(SingleCall, TheTypedTextFollowsThePrefixAsTyped)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    form->ui()->Edit3->setText(QStringLiteral("9"));
    const struct {
        QString typed;
        QString atModem;
    } cases[] = {
        {QString(), QStringLiteral("9")},
        {QStringLiteral("  123  "), QStringLiteral("9123")},
        {QStringLiteral(" 4 5 "), QStringLiteral("945")},
    };
    QStringList expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        clickSingle(c.typed);
        EXPECT_EQ(form->CurrentNumber, c.typed.toUtf8());
        expected << c.atModem;
        EXPECT_TRUE(waitDialed(expected)) << dialLog();
        ASSERT_TRUE(waitSingleEnd());
        EXPECT_EQ(panel4(), kCallEnded);
    }
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
}

// A dial the device refuses ends the single call at once. A tab is no dial
// character: its refusal shows that the text reached the device untrimmed.
TEST_F(SingleCall, ARefusedDialEndsTheCallWithTheButtonEnabled)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    const struct {
        QString prefix, typed, named;
    } cases[] = {
        {QString(), QString(), QStringLiteral("号码为空")},
        {QString(), QStringLiteral("\t123"), QStringLiteral("0x09")},
        {QStringLiteral("\t9"), QStringLiteral("123"), QStringLiteral("0x09")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named.toStdString());
        dialogs.clear();
        form->ui()->Edit3->setText(c.prefix);
        clickSingle(c.typed);
        ASSERT_EQ(dialogs.exceptions().size(), 1);
        EXPECT_TRUE(dialogs.exceptions().front().contains(c.named)) << dialogs.exceptions().front().toStdString();
        EXPECT_TRUE(singleIdle());
        EXPECT_EQ(panel4(), QStringLiteral("电话拨打失败！"));
        EXPECT_EQ(form->CurrentNumber, c.typed.toUtf8());
    }
    EXPECT_TRUE(dialed().isEmpty());
    // the line is free for the next one
    form->ui()->Edit3->setText(QString());
    clickSingle(QStringLiteral("222"));
    ASSERT_TRUE(waitSingleEnd());
    EXPECT_TRUE(waitDialed({QStringLiteral("222")})) << dialLog();
    EXPECT_EQ(panel4(), kCallEnded);
}

// The message file goes between the dial and the answer: the play request
// is refused, and the call ends there instead of waiting for a message end.
TEST_F(SingleCall, ARefusedMessageEndsTheCallAndHangsUp)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    clickSingle(QStringLiteral("222"));
    ASSERT_FALSE(singleIdle());
    ASSERT_TRUE(QFile::remove(message));
    ASSERT_TRUE(waitSingleEnd(3000));
    EXPECT_EQ(dialogs.exceptions().size(), 1);
    EXPECT_EQ(panel4(), QStringLiteral("播放语音失败！"));
    EXPECT_TRUE(waitFor([&] {
        const auto hangups = events(emu::Event::Kind::Hangup);
        return !hangups.empty() && hangups.back().detail == "ATH" && hangups.back().call == 1;
    }, 3000));
    EXPECT_TRUE(events(emu::Event::Kind::FirstAudio).empty());
    EXPECT_FALSE(form->ApdTapiDevice1->callActive());
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(form->failedCalls().empty());
}

TEST_F(SingleCall, ACompleteCallShowsItsFourStepsAndTouchesNoBroadcastState)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    // values no step would give together, so a ShowProgress would show
    form->DialIndex = 4;
    form->setPanelText(3, QStringLiteral("9"));
    bool markAtLogStep = false;
    QObject::connect(form->ui()->Button2, &QAbstractButton::pressed, form.get(),
                     [&] { markAtLogStep = !singleIdle(); });
    PanelTrail trail(form.get());

    clickSingle(QStringLiteral("222"));
    EXPECT_FALSE(singleIdle());
    ASSERT_TRUE(waitSingleEnd());
    EXPECT_EQ(trail.texts(), QStringList({kDialing, kPlaying, kVoiceEnded, kCallEnded}));
    EXPECT_TRUE(markAtLogStep) << "the button came back before the log step";
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(form->DialIndex, 4);
    EXPECT_EQ(form->panelText(3), QStringLiteral("9"));
    EXPECT_FALSE(form->Timer2->isActive());
    EXPECT_TRUE(form->failedCalls().empty());
    const auto calls = modem->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples.size(), 200u * 8); // the whole message
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
}

TEST_F(SingleCall, AKeyStopsTheMessageAndIsShownNowhere)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback().key(100, '5')), emu::Personality::A, 3000);
    form->DialIndex = 4;
    form->setPanelText(3, QStringLiteral("9"));
    clickSingle(QStringLiteral("222"));
    ASSERT_TRUE(waitSingleEnd(2500)) << "the key did not end the call";
    EXPECT_EQ(panel4(), kCallEnded);
    EXPECT_FALSE(events(emu::Event::Kind::Abort).empty());
    const auto calls = modem->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_LT(calls[0].samples.size(), 3000u * 8);
    EXPECT_EQ(form->DtmfDigits, QByteArray("5")); // collected, not shown
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(form->DialIndex, 4);
    EXPECT_EQ(form->panelText(3), QStringLiteral("9"));
    EXPECT_FALSE(form->Timer2->isActive());
}

TEST_F(SingleCall, AfterAFinishedBroadcastItsRowsStayAndStartStillRefuses)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    ASSERT_NO_FATAL_FAILURE(startOneNumberBroadcast());
    ASSERT_TRUE(waitFor([&] { return rows() == 1; }));
    ASSERT_TRUE(firePause());
    ASSERT_EQ(panel4(), QStringLiteral("广播全部结束！"));

    clickSingle(QStringLiteral("222"));
    ASSERT_TRUE(waitSingleEnd());
    EXPECT_EQ(panel4(), kCallEnded);
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));

    dialogs.clear();
    clickStart();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("请重新导入电话号码列表.")});
    QTest::qWait(100);
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("111"), QStringLiteral("222")}));
}

// The single call made while the broadcast's last call is still on the line
// hangs that call up. A call whose message had begun is logged as the
// broadcast's, with its own number; one not yet answered is a failed call.
// The single call itself gets no row and frees the button only at its end.
TEST_F(SingleCall, OverTheBroadcastsLastCallEachCallIsEndedAsWhatItIs)
{
    const struct {
        const char *name;
        FarEnd far;
        emu::Event::Kind waitFor;
        bool logged;
    } cases[] = {
        {"playing", FarEnd::answerWithoutRingback(), emu::Event::Kind::FirstAudio, true},
        {"ringing", FarEnd::noAnswer(), emu::Event::Kind::Ringback, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        modem.reset();
        dialogs.clear();
        // the single call's far end ends its message at once with a key
        start(Scenario().on("111", c.far).on("222", FarEnd::answerWithoutRingback().key(100, '1')),
              emu::Personality::A, 3000);
        ASSERT_NO_FATAL_FAILURE(startOneNumberBroadcast());
        ASSERT_TRUE(waitFor([&] { return !events(c.waitFor).empty(); }));
        ASSERT_EQ(rows(), 0);

        clickSingle(QStringLiteral("222"));
        EXPECT_FALSE(singleIdle()) << "the broadcast call's end freed the button";
        // a message stopped by the hang-up ends before the single call dials
        EXPECT_EQ(rows(), c.logged ? 1 : 0);
        EXPECT_TRUE(waitDialed({QStringLiteral("111"), QStringLiteral("222")})) << dialLog();
        ASSERT_TRUE(waitSingleEnd(3000));
        EXPECT_EQ(panel4(), kCallEnded);
        QTest::qWait(200);

        if (c.logged) {
            ASSERT_EQ(rows(), 1);
            EXPECT_EQ(row(0, 0), QStringLiteral("111"));
            EXPECT_TRUE(form->failedCalls().empty());
        } else {
            EXPECT_EQ(rows(), 0);
            ASSERT_EQ(form->failedCalls().size(), 1u);
            EXPECT_EQ(form->failedCalls()[0].number, QByteArray("111"));
            EXPECT_EQ(form->failedCalls()[0].dialIndex, 0);
        }
        EXPECT_EQ(form->numbersNotDialed(), std::vector<QByteArray>{});
        EXPECT_TRUE(dialogs.exceptions().isEmpty());
    }
}

// The broadcast's last call ends by itself while the number query is open:
// its row keeps its own number although the query cleared CurrentNumber.
TEST_F(SingleCall, TheLastBroadcastCallEndingDuringTheQueryKeepsItsNumber)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    ASSERT_NO_FATAL_FAILURE(startOneNumberBroadcast());
    bool endedInQuery = false;
    dialogs.onShow = [&](const ScriptedDialogs::Shown &s) {
        if (s.kind == Kind::Input)
            endedInQuery = waitFor([&] { return rows() == 1; }, 3000);
    };
    clickSingle(QStringLiteral("222"));
    ASSERT_TRUE(endedInQuery);
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    ASSERT_TRUE(waitSingleEnd());
    EXPECT_EQ(panel4(), kCallEnded);
    EXPECT_EQ(rows(), 1);
    EXPECT_TRUE(form->failedCalls().empty());
    EXPECT_TRUE(waitDialed({QStringLiteral("111"), QStringLiteral("222")})) << dialLog();
}

// The far end hangs up during the message: its end still comes, and the
// call ends as a single call, with nothing logged late.
TEST_F(SingleCall, AFarEndHangingUpDuringTheMessageEndsTheCall)
{
    for (char signal : {'b', 'N'}) {
        SCOPED_TRACE(signal);
        form.reset();
        modem.reset();
        start(Scenario().otherwise(FarEnd::answerWithoutRingback().hangupAfter(100, signal)),
              emu::Personality::A, 3000);
        PanelTrail trail(form.get());
        clickSingle(QStringLiteral("222"));
        ASSERT_TRUE(waitSingleEnd(2500));
        QTest::qWait(300);
        EXPECT_EQ(trail.texts(), QStringList({kDialing, kPlaying, kVoiceEnded, kCallEnded}));
        EXPECT_EQ(rows(), 0);
        EXPECT_FALSE(form->Timer2->isActive());
    }
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
}

// Start clicked while the single call's dial still waits (the device runs
// events there): the broadcast's dial is refused as busy, and the single
// call must still be known as such when its busy end arrives.
TEST_F(SingleCall, AStartDuringTheDialLeavesTheSingleCallsEndIntact)
{
    start(Scenario().on("111", FarEnd::answerWithoutRingback()).on("222", FarEnd::busy()));
    import("111\r\n");
    QTimer::singleShot(0, form.get(), [&] { clickStart(); });
    clickSingle(QStringLiteral("222"));
    ASSERT_EQ(dialogs.exceptions().size(), 1) << "start did not run inside the dial";
    ASSERT_TRUE(dialogs.exceptions().front().contains(QStringLiteral("正忙")));
    ASSERT_EQ(form->failedCalls().size(), 1u);
    EXPECT_EQ(form->failedCalls()[0].number, QByteArray("111"));

    ASSERT_TRUE(waitSingleEnd(3000)) << "the busy end was not taken for the single call's";
    EXPECT_EQ(panel4(), QStringLiteral("对方占线，电话拨打结束！"));
    EXPECT_EQ(form->failedCalls().size(), 1u);
    EXPECT_EQ(rows(), 0);
}

TEST_F(SingleCall, AFailedCallEndsSayingWhy)
{
    start(Scenario()
              .on("1", FarEnd::busy())
              .on("2", FarEnd::noAnswer())
              .on("3", FarEnd::noDialTone())
              .on("4", FarEnd::vanish()));
    LineTiming timing = form->ApdTapiDevice1->lineTiming();
    timing.connect = std::chrono::milliseconds(1000);
    form->ApdTapiDevice1->setLineTiming(timing);
    const struct {
        const char *typed;
        QString status;
    } cases[] = {
        {"1", QStringLiteral("对方占线，电话拨打结束！")},
        {"2", QStringLiteral("无人接听，电话拨打结束！")},
        {"3", QStringLiteral("没有拨号音，电话拨打结束！")},
        {"4", QStringLiteral("调制解调器断开，电话拨打结束！")}, // last: the port is gone after it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        clickSingle(QString::fromLatin1(c.typed));
        EXPECT_FALSE(singleIdle());
        ASSERT_TRUE(waitSingleEnd(5000));
        EXPECT_EQ(panel4(), c.status);
        EXPECT_FALSE(form->Timer2->isActive());
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(form->failedCalls().empty());
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                                     QStringLiteral("4")}));
}

} // namespace
