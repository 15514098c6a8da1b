/*
 * Checks how scenario text is parsed and how a dialled number finds its entry, without starting an
 * emulator. One text with each kind and option must come back complete, while the faulty texts
 * must give a telling error and an empty scenario. The lookup test builds its scenario in code
 * instead of parsing it.
 */
#include "modem-emulator/emulator.h"

#include <gtest/gtest.h>

using namespace orlavo::emu;
using K = FarEnd::Kind;

TEST(ScenarioText, ParsesEveryKindAndOption)
{
    QString error;
    const Scenario s =
        Scenario::parse("# a comment\n"
                        "\n"
                        "12345 answer ring=2500 keys=1500:5,1800:#f hangup=3000:l\r\n"
                        "  555   busy  \n"
                        "556 noanswer\n"
                        "557 nodialtone\n"
                        "558 noringback keys=0:*\n"
                        "559 garbage\n"
                        "560 silent\n"
                        "561 VANISH\n"
                        "#31#9 answer hangup=100\n"
                        "* busy\n",
                        &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // The * line becomes the fallback and is not counted. A leading # does not always start a
    // comment: "# a comment" is skipped, while #31#9 is a number.
    ASSERT_EQ(s.byNumber.size(), 9u);
    const FarEnd &a = s.byNumber.at("12345");
    EXPECT_EQ(a.kind, K::Answer);
    EXPECT_EQ(a.ringbackMs, 2500);
    ASSERT_EQ(a.keys.size(), 2u);
    EXPECT_EQ(a.keys[0].atMs, 1500);
    EXPECT_EQ(a.keys[0].digit, '5');
    EXPECT_FALSE(a.keys[0].framed);
    EXPECT_EQ(a.keys[1].atMs, 1800);
    EXPECT_EQ(a.keys[1].digit, '#');
    // Set by the f after the digit in 1800:#f.
    EXPECT_TRUE(a.keys[1].framed);
    EXPECT_EQ(a.hangupAfterMs, 3000);
    EXPECT_EQ(a.hangupSignal, 'l');

    const struct {
        const char *number;
        K kind;
    } kinds[] = {{"555", K::Busy},       {"556", K::NoAnswer},
                 {"557", K::NoDialTone}, {"558", K::AnswerWithoutRingback},
                 {"559", K::Garbage},    {"560", K::Silent},
                 {"561", K::Vanish},     {"#31#9", K::Answer}};
    for (const auto &k : kinds)
        EXPECT_EQ(s.byNumber.at(k.number).kind, k.kind) << k.number;
    EXPECT_EQ(s.byNumber.at("558").keys.at(0).digit, '*');
    EXPECT_EQ(s.byNumber.at("#31#9").hangupSignal, 'b') << "b is the default signal";
    EXPECT_EQ(s.byNumber.at("#31#9").ringbackMs, 2000);
    EXPECT_EQ(s.fallback.kind, K::Busy);
}

TEST(ScenarioText, RejectsBadLinesNamingTheLine)
{
    const struct {
        const char *text;
        // Text that must occur somewhere in the message; the full wording is left open.
        const char *mentions;
    } rows[] = {
        {"123\n", "line 1"},
        {"123 busy\n123 ringing\n", "line 2"},
        {"123 answer ring=abc", "ring"},
        {"123 answer ring=-5", "ring"},
        {"123 answer keys=100", "key"},
        {"123 answer keys=100:E", "key"},
        {"123 answer keys=100:55", "key"},
        {"123 answer keys=x:5", "key"},
        {"123 answer hangup=100:x", "hangup"},
        {"123 answer hangup=", "name=value"},
        {"123 answer loud=1", "unknown option"},
        {"123 answer ring", "name=value"},
    };
    for (const auto &r : rows) {
        QString error;
        const Scenario s = Scenario::parse(r.text, &error);
        EXPECT_TRUE(error.contains(QLatin1String(r.mentions)))
            << r.text << " -> " << error.toStdString();
        // One bad line rejects the whole text, even the valid first line of the second row.
        EXPECT_TRUE(s.byNumber.empty()) << r.text;
    }
}

TEST(ScenarioLookup, ExactDialStringFirstThenWithoutModifiers)
{
    Scenario s;
    s.on("123", FarEnd::busy()).on("T123", FarEnd::noDialTone()).otherwise(FarEnd::silent());
    EXPECT_EQ(s.forNumber("T123").kind, K::NoDialTone);
    EXPECT_EQ(s.forNumber("123").kind, K::Busy);
    // This string has no entry of its own. Without P, comma and semicolon it becomes 123, whereas
    // T123 above matched exactly and kept its T.
    EXPECT_EQ(s.forNumber("P1,23;").kind, K::Busy);
    EXPECT_EQ(s.forNumber("124").kind, K::Silent);
}
