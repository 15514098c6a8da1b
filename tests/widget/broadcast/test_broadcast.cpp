#include "broadcast_fixture.h"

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
        ASSERT_TRUE(firePause()) << "no pause after call " << call;
    }
    EXPECT_EQ(panel4(), QStringLiteral("广播全部结束！"));
    EXPECT_EQ(dialed(), QStringList({QStringLiteral("111"), QStringLiteral("222"), QStringLiteral("333")}));
    EXPECT_EQ(row(0, 0), QStringLiteral("111"));
    EXPECT_EQ(row(2, 0), QStringLiteral("333"));
    EXPECT_TRUE(row(1, 1).isEmpty());
    EXPECT_FALSE(form->Timer2->isActive());
}

} // namespace
