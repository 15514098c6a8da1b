/*
 * Runs whole broadcasts against the emulated modem and checks them from three sides: the buttons
 * and panels, the rows of finished calls, and the numbers the modem was given. A test starts the
 * fixture, imports a list and clicks start, then goes from call to call by waiting for the row and
 * firing the pause. Dialling begins inside the click or the pause handler, so panels are checked
 * right after these, while rows have to be waited for. The end text and the idle buttons come with
 * the last dial, ahead of its row. A refused start is checked by comparing state() before and
 * after the click.
 */
#include "broadcast_fixture.h"

#include <QTimer>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;

namespace {

class Broadcast : public BroadcastFixture {};

TEST_F(Broadcast, ThreeNumbersInOrderWithTheEndTextAtTheLastDial)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n333\r\n");
    ASSERT_EQ(form->panelText(1), QStringLiteral("3"));
    clickStart();
    EXPECT_FALSE(form->ui()->SpeedButton1->isEnabled());
    EXPECT_FALSE(form->ui()->SpeedButton2->isEnabled());
    EXPECT_TRUE(form->ui()->SpeedButton3->isEnabled());
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(form->panelText(3), QString::number(call));
        if (call == 3) {
            EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
            EXPECT_TRUE(form->ui()->SpeedButton2->isEnabled());
            EXPECT_FALSE(form->ui()->SpeedButton3->isEnabled());
        }
        ASSERT_TRUE(waitFor([&] { return rows() == call; })) << "call " << call << " got no row";
        // The pause after the third call fires as well, with no number left: it shows the end text
        // again, dials nothing and leaves the timer stopped.
        ASSERT_TRUE(firePause()) << "no pause after call " << call;
    }
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("111"), QStringLiteral("222"), QStringLiteral("333")}));
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    EXPECT_EQ(row(2, 0), QStringLiteral("333"));
    EXPECT_TRUE(row(1, 1).isEmpty());
    EXPECT_FALSE(form->Timer2->isActive());
}

TEST_F(Broadcast, StartWithoutAListIsRefusedAndAnEarlierStopIsForgotten)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    clickStop(); // before any broadcast of the run
    // Taken after the stop click, so it holds whatever that click changed. The refused start must
    // keep it so, and the accepted start further down must leave StopRequested false.
    const BroadcastState before = state();
    clickStart();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("请先导入电话号码列表.")});
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(modem->events().empty());

    import("111\r\n");
    clickStart();
    EXPECT_FALSE(form->StopRequested);
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    ASSERT_TRUE(rowThenPause(1));
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
}

TEST_F(Broadcast, OneNumberEndsAtItsDialAndAgainAfterItsPauseThenWantsANewImport)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n");
    clickStart();
    EXPECT_EQ(form->panelText(3), QStringLiteral("1"));
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_TRUE(idle());
    ASSERT_TRUE(waitFor([&] { return rows() == 1; }));
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    EXPECT_EQ(form->panelText(3), QStringLiteral("1"));
    ASSERT_TRUE(firePause());
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_TRUE(idle());
    // The index moved to 1 at the dial and equals the count, so the pause found nothing more to do
    // and did not move it again.
    EXPECT_EQ(form->DialIndex, 1);
    EXPECT_FALSE(form->Timer2->isActive());

    // With the index past the only entry, another start has nothing to dial. It is refused, with
    // the window unchanged, until a list is imported, even if that is the same list.
    const BroadcastState before = state();
    clickStart();
    EXPECT_EQ(dialogs.exceptions(), QStringList{QStringLiteral("请重新导入电话号码列表.")});
    EXPECT_EQ(state(), before);

    import("111\r\n");
    // An import clears the rows, so the call numbers passed to rowThenPause() begin at 1 again.
    EXPECT_EQ(rows(), 0);
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("111"), QStringLiteral("111")}));
}

TEST_F(Broadcast, LineWithoutVoiceEndsTheBroadcastThenStartSaysSo)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    // Replaces the line given by start() with the same port marked as having no voice, so the
    // modem is there but must not be dialled.
    form->ApdTapiDevice1->setLineProvider(std::make_shared<FixedLineProvider>(
        std::vector<LineInfo>{{modem->portPath(), QStringLiteral("data only"), false}}));
    import("111\r\n222\r\n");
    clickStart();
    // The cause repeats for every number: one box, then the end branch says why.
    ASSERT_EQ(dialogs.exceptions().size(), 1);
    EXPECT_TRUE(panel4().startsWith(QStringLiteral("广播中止："))) << panel4().toStdString();
    EXPECT_TRUE(idle());
    EXPECT_FALSE(form->Timer2->isActive());
    // The number that was tried and failed is kept apart from those never reached: 111 is in the
    // first list, 222 in the second.
    ASSERT_EQ(form->failedCalls().size(), 1u);
    EXPECT_EQ(form->failedCalls()[0].number, QByteArray("111"));
    EXPECT_EQ(form->numbersNotDialed(), std::vector<QByteArray>{"222"});
    EXPECT_TRUE(dialed().isEmpty());

    // Emptied so that the checks below see only what the second start shows: a plain message this
    // time, where the first start raised an exception.
    dialogs.clear();
    const BroadcastState before = state();
    clickStart();
    EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("Modem不支持语音或未安装语音驱动程序")});
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(dialed().isEmpty());
}

TEST_F(Broadcast, MissingMessageFileRefusesUntilCorrected)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n");
    // No path, a file that does not exist, and a folder, which a check for mere existence would
    // let through.
    const QString cases[] = {QString(), dir.filePath(QStringLiteral("gone.wav")), dir.path()};
    for (const QString &path : cases) {
        SCOPED_TRACE(path.toStdString());
        dialogs.clear();
        form->ui()->Edit5->setText(path);
        const BroadcastState before = state();
        clickStart();
        EXPECT_EQ(dialogs.messages(), QStringList{QStringLiteral("请设置好自动广播提示语音文件！")});
        EXPECT_EQ(state(), before);
    }
    EXPECT_TRUE(modem->events().empty());
    // Correcting the path is enough. The refused starts did not use up the list, so no new import
    // is needed.
    form->ui()->Edit5->setText(message);
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    EXPECT_EQ(dialed(), QStringList{QStringLiteral("111")});
}

TEST_F(Broadcast, StopDuringTheSecondCallOfFive)
{
    // The message lasts 400 ms, twice the default, which leaves more time for the stop to fall
    // inside the second call.
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()), emu::Personality::B, 400);
    import("1\r\n2\r\n3\r\n4\r\n5\r\n");
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    // The second Vcon event is the sign that call 2 is under way, so the stop lands within that
    // call and not in the pause before it.
    ASSERT_TRUE(waitFor([&] { return events(emu::Event::Kind::Vcon).size() == 2; }));
    clickStop();
    EXPECT_EQ(rows(), 1); // the message is still playing
    // A stop during a call does not cut it off. The buttons stay as they are in a broadcast until
    // the pause after the call, where the request ends it and numbers 3 to 5 are left undialled.
    EXPECT_FALSE(idle());
    ASSERT_TRUE(rowThenPause(2));
    EXPECT_EQ(row(1, 0), QStringLiteral("2"));
    EXPECT_EQ(panel4(), QStringLiteral("用户终止广播！"));
    EXPECT_EQ(form->panelText(3), QStringLiteral("2"));
    EXPECT_TRUE(idle());
    EXPECT_EQ(dialed().size(), 2);
    EXPECT_FALSE(form->Timer2->isActive());
}

TEST_F(Broadcast, StopWhileTheDialWaitsForTheLine)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n333\r\n");
    // Runs in the first event loop after the click: the one inside the dial.
    QTimer::singleShot(0, form.get(), [this] { clickStop(); });
    clickStart();
    EXPECT_TRUE(form->StopRequested);
    EXPECT_EQ(panel4(), QStringLiteral("用户终止广播！"));
    EXPECT_TRUE(idle());
    // The number in hand already counts as dialled when the stop arrives, so the index is 1 and
    // only 222 and 333 are dropped. The window is idle although the first call has yet to get its
    // row.
    EXPECT_EQ(form->DialIndex, 1);
    ASSERT_TRUE(rowThenPause(1)); // that call still runs to its row
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    EXPECT_EQ(panel4(), QStringLiteral("用户终止广播！"));
    EXPECT_EQ(dialed(), QStringList{QStringLiteral("111")});
}

TEST_F(Broadcast, NumbersTrimmedPrefixAsTyped)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    form->ui()->Edit3->setText(QStringLiteral("9, "));
    import(" \t123 \r\n   \r\n\t456\t\r\n");
    clickStart();
    // The prefix is used exactly as typed, while each line loses the blanks at both ends: "9, "
    // and " \t123 " give "9, 123". The line of blanks becomes empty but still takes up a call.
    const QByteArray expected[] = {"9, 123", "9, ", "9, 456"};
    for (int call = 1; call <= 3; ++call) {
        ASSERT_TRUE(waitFor([&] { return rows() == call; }));
        // Has to be read before the pause is fired, since that dials the next number and replaces
        // the string.
        EXPECT_EQ(form->DialString, expected[call - 1]);
        ASSERT_TRUE(firePause());
    }
    EXPECT_EQ(row(0, 0), QStringLiteral("123"));
    EXPECT_EQ(row(1, 0), QString()); // a line of blanks dials the prefix alone
    EXPECT_EQ(row(2, 0), QStringLiteral("456"));
    // The device drops the blanks from what it sends.
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("9,123"), QStringLiteral("9,"), QStringLiteral("9,456")}));
}

TEST_F(Broadcast, PrefixChangedMidBroadcastAppliesFromTheNextDial)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    form->ui()->Edit3->setText(QStringLiteral("8"));
    import("111\r\n222\r\n333\r\n");
    clickStart();
    ASSERT_TRUE(waitFor([&] { return rows() == 1; }));
    // Changed between the first call's row and its pause. The prefix is read anew for each dial,
    // so 111 went out as 8111 and 222 goes out as 7222; the rows show the numbers without it.
    form->ui()->Edit3->setText(QStringLiteral("7"));
    ASSERT_TRUE(firePause());
    ASSERT_TRUE(rowThenPause(2));
    ASSERT_TRUE(rowThenPause(3));
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("8111"), QStringLiteral("7222"), QStringLiteral("7333")}));
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    EXPECT_EQ(row(1, 0), QStringLiteral("222"));
    EXPECT_EQ(row(2, 0), QStringLiteral("333"));
}

TEST_F(Broadcast, NoCountedLinesEndsAtOnceWithoutADial)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("\x1a"); // counted as no line, listed as one
    ASSERT_EQ(form->TotalCount, 0);
    // The list is not empty, so the start is not refused for want of one; the count of 0 then ends
    // the broadcast before its first dial.
    ASSERT_GT(form->NumberList.count(), 0);
    clickStart();
    EXPECT_TRUE(dialogs.exceptions().isEmpty());
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_EQ(form->panelText(3), QStringLiteral("0"));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(form->Timer2->isActive());
    // Gives the event loop time to bring out a dial that was only put off, which a check made at
    // once would miss.
    QTest::qWait(100);
    EXPECT_TRUE(modem->events().empty());
}

TEST_F(Broadcast, ReimportMidBroadcastGoesOnWithTheNewList)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n333\r\n");
    clickStart();
    // Waits for the pause so that the new list arrives between two calls, when one number has been
    // dialled and the index is 1.
    ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); }));
    reimport("501\r\n502\r\n");
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(form->TotalCount, 2);
    EXPECT_FALSE(idle()); // not stopped
    // Index 1 of the new list is 502, so 501 is passed over. That dial moves the index to 2, the
    // new count, and the end text appears with it.
    ASSERT_TRUE(firePause());
    // The next line at the current index; that index then reaches the new count.
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_TRUE(idle());
    // This is the second call of the broadcast but the first row, because the import emptied the
    // rows.
    ASSERT_TRUE(rowThenPause(1));
    EXPECT_EQ(row(0, 0), QStringLiteral("502"));
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("111"), QStringLiteral("502")}));
}

} // namespace
