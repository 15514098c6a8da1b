/*
 * Follows single calls through their less regular moments: keys during the message, keys after the
 * row is made, a message file that is missing at connect, and a port that disappears mid-message.
 * Each test scripts the far end, starts the broadcast and steps it from one pause to the next,
 * then looks at the rows, the failed calls and the modem's own event log. The tests depend on the
 * pause timer as the sign that a call has been dealt with, so they wait for it before checking.
 */
#include "broadcast_fixture.h"

#include <QAbstractItemModel>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;

namespace {

class CallProgress : public BroadcastFixture {};

TEST_F(CallProgress, AKeyStopsTheMessageAndIsInTheRow)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback().key(100, '5', true)),
          emu::Personality::A, 3000);
    import("111\r\n");
    clickStart();
    ASSERT_TRUE(rowThenPause(1, 2500)); // long before the message's own end
    EXPECT_EQ(row(0, 1), QStringLiteral("5"));
    // One Abort and no Etx show that the message was cut short and did not run to its end.
    EXPECT_EQ(events(emu::Event::Kind::Abort).size(), 1u);
    EXPECT_TRUE(events(emu::Event::Kind::Etx).empty());
    ASSERT_EQ(modem->calls().size(), 1u);
    EXPECT_LT(modem->calls()[0].samples.size(), 8000u * 2);
}

TEST_F(CallProgress, KeysInQuickSuccessionAreJoinedInOrder)
{
    // The first number sends four keys and the second none, so keys left over from the first call
    // would show up in the second row.
    start(Scenario()
              .on("111", FarEnd::answerWithoutRingback().key(100, '1').key(100, '2').key(100, '#').key(100, 'A'))
              .otherwise(FarEnd::answerWithoutRingback()),
          emu::Personality::B, 800);
    import("111\r\n222\r\n");
    clickStart();
    ASSERT_TRUE(rowThenPause(1));
    ASSERT_TRUE(rowThenPause(2));
    EXPECT_EQ(row(0, 1), QStringLiteral("12#A"));
    EXPECT_EQ(row(1, 1), QString()); // cleared at the next dial
}

TEST_F(CallProgress, AKeyDuringTheHangUpIsInNoRow)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n");
    // The key is posted when the row is made, so it arrives inside the hang-up's wait.
    bool timerWasOn = true;
    // Both start values are ones the checks below reject, so the test also fails if the key is
    // never delivered.
    int rowsAtKey = -1;
    const auto conn = QObject::connect(
        form->ui()->ListView1->model(), &QAbstractItemModel::rowsInserted, form.get(), [&] {
            // The second call inserts a row too; only the first may trigger the key.
            if (rows() != 1)
                return;
            // Queued, so the key is not handled inside the row insertion itself but once control
            // is back in an event loop.
            QMetaObject::invokeMethod(
                form->ApdTapiDevice1,
                [&] {
                    timerWasOn = form->Timer2->isActive();
                    rowsAtKey = rows();
                    emit form->ApdTapiDevice1->tapiDtmf(0, '7', 0);
                },
                Qt::QueuedConnection);
        });
    clickStart();
    ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); }));
    // The lambda refers to locals of this test, so it is detached as soon as its work is done.
    QObject::disconnect(conn);
    EXPECT_FALSE(timerWasOn);
    EXPECT_EQ(rowsAtKey, 1);
    // The key was received and stored, yet the row made before it stays without one. The second
    // row below must be empty as well, which shows that the stored key was dropped before that
    // call's row.
    EXPECT_EQ(form->DtmfDigits, QByteArray("7"));
    EXPECT_EQ(row(0, 1), QString());
    ASSERT_TRUE(firePause());
    ASSERT_TRUE(rowThenPause(2));
    EXPECT_EQ(row(1, 1), QString());
}

TEST_F(CallProgress, MissingMessageAtAConnectFailsThatCallOnly)
{
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    import("111\r\n222\r\n333\r\n");
    clickStart();
    ASSERT_TRUE(waitFor([&] { return rows() == 1; }));
    // A path in the temporary folder at which no file is created.
    const QString gone = dir.filePath(QStringLiteral("moved-away.wav"));
    form->ui()->Edit5->setText(gone); // read afresh at the next connect
    ASSERT_TRUE(firePause());
    // The refused call must reach the pause like any other; otherwise the broadcast would stall at
    // 222.
    ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); }));
    ASSERT_EQ(dialogs.exceptions().size(), 1);
    EXPECT_TRUE(dialogs.exceptions()[0].contains(gone)) << dialogs.exceptions()[0].toStdString();
    EXPECT_EQ(rows(), 1);
    ASSERT_EQ(form->failedCalls().size(), 1u);
    EXPECT_EQ(form->failedCalls()[0].number, QByteArray("222"));
    // Zero-based: 222 is the second number dialed.
    EXPECT_EQ(form->failedCalls()[0].dialIndex, 1);
    EXPECT_FALSE(idle());

    // With the message back in place the next call must succeed, which shows that the failure did
    // not outlast its own call.
    form->ui()->Edit5->setText(message);
    ASSERT_TRUE(firePause());
    ASSERT_TRUE(rowThenPause(2));
    EXPECT_EQ(row(1, 0), QStringLiteral("333"));
    EXPECT_EQ(dialed().size(), 3);
    // the line was hung up after the refused message
    EXPECT_EQ(events(emu::Event::Kind::Hangup).size(), 3u);
    // The keyless rows 111 and 333 and the failed 222 come out together in dial order, not grouped
    // by how they ended.
    EXPECT_EQ(form->numbersWithoutFeedback(), (std::vector<QByteArray>{"111", "222", "333"}));
}

TEST_F(CallProgress, PortVanishingDuringTheMessageCountsTheCallOnceAndEndsTheBroadcast)
{
    linkPort = true;
    start(Scenario().otherwise(FarEnd::answerWithoutRingback()), emu::Personality::A, 2000);
    import("111\r\n222\r\n");
    clickStart();
    // Waiting for the first audio makes sure the port goes away while the message is playing, not
    // during dialing.
    ASSERT_TRUE(waitFor([&] { return !events(emu::Event::Kind::FirstAudio).empty(); }));
    modem->vanish();
    unplug();
    ASSERT_TRUE(waitFor([&] { return form->Timer2->isActive(); }));
    QTest::qWait(300); // any late notice of the lost call
    // The lost call may end as a row or as a failed call; what matters is that it is counted once
    // and not in both places.
    const int counted = rows() + int(form->failedCalls().size());
    EXPECT_EQ(counted, 1);
    // Ending the pause dials 222 into the missing port. That attempt fails and stops the
    // broadcast, so the total below rises from one to two.
    ASSERT_TRUE(firePause());
    EXPECT_TRUE(panel4().startsWith(QStringLiteral("广播中止："))) << panel4().toStdString();
    EXPECT_TRUE(idle());
    EXPECT_FALSE(form->Timer2->isActive());
    EXPECT_EQ(rows() + form->failedCalls().size(), 2u);
    // back() on an empty list would be undefined, so the test stops here first.
    ASSERT_FALSE(form->failedCalls().empty());
    EXPECT_EQ(form->failedCalls().back().number, QByteArray("222"));
}

} // namespace
