// Drives the emulator through its pseudo-terminal with plain POSIX I/O, as a DTE would.
#include "modem-emulator/emulator.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sndfile.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace orlavo::emu;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

// Introduces the in-band codes in both directions. An audio byte of the same value therefore has
// to be doubled on the wire, see shield().
constexpr char DLE = 0x10;
const QByteArray OK = "\r\nOK\r\n";
const QByteArray ERR = "\r\nERROR\r\n";

// The DTE end of the pseudo-terminal. It owns the descriptor and closes it on destruction. Input
// collects in m_in while a read call runs, and that call returns the whole buffer, so bytes that
// came in together with the awaited text are handed out too and do not carry over to the next
// read.
class Line final
{
public:
    explicit Line(const QString &path)
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process. O_NONBLOCK makes a full buffer show up as EAGAIN, which send() handles, instead
        // of a write that hangs.
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            // Raw mode stops the line discipline from echoing, translating CR and LF, or acting on
            // control bytes such as 0x03, which must reach the emulator unchanged. The flush drops
            // bytes queued before the test began.
            termios t{};
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
            ::tcflush(m_fd, TCIOFLUSH);
        }
    }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    void send(const QByteArray &bytes)
    {
        // A write may take just part of the data, so `done` marks where the next one continues.
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, bytes.size() - done);
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EAGAIN) {
                // The terminal's buffer is full until the emulator reads again. The 100 ms limit
                // only bounds one wait; the loop then tries the write again.
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                // Recorded without stopping the test, which then usually fails on the missing
                // reply as well.
                ADD_FAILURE() << "write failed: " << std::strerror(errno);
                return;
            }
        }
    }

    // Reads until `done` holds for what arrived, or the time runs out.
    QByteArray readUntil(const std::function<bool(const QByteArray &)> &done,
                         std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        // The condition is tested on everything collected so far, so an awaited text may arrive
        // split over several reads.
        while (!done(m_in)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms)
                break;
            pollfd p{m_fd, POLLIN, 0};
            // The cast above cuts off fractions, so one is added: with 1.7 ms left, `left` is 1
            // and poll waits up to 2 ms. A timeout or an interrupted poll goes back to the
            // deadline check.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            // End of file or a read error, such as EIO once the other side is gone, ends the wait
            // early. What had arrived is still returned.
            if (n <= 0)
                break;
            m_in.append(buf, n);
        }
        // Runs after a timeout too, so a failed comparison shows the partial reply.
        return std::exchange(m_in, {});
    }
    QByteArray readFor(std::chrono::milliseconds t)
    {
        // The condition never holds, so this collects for the full time unless reading fails.
        // Tests use it to show that nothing further is sent.
        return readUntil([](const QByteArray &) { return false; }, t);
    }
    QByteArray readUntil(const QByteArray &needle, std::chrono::milliseconds timeout = 2000ms)
    {
        return readUntil([&](const QByteArray &in) { return in.contains(needle); }, timeout);
    }
    // A command and everything up to its final result.
    QByteArray command(const QByteArray &cmd)
    {
        send(cmd + '\r');
        return readUntil(
            [](const QByteArray &in) {
                // The test is on the end of the input because echo and information text come
                // before the final result. CONNECT counts as final for +VTX, after which the line
                // carries audio. Other replies run into the 2 s limit and are returned as they
                // are.
                return in.endsWith(OK) || in.endsWith(ERR) || in.endsWith("\r\nCONNECT\r\n");
            },
            2000ms);
    }

private:
    int m_fd = -1;
    QByteArray m_in;
};

Timing fast()
{
    return Timing{}.scaled(0.1);
} // ringback 100 ms + every 400 ms, +VRA step 10 ms

// One running emulator with its own output folder and an open line to it. The constructor checks
// with EXPECT because the ASSERT macros return from the function, which a constructor does not
// allow.
struct Rig {
    Rig(Personality p, Scenario s, Timing t = fast()) : modem(p, std::move(s), dir.path())
    {
        // Has to come before start() so that the emulator does not begin with the default timing.
        modem.setTiming(t);
        QString error;
        started = modem.start(&error);
        EXPECT_TRUE(started) << error.toStdString();
        line = std::make_unique<Line>(modem.portPath());
        EXPECT_TRUE(line->isOpen());
    }

    // Voice mode with the given +VSM; +VRA 350 ms is above the 300 ms ringback pause.
    void voiceInit(int vsm)
    {
        // The order matters: ATZ gives a known state but turns echo on, ATE0 turns it off so that
        // later replies can be compared exactly, and the +V commands are refused until class 8 is
        // set. A failing ASSERT leaves just this helper; the calling test goes on.
        for (const QByteArray cmd :
             {QByteArray("ATZ"), QByteArray("ATE0"), QByteArray("AT+FCLASS=8"),
              "AT+VSM=" + QByteArray::number(vsm) + ",8000", QByteArray("AT+VLS=1"),
              QByteArray("AT+VRA=35"), QByteArray("AT+VRN=3")})
            ASSERT_TRUE(line->command(cmd).endsWith(OK)) << cmd.constData();
    }

    // Dials and waits for VCON.
    void connect(const QByteArray &number)
    {
        line->send("ATD" + number + '\r');
        // The read also takes the ringback codes sent ahead of VCON, so they do not turn up in the
        // test's later reads.
        ASSERT_TRUE(line->readUntil("\r\nVCON\r\n", 3000ms).contains("VCON"));
    }

    std::vector<Event> eventsOf(Event::Kind kind) const
    {
        // Keeps the order of the event list, which the tests rely on when they match keys[0] to
        // the first scripted key.
        std::vector<Event> out;
        for (const Event &e : modem.events())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }

    // Polls the event list from this thread while the emulator runs.
    bool waitFor(Event::Kind kind, std::chrono::milliseconds timeout = 2000ms) const
    {
        // Meant for moments that no reply on the line announces, such as the port vanishing.
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (!eventsOf(kind).empty())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The declaration order matters. The folder must exist before the modem, which gets its path,
    // and destruction runs backwards: the line closes first, then the modem goes, and the folder
    // is deleted last.
    QTemporaryDir dir;
    ModemEmulator modem;
    bool started = false;
    std::unique_ptr<Line> line;
};

qint64 msBetween(const Event &a, const Event &b)
{
    // Both stamps come from the emulator's events, so the time this test needs to read the line
    // does not count.
    return b.ms - a.ms;
}

QByteArray shield(const QByteArray &audio)
{
    // Doubles DLE so that it is taken as audio: 10 41 becomes 10 10 41. Codes such as <DLE><ETX>
    // must be appended after this step, or their DLE would be doubled as well.
    QByteArray out;
    for (char c : audio) {
        out += c;
        if (c == DLE)
            out += DLE;
    }
    return out;
}

// Encoders written out from G.711 independently of the emulator's decoders.
uint8_t ulawOf(int s)
{
    const int sign = s < 0 ? 0x80 : 0;
    // Clipping to 32635 before adding the bias of 132 keeps the sum at 32767 or less. The sum is
    // also at least 132, so its highest set bit lies between bit 7 and bit 14.
    s = std::min(std::abs(s), 32635) + 0x84;
    // The highest set bit picks the segment, from 7 for bit 14 down to 0 for bit 7. For s = 1000
    // the biased value is 1132, whose highest bit is 10, so the exponent is 3. The mantissa is
    // (1132 >> 6) & 15 = 1, and inverting 0x31 gives the byte 0xCE.
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; --exponent, mask >>= 1) {
    }
    const int mantissa = (s >> (exponent + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t alawOf(int s)
{
    // Unlike in mu-law above, the sign bit is set for values from zero up.
    const int sign = s >= 0 ? 0x80 : 0;
    // Negative values are shifted by one, so -1 maps to magnitude 0 and -32768 to 32767, which
    // still fits the top segment.
    s = std::min(s >= 0 ? s : -s - 1, 32767);
    int exponent = 0;
    int mantissa;
    // The lowest segment is linear in steps of 16 and has exponent 0.
    if (s < 256) {
        mantissa = s >> 4;
    } else {
        exponent = 1;
        // For s = 1000, 1000 >> 9 is 1 and 1000 >> 10 is 0, so the exponent ends at 2. The
        // mantissa is (1000 >> 5) & 15 = 15, and 0xAF ^ 0x55 gives 0xFA. The largest magnitude,
        // 32767, stops at exponent 7.
        while ((s >> (exponent + 8)) > 0)
            ++exponent;
        mantissa = (s >> (exponent + 3)) & 0x0f;
    }
    return static_cast<uint8_t>((sign | (exponent << 4) | mantissa) ^ 0x55);
}

std::vector<int16_t> readWav(const QString &path, SF_INFO *info)
{
    *info = {};
    SNDFILE *f = sf_open(path.toLocal8Bit().constData(), SFM_READ, info);
    if (!f)
        return {};
    std::vector<int16_t> s(static_cast<size_t>(info->frames * info->channels));
    // libsndfile converts to 16 bits whatever the file holds, so matching samples alone do not
    // prove the format. That is why the caller gets `info` to check.
    sf_read_short(f, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(f);
    return s;
}

QByteArray u8Audio(int samples)
{
    // A sine around the 128 midpoint, one byte per sample, so 800 bytes last 100 ms at 8000
    // samples/s. The values stay within 28 to 228 and so never equal DLE, which means shield()
    // leaves this audio at its length.
    QByteArray a;
    for (int i = 0; i < samples; ++i)
        a += static_cast<char>(128 + static_cast<int>(100 * std::sin(i * 0.05)));
    return a;
}

} // namespace

TEST(ModemEmulator, SendsNothingBeforeTheFirstCommandAndActsOnlyOnCarriageReturn)
{
    Rig rig(Personality::A, Scenario{});
    EXPECT_TRUE(rig.line->readFor(150ms).isEmpty());
    rig.line->send("AT");
    EXPECT_EQ(rig.line->readFor(150ms), "AT") << "echo only, no result before CR";
    // The LF is not echoed either: the reply holds just the echoed CR and the result.
    rig.line->send("\n\r");
    EXPECT_EQ(rig.line->readUntil(OK), "\r" + OK) << "LF is ignored, CR ends the command";
}

TEST(ModemEmulator, InitDialogueOfBothPersonalities)
{
    const struct {
        Personality p;
        QByteArray vsmList;
        // goodVsm is in the row's own list and foreignVsm only in the other personality's. 130
        // would not do as the foreign one, since both accept it, as unsigned PCM in A and as A-law
        // in B.
        int goodVsm, foreignVsm;
    } rows[] = {
        {Personality::A,
         "\r\n130,\"UNSIGNED PCM\",8,0,(8000),(0),(0)\r\n\r\n131,\"ULAW\",8,0,(8000),(0),(0)\r\n"
         "\r\n132,\"ALAW\",8,0,(8000),(0),(0)\r\n" +
             OK,
         132, 128},
        {Personality::B,
         "\r\n128,\"8-BIT LINEAR\",8,0,(8000),(0),(0)\r\n\r\n129,\"16-BIT "
         "LINEAR\",16,0,(8000),(0),(0)\r\n"
         "\r\n130,\"8-BIT ALAW\",8,0,(8000),(0),(0)\r\n\r\n131,\"8-BIT "
         "ULAW\",8,0,(8000),(0),(0)\r\n" +
             OK,
         129, 132},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.p == Personality::A ? "A" : "B");
        Rig rig(r.p, Scenario{});
        Line &l = *rig.line;
        EXPECT_EQ(l.command("ATZ"), "ATZ\r" + OK) << "echo is on until ATE0";
        EXPECT_EQ(l.command("ATE0"), "ATE0\r" + OK);
        EXPECT_EQ(l.command("AT"), OK);
        EXPECT_EQ(l.command("AT+FCLASS=?"), "\r\n0,1,1.0,2,8\r\n" + OK);
        const QByteArray model = l.command("ATI3");
        // The model text itself is left open. The 4 stands for the two CR LF pairs around it, so
        // the check demands at least one character between them.
        EXPECT_TRUE(model.endsWith(OK) && model.size() > OK.size() + 4) << model.constData();
        EXPECT_EQ(l.command("AT+GMM"), model);
        EXPECT_EQ(l.command("AT+VSM=?"), ERR) << "voice commands need class 8";
        EXPECT_EQ(l.command("AT+FCLASS=8"), OK);
        EXPECT_EQ(l.command("AT+FCLASS?"), "\r\n8\r\n" + OK);
        EXPECT_EQ(l.command("AT+VSM=?"), r.vsmList);
        EXPECT_EQ(l.command("AT+VSM=" + QByteArray::number(r.goodVsm) + ",8000"), OK);
        EXPECT_EQ(l.command("AT+VSM?"),
                  "\r\n" + QByteArray::number(r.goodVsm) + ",8000,0,0\r\n" + OK);
        EXPECT_EQ(l.command("AT+VSM=" + QByteArray::number(r.foreignVsm) + ",8000"), ERR);
        EXPECT_EQ(l.command("AT+VSM=" + QByteArray::number(r.goodVsm) + ",11025"), ERR);
        EXPECT_EQ(l.command("AT+VLS=?"), "\r\n0,\"\",00000000,00000000,00000000\r\n"
                                         "\r\n1,\"T\",00000000,00000000,00000000\r\n"
                                         "\r\n4,\"S\",00000000,00000000,00000000\r\n" +
                                             OK);
        EXPECT_EQ(l.command("AT+VLS=1"), OK);
        EXPECT_EQ(l.command("AT+VLS=2"), ERR);
        EXPECT_EQ(l.command("AT+VRA=35"), OK);
        EXPECT_EQ(l.command("AT+VRN=256"), ERR);
        EXPECT_EQ(l.command("AT+VTX"), ERR) << "no call";
        for (const char *unknown : {"ATX9", "AT+CGMI", "AT&F", "ATE2", "AT+VSM=abc"})
            EXPECT_EQ(l.command(unknown), ERR) << unknown;
        EXPECT_EQ(l.command("ATH"), OK);
        EXPECT_EQ(l.command("AT+VSM=?"), ERR) << "a hang-up falls back to class 0";
        EXPECT_EQ(l.command("AT+FCLASS=0"), OK);
    }
}

TEST(ModemEmulator, VconFollowsTheRingbackCadenceAndTimers)
{
    // Scaled timing: bursts of 100 ms at 100, 500, 900 ms...; +VRA steps of 10 ms, +VRN steps of
    // 100 ms.
    const struct {
        const char *name;
        FarEnd farEnd;
        int vra, vrn;
        int ringbacks;
        // Expected time from dial to VCON: the end of the last ringback plus +VRA, or +VRN when
        // none was heard. An answer at 950 cuts the third burst short, giving 950 + 350. An answer
        // at 700 falls in the pause after the second burst, which ended at 600, so the count runs
        // from there.
        qint64 vconMs;
    } rows[] = {
        {"answer in the third burst", FarEnd::answer(950), 35, 3, 3, 950 + 350},
        {"answer in a pause", FarEnd::answer(700), 35, 3, 2, 600 + 350},
        {"+VRA shorter than the pause connects early", FarEnd::answer(2000), 5, 3, 1, 200 + 50},
        {"no ringback: +VRN", FarEnd::answerWithoutRingback(), 35, 3, 0, 300},
        {"+VRN before the first burst", FarEnd::answer(2000), 35, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig(Personality::A, Scenario().on("123", r.farEnd));
        rig.voiceInit(131);
        // Replaces the value voiceInit() has set; the rows differ in these two timers.
        ASSERT_EQ(rig.line->command("AT+VRA=" + QByteArray::number(r.vra)), OK);
        ASSERT_EQ(rig.line->command("AT+VRN=" + QByteArray::number(r.vrn)), OK);
        rig.line->send("ATD123\r");
        const QByteArray got = rig.line->readUntil("VCON\r\n", 3000ms);
        // Expands each r to <DLE>r, so two ringbacks give 10 72 10 72 ahead of the result. The
        // exact comparison also rules out other codes before VCON.
        EXPECT_EQ(got, QByteArray(r.ringbacks, 'r').replace("r", "\x10r") + "\r\nVCON\r\n");
        const auto dial = rig.eventsOf(Event::Kind::Dial);
        const auto vcon = rig.eventsOf(Event::Kind::Vcon);
        ASSERT_EQ(dial.size(), 1u);
        ASSERT_EQ(vcon.size(), 1u);
        EXPECT_NEAR(msBetween(dial[0], vcon[0]), r.vconMs, 120);
        EXPECT_EQ(dial[0].detail, "123");
        EXPECT_EQ(rig.eventsOf(Event::Kind::Ringback).size(), static_cast<size_t>(r.ringbacks));
    }
}

TEST(ModemEmulator, CallsThatNeverConnect)
{
    const struct {
        Personality p;
        FarEnd farEnd;
        // For the unanswered call, 1200 ms covers the bursts at 100, 500 and 900 ms and ends
        // before the one due at 1300 ms.
        std::chrono::milliseconds window;
        // Some literals are split after \x10 because a following b would be read as another hex
        // digit of the escape. An r needs no split.
        QByteArray expected; // everything sent within the window after the dial
    } rows[] = {
        {Personality::A, FarEnd::busy(), 400ms,
         "\x10"
         "b\r\nBUSY\r\n"},
        {Personality::A, FarEnd::noDialTone(), 400ms, "\r\nNO DIALTONE\r\n"},
        {Personality::B, FarEnd::noDialTone(), 400ms, "\r\nNO DIAL TONE\r\n"},
        {Personality::A, FarEnd::noAnswer(), 1200ms,
         "\x10r\x10r\x10r"}, // 100, 500, 900 ms; never a result
        {Personality::A, FarEnd::silent(), 400ms, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.expected.toStdString());
        Rig rig(r.p, Scenario().otherwise(r.farEnd));
        rig.voiceInit(r.p == Personality::A ? 131 : 129);
        rig.line->send("ATDT555\r");
        // Reads for the whole window instead of stopping at the expected text, so extra bytes
        // after it would fail the comparison.
        EXPECT_EQ(rig.line->readFor(r.window), r.expected);
        const auto calls = rig.modem.calls();
        ASSERT_EQ(calls.size(), 1u);
        // The record keeps the dial modifier, and a call is listed even though it never connects.
        EXPECT_EQ(calls[0].number, "T555");
        EXPECT_FALSE(calls[0].connected);
    }
}

TEST(ModemEmulator, GarbageAndSilentModemsRecoverOnlyOnReset)
{
    for (const FarEnd &farEnd : {FarEnd::garbage(), FarEnd::silent()}) {
        const bool garbage = farEnd.kind == FarEnd::Kind::Garbage;
        SCOPED_TRACE(garbage ? "garbage" : "silent");
        Rig rig(Personality::A, Scenario().otherwise(farEnd));
        rig.voiceInit(131);
        rig.line->send("ATD1\r");
        const QByteArray afterDial = rig.line->readFor(300ms);
        rig.line->send("AT\r");
        const QByteArray afterAt = rig.line->readFor(200ms);
        for (const QByteArray &reply : {afterDial, afterAt}) {
            // Covers both cases: the garbage modem must send something and the silent one nothing.
            EXPECT_EQ(reply.isEmpty(), !garbage);
            EXPECT_FALSE(reply.contains("OK") || reply.contains("ERROR") || reply.contains(DLE));
        }
        // No echo is expected here, because ATE0 from voiceInit() still held when ATZ came in. The
        // reset then turns echo on, which the next command shows.
        EXPECT_EQ(rig.line->command("ATZ"), OK) << "ATZ brings it back";
        EXPECT_EQ(rig.line->command("AT"), "AT\r" + OK) << "with echo on again";
    }
}

TEST(ModemEmulator, KeysInBothStylesAtTheirMomentsAfterVcon)
{
    Rig rig(Personality::A,
            Scenario().on("9", FarEnd::answer(0).key(100, '5').key(250, '#', true).key(400, 'D')));
    rig.voiceInit(131);
    // With no ringback time and +VRN at 0, VCON follows the dial without a wait.
    ASSERT_EQ(rig.line->command("AT+VRN=0"), OK);
    rig.connect("9");
    const QByteArray got = rig.line->readUntil("\x10"
                                               "D",
                                               2000ms);
    // Plain keys come as <DLE> and the key. The framed # is enclosed in <DLE>/ and <DLE>~, yet it
    // counts as one key event below. The literal is split where 5 or D would extend the hex
    // escape.
    EXPECT_EQ(got, "\x10"
                   "5\x10/\x10#\x10~\x10"
                   "D");
    const auto vcon = rig.eventsOf(Event::Kind::Vcon);
    const auto keys = rig.eventsOf(Event::Kind::Key);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].detail, "5");
    EXPECT_EQ(keys[1].detail, "# framed");
    EXPECT_EQ(keys[2].detail, "D");
    EXPECT_NEAR(msBetween(vcon[0], keys[0]), 100, 100);
    EXPECT_NEAR(msBetween(vcon[0], keys[1]), 250, 100);
    EXPECT_NEAR(msBetween(vcon[0], keys[2]), 400, 100);
    EXPECT_EQ(rig.line->command("ATH"), OK);
    EXPECT_EQ(rig.eventsOf(Event::Kind::Hangup).size(), 1u);
}

TEST(ModemEmulator, TransmittedAudioIsDecodedIntoTheWaveFile)
{
    // A ramp over the whole range: every format then puts 0x10 bytes into the stream.
    std::vector<int> ramp;
    // Gives 4000 samples, from -32000 to 31984, which take 500 ms to play.
    for (int v = -32000; v < 32000; v += 16)
        ramp.push_back(v);
    const struct {
        const char *name;
        Personality p;
        int vsm;
        std::function<QByteArray(int)> encode;
        // The largest error allowed after decoding. Dropping the low byte loses up to 255. In the
        // logarithmic formats half a step is about 1/32 of the value, and the added 16 covers
        // small values, where the step no longer shrinks. 16-bit audio must come back exactly.
        std::function<int(int)> tolerance;
    } rows[] = {
        {"A unsigned 8-bit", Personality::A, 130,
         [](int v) { return QByteArray(1, static_cast<char>((v >> 8) + 128)); },
         [](int) { return 255; }},
        {"A mu-law", Personality::A, 131,
         [](int v) { return QByteArray(1, static_cast<char>(ulawOf(v))); },
         [](int v) { return std::abs(v) / 32 + 16; }},
        {"A A-law", Personality::A, 132,
         [](int v) { return QByteArray(1, static_cast<char>(alawOf(v))); },
         [](int v) { return std::abs(v) / 32 + 16; }},
        {"B 16-bit linear", Personality::B, 129,
         [](int v) {
             QByteArray b(2, 0);
             // Low byte first: -32000 is 0x8300 and goes out as 00 83.
             b[0] = static_cast<char>(v & 0xff);
             b[1] = static_cast<char>((v >> 8) & 0xff);
             return b;
         },
         [](int) { return 0; }},
        {"B mu-law", Personality::B, 131,
         [](int v) { return QByteArray(1, static_cast<char>(ulawOf(v))); },
         [](int v) { return std::abs(v) / 32 + 16; }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The pauses between the pieces below may outlast the audio already sent; underruns are
        // not what this test is about.
        Timing timing = fast();
        timing.underrunGrace = 1000ms;
        Rig rig(r.p, Scenario().on("123", FarEnd::answer(0)), timing);
        rig.voiceInit(r.vsm);
        rig.connect("123");
        ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
        QByteArray audio;
        for (int v : ramp)
            audio += r.encode(v);
        // Without a DLE in the audio, neither the doubling nor the first cut below would test
        // anything.
        ASSERT_TRUE(audio.contains(DLE));
        const QByteArray wire = shield(audio);
        // Split inside a doubled DLE, then at an odd offset (inside a 16-bit sample), then inside
        // <DLE><ETX>.
        const qsizetype cut1 = wire.indexOf(QByteArray(2, DLE)) + 1;
        const qsizetype cut2 = cut1 + 1001;
        const auto start = Clock::now();
        rig.line->send(wire.left(cut1));
        // The pauses let the pieces arrive in separate reads, so the emulator has to remember a
        // pending DLE or half a sample from one read to the next.
        std::this_thread::sleep_for(20ms);
        rig.line->send(wire.mid(cut1, cut2 - cut1));
        std::this_thread::sleep_for(20ms);
        rig.line->send(wire.mid(cut2) + DLE);
        std::this_thread::sleep_for(20ms);
        rig.line->send("\x03");
        EXPECT_EQ(rig.line->readUntil(OK, 2000ms), OK);
        const auto playOut =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // At 8 samples per millisecond the 4000 samples take 500 ms; 20 ms are allowed for slack.
        EXPECT_GE(playOut.count(), static_cast<long long>(ramp.size() / 8 - 20))
            << "OK only after play-out";

        const auto calls = rig.modem.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].wavPath.endsWith(QLatin1String("call-001-123.wav")))
            << calls[0].wavPath.toStdString();
        SF_INFO info;
        const std::vector<int16_t> wav = readWav(calls[0].wavPath, &info);
        // The file has the same rate and sample format whichever +VSM format was sent.
        EXPECT_EQ(info.samplerate, 8000);
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        ASSERT_EQ(wav.size(), ramp.size());
        EXPECT_EQ(wav, calls[0].samples);
        int bad = 0;
        // `bad` counts up only for samples out of tolerance, and the first five are reported, so a
        // broken decoder does not print thousands of lines.
        for (size_t i = 0; i < ramp.size(); ++i)
            if (std::abs(wav[i] - ramp[i]) > r.tolerance(ramp[i]) && bad++ < 5)
                ADD_FAILURE() << "sample " << i << ": " << wav[i] << " for " << ramp[i];
        EXPECT_EQ(rig.eventsOf(Event::Kind::FirstAudio).size(), 1u);
        EXPECT_EQ(rig.eventsOf(Event::Kind::Etx).size(), 1u);
    }
}

TEST(ModemEmulator, CancelDropsTheBufferedAudioAtOnce)
{
    Rig rig(Personality::A, Scenario().on("1", FarEnd::answer(0)));
    rig.voiceInit(130);
    rig.connect("1");
    ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
    rig.line->send(shield(u8Audio(6400))); // 800 ms, within the modem's lead
    std::this_thread::sleep_for(200ms);
    const auto sent = Clock::now();
    // <DLE><CAN> drops what is still buffered, where <DLE><ETX> would let it play out.
    rig.line->send(QByteArray(1, DLE) + '\x18');
    EXPECT_EQ(rig.line->readUntil(OK, 1000ms), OK);
    // "At once": the OK does not wait for the buffered 600 ms to play out
    // (generous bound, the machine may be loaded).
    EXPECT_LT(Clock::now() - sent, 400ms);
    const auto abort = rig.eventsOf(Event::Kind::Abort);
    ASSERT_EQ(abort.size(), 1u);
    const auto played = rig.modem.calls()[0].samples.size();
    // Sleeping for 200 ms should play about 1600 samples. The bounds of 100 and 600 ms leave room
    // for a loaded machine and still tell a cancel from a full play-out of 6400.
    EXPECT_GE(played, 800u);
    EXPECT_LT(played, 4800u) << "most of the buffer should have been dropped";
    // Played and dropped samples must add up to the 6400 that were sent.
    EXPECT_EQ(abort[0].detail, "dropped=" + QByteArray::number(6400 - static_cast<int>(played)));
    EXPECT_EQ(rig.line->command("ATH"), OK) << "back in command mode";
}

TEST(ModemEmulator, UnderrunOnlyWhenTheBufferRunsDry)
{
    Rig rig(Personality::A, Scenario().on("1", FarEnd::answer(0)));
    rig.voiceInit(130);
    rig.connect("1");

    // Paced at real time with a 250 ms lead: no underrun.
    ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
    const QByteArray audio = u8Audio(8000);
    rig.line->send(shield(audio.left(2000)));
    auto next = Clock::now();
    for (qsizetype at = 2000; at < audio.size(); at += 160) {
        // Advancing a fixed schedule keeps one late wake-up from delaying the later pieces. Each
        // piece of 160 samples lasts exactly the 20 ms step, so the lead of 2000 samples is kept.
        next += 20ms;
        std::this_thread::sleep_until(next);
        rig.line->send(shield(audio.mid(at, 160)));
    }
    rig.line->send(QByteArray(1, DLE) + '\x03');
    EXPECT_EQ(rig.line->readUntil(OK, 1000ms), OK);
    EXPECT_EQ(rig.modem.calls()[0].underruns, 0);

    // 100 ms of audio, then a 300 ms gap: the modem runs dry once and says so.
    ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
    rig.line->send(shield(audio.left(800)));
    // The audio is used up after 100 ms. Listening for the whole gap shows that the code comes
    // once and is not repeated while the buffer stays empty.
    EXPECT_EQ(rig.line->readFor(300ms), "\x10u");
    rig.line->send(shield(audio.left(800)) + DLE + '\x03');
    EXPECT_EQ(rig.line->readUntil(OK, 1000ms), OK);
    const auto call = rig.modem.calls()[0];
    EXPECT_EQ(call.underruns, 1);
    // Both transmissions belong to one call and share its recording: 8000 samples from the first
    // and 2 x 800 from the second. The gap adds no silence.
    EXPECT_EQ(call.samples.size(), 8000u + 1600u);
    EXPECT_EQ(rig.eventsOf(Event::Kind::Underrun).size(), 1u);
}

TEST(ModemEmulator, FarEndHangupDuringTheMessage)
{
    for (char signal : {'b', 'l', 'N'}) {
        SCOPED_TRACE(signal);
        // The hang-up comes 300 ms after VCON, while the 500 ms of audio sent below are still
        // playing.
        Rig rig(Personality::A, Scenario().on("1", FarEnd::answer(0).hangupAfter(300, signal)));
        rig.voiceInit(130);
        rig.connect("1");
        ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
        const QByteArray audio = u8Audio(8000);
        rig.line->send(shield(audio.left(4000))); // 500 ms
        // N selects the NO CARRIER result; the other two signals are sent as <DLE> codes.
        const QByteArray expected =
            signal == 'N' ? QByteArray("\r\nNO CARRIER\r\n") : QByteArray(1, DLE) + signal;
        EXPECT_EQ(rig.line->readUntil(expected, 1000ms), expected);
        rig.line->send(shield(audio.mid(4000)) + DLE + '\x03');
        // The second half alone would take 500 ms to play, so an OK within 300 ms shows that it
        // was skipped.
        EXPECT_EQ(rig.line->readUntil(OK, 300ms), OK) << "discarded, OK at once";
        const auto hang = rig.eventsOf(Event::Kind::FarEndHangup);
        ASSERT_EQ(hang.size(), 1u);
        EXPECT_NEAR(msBetween(rig.eventsOf(Event::Kind::Vcon)[0], hang[0]), 300, 100);
        // About 280 ms at 8 samples per millisecond, a little under the 300 because +VTX is sent
        // after VCON. The slack is 120 ms either way.
        EXPECT_NEAR(static_cast<double>(rig.modem.calls()[0].samples.size()), 8 * 280, 8 * 120)
            << "only what was played before the hang-up";
        // After b or l the modem itself still holds the call and accepts another transmission. NO
        // CARRIER has ended it, so +VTX is refused.
        EXPECT_EQ(rig.line->command("AT+VTX"), signal == 'N' ? ERR : "\r\nCONNECT\r\n");
    }
}

TEST(ModemEmulator, VanishedPortGivesEio)
{
    for (bool byScenario : {true, false}) {
        SCOPED_TRACE(byScenario ? "scenario" : "vanish()");
        Rig rig(Personality::B, Scenario().otherwise(FarEnd::vanish()));
        rig.voiceInit(129);
        if (byScenario) {
            rig.line->send("ATD1\r");
            // Nothing on the line announces this, so the event is awaited before the descriptor is
            // checked.
            ASSERT_TRUE(rig.waitFor(Event::Kind::Vanish));
        } else {
            rig.modem.vanish();
        }
        pollfd p{rig.line->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 500), 1);
        // poll reports POLLHUP even though just POLLIN was requested.
        EXPECT_TRUE(p.revents & POLLHUP);
        errno = 0;
        // Written directly because send() would turn the expected error into a test failure. errno
        // is cleared first so that EIO must come from this call.
        EXPECT_EQ(::write(rig.line->fd(), "AT\r", 3), -1);
        EXPECT_EQ(errno, EIO);
    }
}

TEST(ModemEmulator, EventLogFileHasEveryEventOfTheCall)
{
    Rig rig(Personality::A, Scenario().on("77", FarEnd::answer(0).key(50, '3')));
    rig.voiceInit(130);
    rig.connect("77");
    ASSERT_EQ(rig.line->readUntil("\x10"
                                  "3",
                                  1000ms),
              "\x10"
              "3");
    EXPECT_EQ(rig.line->command("ATH"), OK);
    const auto calls = rig.modem.calls();
    ASSERT_EQ(calls.size(), 1u);
    QFile f(calls[0].logPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << calls[0].logPath.toStdString();
    const QList<QByteArray> lines = f.readAll().split('\n');
    QByteArrayList kinds;
    for (const QByteArray &l : lines) {
        const QList<QByteArray> cols = l.split('\t');
        // Columns are separated by tabs: the second is the call number, the third the kind, and a
        // fourth with details may be absent. The check also skips the empty piece after the last
        // newline.
        if (cols.size() >= 3) {
            EXPECT_EQ(cols[1], "1");
            kinds << cols[2] + (cols.size() > 3 ? ' ' + cols[3] : QByteArray());
        }
    }
    // The log starts with the dial, so the commands from voiceInit() are not in it. The order
    // matters too: the hang-up is logged before the OK that answers ATH.
    EXPECT_EQ(kinds, (QByteArrayList{"dial 77", "answer", "vcon", "result VCON", "key 3",
                                     "command ATH", "hangup ATH", "result OK"}));
}

TEST(ModemEmulator, DteRunningAheadIsHeldBackWithoutLosingAudio)
{
    Rig rig(Personality::B, Scenario().on("1", FarEnd::answer(0)));
    rig.voiceInit(129);
    rig.connect("1");
    ASSERT_EQ(rig.line->command("AT+VTX"), "\r\nCONNECT\r\n");
    QByteArray audio;
    for (int i = 0; i < 12000; ++i) { // 1.5 s of 16-bit audio written at once
        const auto v = static_cast<int16_t>(8000 * std::sin(i * 0.01));
        audio += static_cast<char>(v & 0xff);
        audio += static_cast<char>((v >> 8) & 0xff);
    }
    const auto start = Clock::now();
    // The 24000 bytes go out much faster than they play. When the terminal's buffer fills up,
    // send() waits for room, and that is what holds the DTE back.
    rig.line->send(shield(audio) + DLE + '\x03');
    EXPECT_EQ(rig.line->readUntil(OK, 3000ms), OK);
    // 12000 samples last 1500 ms; 50 ms are allowed for slack.
    EXPECT_GE(Clock::now() - start, 1450ms) << "played at 8000 samples/s";
    const auto call = rig.modem.calls()[0];
    EXPECT_EQ(call.samples.size(), 12000u);
    EXPECT_EQ(call.underruns, 0);
}

TEST(ModemEmulatorProgram, PrintsThePortLinksItAndStopsOnSigterm)
{
    QTemporaryDir dir;
    const QString scenario = dir.filePath(QStringLiteral("scenario.txt"));
    {
        // The enclosing block closes the file, and so flushes it, before the program starts and
        // reads it.
        QFile f(scenario);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("5550100 busy\n* answer ring=0\n");
    }
    const QString link = dir.filePath(QStringLiteral("modem"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QProcess program;
    program.start(QStringLiteral(MODEM_EMULATOR_PROGRAM),
                  {QStringLiteral("--personality"), QStringLiteral("B"),
                   QStringLiteral("--scenario"), scenario, QStringLiteral("--link"), link,
                   QStringLiteral("--out"), out});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(program.waitForReadyRead(5000));
    // The first line of output is the path of the port, and the link must point to the same
    // device.
    const QString path = QString::fromLocal8Bit(program.readLine()).trimmed();
    EXPECT_TRUE(path.startsWith(QLatin1String("/dev/pts/"))) << path.toStdString();
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), path);
    {
        // Opens the port through the link, as another program would. The block closes the line
        // again before the emulator is told to stop.
        Line line(link);
        ASSERT_TRUE(line.isOpen());
        EXPECT_EQ(line.command("ATE0"), "ATE0\r" + OK);
        EXPECT_EQ(line.command("AT+FCLASS=8"), OK);
        line.send("ATD5550100\r");
        EXPECT_EQ(line.readUntil("BUSY\r\n", 3000ms), "\x10"
                                                      "b\r\nBUSY\r\n");
    }
    // The recording is created even though the call was busy and never connected.
    EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/call-001-5550100.wav")));
    EXPECT_TRUE(QFile(out + QStringLiteral("/events.log")).size() > 0);
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    // terminate() sends SIGTERM. A normal exit with code 0 means that the program handled the
    // signal instead of being killed by it.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // isSymLink looks at the link itself. exists() would follow it and also be false for a link
    // left behind without its target.
    EXPECT_FALSE(QFileInfo(link).isSymLink()) << "link removed on exit";
}

TEST(ModemEmulatorProgram, RefusesABadScenarioFile)
{
    QTemporaryDir dir;
    const QString scenario = dir.filePath(QStringLiteral("bad.txt"));
    {
        QFile f(scenario);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The first line is valid, so the message has to give the number of the second.
        f.write("123 answer\n456 ringing\n");
    }
    QProcess program;
    program.start(QStringLiteral(MODEM_EMULATOR_PROGRAM), {QStringLiteral("--scenario"), scenario});
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_NE(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("line 2"));
    // Standard output stays empty, so a caller waiting for the port path never gets one.
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}
