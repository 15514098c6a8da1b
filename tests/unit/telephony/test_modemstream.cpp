/*
 * Runs raw modem bytes through ModemStream and checks the events that come out: result lines, key
 * presses and other DLE signals. feedSplit cuts the input into pieces of a chosen size and gathers
 * the events of one fresh stream; keysOf reduces them to the keys. The stream has to keep half
 * pairs, half lines and an open key frame between feeds, so the piece size must not change the
 * outcome.
 */
#include "telephony/modemstream.h"

#include <gtest/gtest.h>

using orlavo::ModemEvent;
using orlavo::ModemStream;
using Kind = ModemEvent::Kind;
using Result = ModemEvent::Result;

namespace
{
// Feeds the bytes cut at every given position, so pairs and lines are split.
std::vector<ModemEvent> feedSplit(const QByteArray &bytes, int piece)
{
    ModemStream s;
    std::vector<ModemEvent> out;
    // The last piece may be shorter, and piece must be above zero or the loop never advances.
    for (qsizetype i = 0; i < bytes.size(); i += piece)
        s.feed(bytes.constData() + i, std::min<qsizetype>(piece, bytes.size() - i), out);
    return out;
}

QByteArray keysOf(const std::vector<ModemEvent> &events)
{
    QByteArray keys;
    for (const auto &e : events) {
        if (e.kind == Kind::Key)
            keys.append(e.code);
    }
    return keys;
}
} // namespace

TEST(ModemStream, ResultsAreClassified)
{
    // OK counts only as a whole line, so OKAY is text, while CONNECT may be followed by a speed.
    const struct {
        QByteArray line;
        Result result;
    } cases[] = {
        {"OK", Result::Ok},
        {"VCON", Result::Vcon},
        {"CONNECT", Result::Connect},
        {"CONNECT 9600", Result::Connect},
        {"BUSY", Result::Busy},
        {"NO ANSWER", Result::NoAnswer},
        {"NO DIALTONE", Result::NoDialTone},
        {"NO DIAL TONE", Result::NoDialTone},
        {"NO CARRIER", Result::NoCarrier},
        {"ERROR", Result::Error},
        {"0,1,1.0,2,8", Result::Text},
        {"OKAY", Result::Text},
    };
    for (const auto &c : cases) {
        const auto events = feedSplit("\r\n" + c.line + "\r\n", 1000);
        ASSERT_EQ(events.size(), 1u) << c.line.constData();
        EXPECT_EQ(events[0].result, c.result) << c.line.constData();
        EXPECT_EQ(events[0].line, c.line);
    }
}

// The same stream cut into every piece size gives the same events.
TEST(ModemStream, SplitReadsKeepTheirMeaning)
{
    const QByteArray stream = QByteArray("\r\nRING\r\n\r\nNMBR = 13800138000\r\nDATE = 1219\r\n") +
                              "\x10r\r\nVCON\r\n\x10"
                              "5\x10/\x10"
                              "7\x10"
                              "7\x10"
                              "7\x10~\x10#\x10\x10\x10"
                              "b\x10\x03" +
                              "\x10/\x10"
                              "A\x10~\r\nNO CARRIER\r\n";
    const auto whole = feedSplit(stream, int(stream.size()));
    QByteArray kinds;
    for (const auto &e : whole)
        kinds.append(e.kind == Kind::Result ? 'R' : e.kind == Kind::Key ? 'K' : 'D');
    // R is a result, K a key, D another DLE signal. In order: r, VCON, 5, 7, #, b, ETX, A, NO
    // CARRIER. RING, NMBR and DATE leave no event, nor does the DLE DLE pair before b.
    EXPECT_EQ(kinds, "DRKKKDDKR");
    EXPECT_EQ(keysOf(whole), "57#A"); // the framed 7, held for three reads, counts once
    EXPECT_EQ(whole[0].code, 'r');
    EXPECT_EQ(whole[5].code, 'b');
    EXPECT_EQ(whole[6].code, ModemStream::kEtx);
    for (int piece = 1; piece < 9; ++piece)
        EXPECT_EQ(feedSplit(stream, piece), whole) << "piece " << piece;
}

TEST(ModemStream, UnsolicitedLinesAndGarbageGiveNoEvents)
{
    const QByteArray noise =
        QByteArray("RING\r\n\r\nRING\r\nDATE=0101\r\nTIME=1200\r\nNAME=X\r\nMESG=1\r\n") +
        QByteArray(1000, 'x') + "\r\n";
    const auto events = feedSplit(noise, 7);
    ASSERT_EQ(events.size(), 1u); // the long line, cut, as text
    EXPECT_EQ(events[0].result, Result::Text);
    EXPECT_EQ(events[0].line.size(), ModemStream::kMaxLine);
    // a stale half pair followed by a result: the pair eats one byte only
    const auto stale = feedSplit(QByteArray("\x10") + "\r\nOK\r\n", 1);
    // The lone DLE pairs with the CR and gives the first event; the LF that remains does not
    // disturb the OK line after it.
    ASSERT_EQ(stale.size(), 2u);
    EXPECT_EQ(stale[1].result, Result::Ok);
}

TEST(ModemStream, ANewFramedToneAfterALostEndStillCounts)
{
    const auto events = feedSplit("\x10/\x10"
                                  "1\x10/\x10"
                                  "2\x10~\x10"
                                  "3",
                                  1);
    // The frame around 1 is never closed. The next DLE / starts a new one, so 2 counts, and after
    // DLE ~ the plain 3 counts as well.
    EXPECT_EQ(keysOf(events), "123");
}
