// The call logic driven from memory: a scripted modem answers each command
// line, and the test feeds it whatever bytes a case needs, split anywhere.
#include "telephony/modemengine.h"
#include "telephony/voicesource.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace orlavo;
using namespace std::chrono_literals;

namespace
{

// Method 132 is the one the setup test expects the engine to pick, by its ALAW name, hence
// AT+VSM=132,8000.
const QByteArray kVsmA =
    "\r\n130,\"UNSIGNED PCM\",8,0,(8000),(0),(0)\r\n131,\"ULAW\",8,0,(8000),(0),(0)\r\n"
    "132,\"ALAW\",8,0,(8000),(0),(0)\r\nOK\r\n";
const QByteArray kVls =
    "\r\n0,\"\",00000000,00000000,00000000\r\n1,\"T\",00000000,00000000,00000000\r\n"
    "4,\"S\",00000000,00000000,00000000\r\nOK\r\n";

// Answers command lines the way a voice modem does, echoing until ATE0.
struct ScriptedModem {
    ModemEngine &engine;
    QList<QByteArray> commands;
    QByteArray audio; // unshielded +VTX data
    QByteArray wire;  // everything the engine wrote
    // While transmitting is set, bytes count as audio instead of command text; dle marks a 0x10
    // whose partner byte has not arrived yet; silent still records commands but answers none.
    bool echo = true, transmitting = false, dle = false, silent = false;
    QByteArray pending;
    // Lines missing from this table are answered with a plain OK. ATD has an empty answer, so a
    // dialled call stays open until the test feeds a result itself.
    std::map<QByteArray, QByteArray> answers{{"AT+FCLASS=?", "\r\n0,1,1.0,2,8\r\nOK\r\n"},
                                             {"AT+VSM=?", kVsmA},
                                             {"AT+VLS=?", kVls},
                                             {"ATD", ""},
                                             {"AT+VTX", "\r\nCONNECT\r\n"}};

    explicit ScriptedModem(ModemEngine &e) : engine(e)
    {
        QObject::connect(&engine, &ModemEngine::output, &engine,
                         [this](const QByteArray &b) { onBytes(b); });
    }
    // The answer goes out from a zero timer, after the engine's output signal has returned, so
    // feed() is not re-entered from within a write. It therefore needs a running event loop, which
    // the tests provide through QTest::qWaitFor and qWait.
    void reply(const QByteArray &bytes)
    {
        QTimer::singleShot(0, &engine, [this, bytes] { engine.feed(bytes); });
    }
    // Walks the output byte by byte and keeps its state between calls, so it does not matter how
    // the engine cuts its writes. Command bytes collect in pending until CR; after AT+VTX the
    // bytes are audio until a DLE pair ends the transmission.
    void onBytes(const QByteArray &bytes)
    {
        wire += bytes;
        for (const char c : bytes) {
            if (transmitting) {
                if (dle) {
                    dle = false;
                    // DLE DLE is one data byte of 0x10. DLE ETX (0x03) ends the message and DLE
                    // CAN (0x18) aborts it; both return to command mode and earn an OK.
                    if (c == 0x10)
                        audio.append(c);
                    else if (c == 0x03 || c == 0x18) {
                        transmitting = false;
                        reply("\r\nOK\r\n");
                    }
                } else if (c == 0x10) {
                    dle = true;
                } else {
                    audio.append(c);
                }
                // Keeps a 0x0D inside the audio from being taken as the end of a command.
                continue;
            }
            if (c != '\r') {
                pending.append(c);
                continue;
            }
            const QByteArray cmd = pending;
            pending.clear();
            commands.append(cmd);
            if (silent)
                continue;
            // Built before the echo flag changes, so ATE0 itself is still echoed and the next
            // command is not.
            QByteArray out = echo ? cmd + "\r" : QByteArray();
            if (cmd == "ATE0")
                echo = false;
            if (cmd == "ATZ")
                echo = true;
            const auto it = answers.find(cmd.startsWith("ATD") ? QByteArray("ATD") : cmd);
            out += it != answers.end() ? it->second : QByteArray("\r\nOK\r\n");
            if (cmd == "AT+VTX")
                transmitting = true;
            reply(out);
        }
    }
};

struct EngineFixture : ::testing::Test {
    ModemEngine engine{QStringLiteral("/dev/ttyTEST")};
    ScriptedModem modem{engine};
    QSignalSpy placed{&engine, &ModemEngine::callPlaced};
    QSignalSpy connected{&engine, &ModemEngine::connected};
    QSignalSpy failed{&engine, &ModemEngine::callFailed};
    QSignalSpy setupFailed{&engine, &ModemEngine::setupFailed};
    QStringList notices; // key / open / done / closed, in order
    QTemporaryDir dir;

    void SetUp() override
    {
        // Short bounds keep the timeout tests fast: 300 ms for a command's answer and 400 ms for a
        // dialled call to connect.
        LineTiming t;
        t.request = 300ms;
        t.connect = 400ms;
        engine.setTiming(t);
        // One shared list shows the order across different signals, which separate spies cannot.
        QObject::connect(&engine, &ModemEngine::key, &engine,
                         [this](char d) { notices << QStringLiteral("key ") + d; });
        QObject::connect(&engine, &ModemEngine::playOpened, &engine, [this] { notices << "open"; });
        QObject::connect(&engine, &ModemEngine::playDone, &engine, [this] { notices << "done"; });
        QObject::connect(&engine, &ModemEngine::playClosed, &engine,
                         [this] { notices << "closed"; });
    }
    // Expects both spies to be empty on entry, as it waits for exactly one callPlaced and then
    // checks for exactly one connected. The latter needs no wait, since feed() emits it before
    // returning. A failed ASSERT leaves only this helper, not the test that called it.
    void dialAndConnect()
    {
        engine.startCall("123");
        ASSERT_TRUE(QTest::qWaitFor([&] { return placed.count() == 1; }, 2000));
        engine.feed("\r\nVCON\r\n");
        ASSERT_EQ(connected.count(), 1);
    }
    std::shared_ptr<VoiceSource> tone(double seconds)
    {
        const QString path = dir.filePath(QStringLiteral("tone.wav"));
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
        std::vector<short> s(size_t(seconds * 8000));
        for (size_t i = 0; i < s.size(); ++i)
            s[i] =
                short(12000 * std::sin(double(i) * 0.3)); // many bytes come out as 0x10 somewhere
        sf_write_short(f, s.data(), sf_count_t(s.size()));
        sf_close(f);
        return std::make_shared<VoiceSource>(path);
    }
};

} // namespace

TEST_F(EngineFixture, SetsUpVoiceModeThenDialsOnlyTheDigits)
{
    // RING and caller id may come at any time; they must not answer a command
    modem.answers["ATE0"] = "\r\nRING\r\n\r\nNMBR = 13800000000\r\n\r\nOK\r\n";
    dialAndConnect();
    const QList<QByteArray> expected = {
        "ATZ",      "ATE0",     "AT+FCLASS=?", "AT+FCLASS=8", "AT+VSM=?", "AT+VSM=132,8000",
        "AT+VLS=?", "AT+VLS=1", "AT+VRA=45",   "AT+VRN=10",   "ATD123"};
    EXPECT_EQ(modem.commands, expected);
    EXPECT_EQ(engine.format(), VoiceFormat::ALaw);
    EXPECT_TRUE(failed.isEmpty());
}

TEST_F(EngineFixture, KeysInBothStylesSplitAnywhereCountOnce)
{
    dialAndConnect();
    // One plain pair gives 5. The two 7 pairs lie between DLE / and DLE ~, one held tone, and
    // count once. The first '#' has no DLE in front and is garbage; the last one has, and is a
    // key.
    const QByteArray bytes = QByteArray("\x10") + "5" + "\r\nRING\r\n" +
                             "\x10/\x10"
                             "7\x10"
                             "7\x10~" +
                             "\xff\xfe#!garbage\r\n" + "\x10#";
    for (const char c : bytes)
        engine.feed(QByteArray(1, c));
    EXPECT_EQ(notices, QStringList({"key 5", "key 7", "key #"}));
}

TEST_F(EngineFixture, KeyStopsTheMessageAtOnceAndComesFirst)
{
    dialAndConnect();
    engine.play(tone(2.0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("open"); }, 1000));
    QTest::qWait(50);
    const qsizetype before = modem.wire.size();
    engine.feed(QByteArray("\x10") + "9");
    // the abort is on the wire before the engine returns, whatever the other threads do
    EXPECT_TRUE(modem.wire.mid(before).endsWith(QByteArray("\x10\x18")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("closed"); }, 1000));
    EXPECT_EQ(notices, QStringList({"open", "key 9", "done", "closed"}));
    EXPECT_LT(modem.audio.size(), 8000); // far less than the 2 s message
}

TEST_F(EngineFixture, FarEndHangUpEndsTheMessageBeforeTheModemAnswers)
{
    // The literals are split because 'b' is a hex digit: written together, \x10b would be read as
    // a single escape.
    for (const QByteArray &signal : {QByteArray("\x10"
                                                "b"),
                                     QByteArray("\x10"
                                                "l"),
                                     QByteArray("\r\nNO CARRIER\r\n")}) {
        notices.clear();
        dialAndConnect();
        engine.play(tone(2.0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("open"); }, 1000));
        engine.feed(signal);
        // No event loop has run since feed(), so done was sent from inside it, while closed still
        // waits for the modem's answer.
        EXPECT_EQ(notices, QStringList({"open", "done"})) << signal.toHex().constData();
        ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("closed"); }, 1000));
        // after a far-end hang-up there is nothing to play into
        engine.play(tone(0.1));
        // Index 3 skips open, done and closed of the first message. The new one gets done and
        // closed at once, without open.
        EXPECT_EQ(notices.mid(3), QStringList({"done", "closed"}));
        QSignalSpy hung(&engine, &ModemEngine::hungUp);
        engine.hangUp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return hung.count() == 1; }, 1000));
        // dialAndConnect waits for a count of exactly one, so the next round must start from zero.
        placed.clear();
        connected.clear();
    }
}

TEST_F(EngineFixture, MessagePlaysWholeShieldedAndEndsWithEtx)
{
    dialAndConnect();
    modem.answers.clear();
    modem.answers["AT+VTX"] = "\r\nCONNECT\r\n";
    auto source = tone(0.3);
    engine.play(source);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("closed"); }, 2000));
    EXPECT_EQ(notices, QStringList({"open", "done", "closed"}));
    EXPECT_NEAR(double(modem.audio.size()), 2400.0, 24.0); // 0.3 s of A-law
    EXPECT_TRUE(modem.audio.contains('\x10')); // the tone made DLE bytes, and they came through
    EXPECT_TRUE(modem.wire.endsWith(QByteArray("\x10\x03")));
}

TEST_F(EngineFixture, DialResultsBecomeFailureNotices)
{
    // A tone heard before the result decides the reason: DLE b followed by NO CARRIER is Busy. DLE
    // b alone is enough for Busy too, and DLE d for NoDialTone. Where only ringing or garbage
    // arrives, the 400 ms connect bound ends the call as NoAnswer.
    const struct {
        QByteArray bytes;
        CallFailure reason;
    } cases[] = {
        {"\r\nBUSY\r\n", CallFailure::Busy},
        {"\r\nNO ANSWER\r\n", CallFailure::NoAnswer},
        {"\r\nNO DIALTONE\r\n", CallFailure::NoDialTone},
        {"\r\nNO DIAL TONE\r\n", CallFailure::NoDialTone},
        {"\r\nERROR\r\n", CallFailure::Failed},
        {"\x10"
         "b\r\nNO CARRIER\r\n",
         CallFailure::Busy},
        {"\x10r", CallFailure::NoAnswer}, // rings, then the connect bound ends it
        {"\x10"
         "b",
         CallFailure::Busy}, // busy tone, no result
        {"\x10"
         "d",
         CallFailure::NoDialTone}, //
        {"\xde\xad\xbe\xef garbage\r\n", CallFailure::NoAnswer},
    };
    for (const auto &c : cases) {
        failed.clear();
        placed.clear();
        // Cleared so that the AT+FCLASS=0 awaited below can only belong to this round.
        modem.commands.clear();
        engine.startCall("5");
        ASSERT_TRUE(QTest::qWaitFor([&] { return placed.count() == 1; }, 2000));
        engine.feed(c.bytes);
        ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 1500))
            << c.bytes.toHex().constData();
        EXPECT_EQ(failed[0][0].value<CallFailure>(), c.reason) << c.bytes.toHex().constData();
        EXPECT_TRUE(connected.isEmpty());
        // the engine hangs up by itself and takes the next call
        ASSERT_TRUE(QTest::qWaitFor([&] { return modem.commands.contains("AT+FCLASS=0"); }, 1500));
        QTest::qWait(20);
        EXPECT_TRUE(engine.idle());
    }
}

TEST_F(EngineFixture, SilentModemEndsSetupWithinTheBound)
{
    modem.silent = true;
    QElapsedTimer clock;
    clock.start();
    engine.startCall("123");
    ASSERT_TRUE(QTest::qWaitFor([&] { return setupFailed.count() == 1; }, 2000));
    // Room for three waits of 300 ms, so setup cannot repeat ATZ many times before giving up.
    EXPECT_LT(clock.elapsed(), 1000);
    const QString text = setupFailed[0][1].toString();
    EXPECT_TRUE(text.contains("/dev/ttyTEST") && text.contains("ATZ")) << text.toStdString();
    EXPECT_TRUE(placed.isEmpty());
}

TEST_F(EngineFixture, ARefusedSetupCommandRefusesTheCall)
{
    modem.answers["AT+VLS=1"] = "\r\nERROR\r\n";
    engine.startCall("123");
    ASSERT_TRUE(QTest::qWaitFor([&] { return setupFailed.count() == 1; }, 2000));
    EXPECT_EQ(setupFailed[0][0].toInt(), int(ModemEngine::SetupError::CallUnavail));
    const QString text = setupFailed[0][1].toString();
    EXPECT_TRUE(text.contains("/dev/ttyTEST") && text.contains("AT+VLS=1") && text.contains("ERROR"))
        << text.toStdString();
    EXPECT_FALSE(modem.commands.contains("ATD123"));
}

TEST_F(EngineFixture, RefusedVoiceModeIsNotSupported)
{
    // The class list lacks 8, so the engine must stop after the query and report a different error
    // from the one a refused command gives.
    modem.answers["AT+FCLASS=?"] = "\r\n0,1,2\r\nOK\r\n";
    engine.startCall("123");
    ASSERT_TRUE(QTest::qWaitFor([&] { return setupFailed.count() == 1; }, 2000));
    EXPECT_EQ(setupFailed[0][0].toInt(), int(ModemEngine::SetupError::VoiceNotSupported));
    EXPECT_FALSE(modem.commands.contains("AT+FCLASS=8"));
}

TEST_F(EngineFixture, LostPortEndsEveryWait)
{
    dialAndConnect();
    engine.play(tone(2.0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("open"); }, 1000));
    engine.lineLost(QStringLiteral("线路 /dev/ttyTEST 已断开：Input/output error"));
    // Checked without running the event loop: lineLost itself sends done and closed and does not
    // wait for the modem's answer.
    EXPECT_EQ(notices, QStringList({"open", "done", "closed"}));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].value<CallFailure>(), CallFailure::PortLost);
    QSignalSpy hung(&engine, &ModemEngine::hungUp);
    // With the port gone there is nobody to wait for, so hungUp is emitted before hangUp returns;
    // after an ordinary call the tests have to wait for it.
    engine.hangUp();
    EXPECT_EQ(hung.count(), 1);
}

TEST_F(EngineFixture, ASecondMessageStopsTheFirstWhoseNoticesComeFirst)
{
    dialAndConnect();
    engine.play(tone(2.0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.contains("open"); }, 1000));
    // Called while the first message is open; the engine has to stop it and see it closed before
    // it opens the second with its own AT+VTX.
    engine.play(tone(0.2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices.count("closed") == 2; }, 2000));
    EXPECT_EQ(notices, QStringList({"open", "done", "closed", "open", "done", "closed"}));
    EXPECT_EQ(modem.commands.count("AT+VTX"), 2);
}
