#include "runtime/exceptions.h"
#include "telephony/dialstring.h"

#include <gtest/gtest.h>

using orlavo::filterDialString;

TEST(DialString, KeepsDialCharactersAndDropsSeparators)
{
    const struct {
        QByteArray in, out;
    } cases[] = {
        {"13800138000", "13800138000"}, {"(010) 6552-1234", "01065521234"},
        {"0.755.8888", "07558888"},     {"9W,,*#ABCD@!PT", "9W,,*#ABCD@!PT"},
        {"  12 34  ", "1234"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filterDialString(c.in), c.out) << c.in.constData();
}

// A number list line must never turn into a command of its own.
TEST(DialString, RefusesAnythingThatCouldBecomeACommand)
{
    const QByteArray cases[] = {
        "123;ATH",   // ends the dial command, starts another
        "123+++ATH", // escape to command mode
        "123\rATZ",  // CR ends the command line
        "123\nAT&F", //
        "ATH",       // a command where a number should be
        "ATZ",       //
        "AT&F",      //
        "123;",      // stay in command mode after dialling
        "12\x10"
        "3", // a DLE
        QByteArray("12\0"
                   "3",
                   4),
        "12a3",           // lower-case letters are not dial characters here
        "1\xd6\xd0",      // GB18030 text
        "+8613800138000", // '+' is not a dial character
        "",               // nothing to dial
        " - ( ) . ",      // only separators
    };
    for (const QByteArray &c : cases) {
        try {
            const QByteArray out = filterDialString(c);
            ADD_FAILURE() << "accepted " << c.toHex().constData() << " as " << out.constData();
        } catch (const orlavo::ETapiCallUnavail &e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
    }
}

// Letters that are dial characters stay inside the one ATD line: "ATD" in
// a number dials tones A and D, it does not start a command.
TEST(DialString, AcceptedStringsCarryNoCommandSeparator)
{
    const QByteArray out = filterDialString("ATD 123");
    EXPECT_EQ(out, "ATD123");
    for (const char c : out)
        EXPECT_TRUE(QByteArray("0123456789*#ABCD,W@!PT").contains(c));
}

TEST(DialString, RefusalNamesTheCharacter)
{
    try {
        filterDialString("123;ATH");
        FAIL();
    } catch (const orlavo::ETapiCallUnavail &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("“;”"))) << e.message().toStdString();
    }
    try {
        filterDialString("12\r3");
        FAIL();
    } catch (const orlavo::ETapiCallUnavail &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("0x0d"))) << e.message().toStdString();
    }
}
