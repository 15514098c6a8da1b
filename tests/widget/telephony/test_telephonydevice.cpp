// The telephony device against the modem emulator: calls, messages, keys,
// failures and bounds, as the dialer sees them through the notices.
#include "devicetestkit.h"
#include "runtime/exceptions.h"

#include <QFile>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;
using Kind = emu::Event::Kind;
using namespace std::chrono_literals;

namespace
{
// The test framework builds a new fixture for each test, so every test has its own directory,
// which is removed with its files at the end.
struct DeviceTest : ::testing::Test {
    QTemporaryDir dir;
    // The length is part of the file name, so 0.8 gives "m0.8.wav". Asking twice for the same
    // length writes the same file again.
    QString message(double seconds)
    {
        return writeMessage(dir.filePath(QStringLiteral("m%1.wav").arg(seconds)), 8000, 1,
                            SF_FORMAT_WAV | SF_FORMAT_PCM_16, seconds);
    }
};
} // namespace

TEST_F(DeviceTest, DialConnectPlayAndKeys)
{
    DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150).key(400, '5').key(600, '#', true)));
    // With this off, keys are still reported but don't stop the message, so both key notices can
    // come between "open" and "done".
    t.device.setInterruptWave(false);
    bool ranInside = false; // dial waits in a nested loop: other handlers go on
    // Queued before the dial, so it can only have run by the next check if dial() itself handles
    // events.
    QTimer::singleShot(0, &t.device, [&] { ranInside = true; });
    const quint64 id = t.device.dial("(010) 8888-1234");
    EXPECT_TRUE(ranInside);
    EXPECT_TRUE(t.device.callActive());
    EXPECT_TRUE(t.log.all().empty()); // dial returns before the connect
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    t.device.playWaveFile(message(0.8));
    ASSERT_TRUE(t.log.waitFor("closed", 3000));
    EXPECT_EQ(t.log.whats(), QStringList({"connect", "open", "key 5", "key #", "done", "closed"}));
    // Call, wave and key notices alike carry the id that dial() returned.
    for (const Notice &n : t.log.all())
        EXPECT_EQ(n.callId, id);
    EXPECT_EQ(t.log.find("key 5")->text, "0"); // the error code
    t.device.cancelCall();
    EXPECT_FALSE(t.device.callActive());
    const auto calls = t.line.modem->calls();
    ASSERT_EQ(calls.size(), 1u);
    // The brackets, space and hyphen of the dialled text don't reach the modem.
    EXPECT_EQ(calls[0].number, "01088881234");
    // 0.8 s at 8000 samples per second is 6400, with 1 % tolerance, so the keys cost no audio.
    EXPECT_NEAR(double(calls[0].samples.size()), 6400.0, 64.0);
    EXPECT_FALSE(t.line.events(Kind::Hangup).empty());
    // the next call gets a new id and its own connect
    const quint64 second = t.device.dial("5");
    EXPECT_NE(second, id);
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    t.device.cancelCall();
    // voice mode again for the second call: the modem fell back to class 0 at the hang-up
    int voiceMode = 0;
    // Each comparison adds 0 or 1, which counts the commands that enter voice mode: one for each
    // of the two calls.
    for (const auto &e : t.line.events(Kind::Command))
        voiceMode += e.detail == "AT+FCLASS=8";
    EXPECT_EQ(voiceMode, 2);
}

TEST_F(DeviceTest, KeyStopsTheMessageThenPlaybackFinishes)
{
    for (const bool framed : {false, true}) {
        // The key comes well after the message has begun, even on a loaded machine.
        DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150).key(1000, '7', framed)));
        t.device.dial("1");
        ASSERT_TRUE(t.log.waitFor("connect", 3000));
        t.device.playWaveFile(message(3.0));
        ASSERT_TRUE(t.log.waitFor("closed", 3000));
        // The key is reported before the end of the message it stops. The device was left at its
        // default here, which lets keys interrupt.
        EXPECT_EQ(t.log.whats(), QStringList({"connect", "open", "key 7", "done", "closed"}));
        const auto keys = t.line.events(Kind::Key);
        const auto aborts = t.line.events(Kind::Abort);
        ASSERT_EQ(keys.size(), 1u);
        // Exactly one abort, so the stop isn't sent to the modem a second time while playback
        // winds down.
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_GE(aborts[0].ms, keys[0].ms); // the benchmark times it
        // The whole message would be 24000 samples. Fewer than 16000, or 2 s, shows that it was
        // really cut.
        EXPECT_LT(t.line.modem->calls()[0].samples.size(), 8000u * 2);
        t.device.cancelCall();
    }
}

TEST_F(DeviceTest, FarEndHangUpEndsTheMessageAtOnce)
{
    // Three ways for the modem to signal that the far end has gone, and each must end the message
    // in the same way.
    for (const char signal : {'b', 'l', 'N'}) {
        DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150).hangupAfter(300, signal)));
        t.device.dial("1");
        ASSERT_TRUE(t.log.waitFor("connect", 3000));
        t.device.playWaveFile(message(3.0));
        // Waits for "done" and not "closed", because the time of that notice is what gets
        // measured.
        ASSERT_TRUE(t.log.waitFor("done", 3000)) << signal;
        const auto hangups = t.line.events(Kind::FarEndHangup);
        ASSERT_EQ(hangups.size(), 1u);
        // at once, not when the 3 s message would have ended
        EXPECT_LT(t.log.find("done")->ms - hangups[0].ms, 1000) << signal;
        EXPECT_LT(t.line.modem->calls()[0].samples.size(), 8000u * 2) << signal;
        ASSERT_TRUE(t.log.waitFor("closed", 3000));
        t.device.cancelCall();
        EXPECT_FALSE(t.device.callActive());
    }
}

TEST_F(DeviceTest, FailedCallsGiveTheFailureNotice)
{
    const struct {
        FarEnd farEnd;
        const char *notice;
        emu::Personality personality;
    } cases[] = {
        {FarEnd::busy(), "fail Busy", emu::Personality::A},
        {FarEnd::noAnswer(), "fail NoAnswer", emu::Personality::A}, // rings until the connect bound
        {FarEnd::noDialTone(), "fail NoDialTone", emu::Personality::A},
        {FarEnd::noDialTone(), "fail NoDialTone", emu::Personality::B}, // "NO DIAL TONE"
        {FarEnd::garbage(), "fail NoAnswer", emu::Personality::A},
        {FarEnd::silent(), "fail NoAnswer", emu::Personality::A},
        {FarEnd::vanish(), "fail PortLost", emu::Personality::A},
    };
    for (const auto &c : cases) {
        DeviceOnEmulator t(Scenario().otherwise(c.farEnd), c.personality);
        // Set after the fixture has applied quickTiming(), so these bounds hold. Cases where no
        // usable result ever comes end only by running into them.
        t.device.setTimeouts(1000ms, 1500ms);
        QElapsedTimer clock;
        clock.start();
        const quint64 id = t.device.dial("1");
        // On failure the notices that did arrive are printed, which shows what came in place of
        // the expected one.
        ASSERT_TRUE(t.log.waitFor(c.notice, 5000))
            << c.notice << " got " << t.log.whats().join(',').toStdString();
        EXPECT_LT(clock.elapsed(), 6000) << c.notice; // bounded (generously: the machine may be loaded)
        EXPECT_EQ(t.log.find(c.notice)->callId, id);
        EXPECT_FALSE(t.log.find(c.notice)->text.isEmpty());
        EXPECT_FALSE(t.log.has("connect"));
        // A failed call has ended by itself, with no cancelCall() needed to clear it.
        EXPECT_FALSE(t.device.callActive());
        clock.restart();
        t.device.cancelCall(); // harmless, and bounded even when the modem says nothing
        EXPECT_LT(clock.elapsed(), 8000) << c.notice;
        // Compared as a QString, since comparing the raw pointers would not compare the text.
        if (QString(c.notice) == "fail PortLost") {
            EXPECT_TRUE(t.log.find(c.notice)->text.contains(t.line.port))
                << t.log.find(c.notice)->text.toStdString();
            // the port is gone: the next dial says so and names it
            try {
                // The failure is now an exception from dial() and not a notice, because the port
                // can't even be opened for a call.
                t.device.dial("1");
                ADD_FAILURE() << "dialled a vanished port";
            } catch (const ETapiNotSet &e) {
                EXPECT_TRUE(e.message().contains(t.line.port)) << e.message().toStdString();
            }
        }
    }
}

TEST_F(DeviceTest, AnswerWithoutRingbackConnectsAfterTheNoRingbackTimer)
{
    DeviceOnEmulator t(Scenario().otherwise(FarEnd::answerWithoutRingback()));
    // The whole timing is replaced by the setter below, so it starts from the fixture's values and
    // changes a single field.
    LineTiming timing = quickTiming();
    timing.ringbackNeverSeconds = 3; // the modem's own default is 10
    t.device.setLineTiming(timing);
    t.device.dial("1");
    // Taken after dial() has returned, so the time spent setting up the modem doesn't count.
    const qint64 dialled = steadyMs();
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    // +VRN=3 in units the emulator runs ten times fast: 300 ms
    EXPECT_NEAR(double(t.log.find("connect")->ms - dialled), 300.0, 200.0);
    t.device.cancelCall();
}

// A modem that never answers a command: the dial ends in an error within the request bound.
TEST_F(DeviceTest, SilentModemEndsInABoundedError)
{
    // The test holds the master end of a pseudo-terminal and never writes to it, while the device
    // opens the other end as its port. O_NOCTTY keeps it from becoming the process's controlling
    // terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave end can't be opened until access is granted and the lock released, so both come
    // before the device sees the name.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const QString port = QString::fromLocal8Bit(ptsname(master));
    {
        // The inner block destroys the device, and with it its use of the port, before the master
        // end is read and closed.
        TelephonyDevice device;
        device.setLineProvider(
            std::make_shared<FixedLineProvider>(std::vector<LineInfo>{{port, "mute", true}}));
        device.setTimeouts(300ms, 1000ms);
        QElapsedTimer clock;
        clock.start();
        try {
            device.dial("1");
            ADD_FAILURE() << "dial returned";
        } catch (const ETapiNotSet &e) {
            // The message must name both the port and the command that got no answer, the reset
            // sent first.
            EXPECT_TRUE(e.message().contains(port) && e.message().contains("ATZ"))
                << e.message().toStdString();
        }
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_FALSE(device.callActive());
    }
    char buffer[256];
    // What the device wrote is still buffered on the master end, so it can be read afterwards
    // without a second thread.
    const ssize_t n = read(master, buffer, sizeof buffer);
    EXPECT_GT(n, 0); // it did speak to the modem
    close(master);
}

TEST_F(DeviceTest, RefusalsBeforeAnythingReachesTheModem)
{
    DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150)));
    // a number list line with a command in it never reaches the modem
    for (const QByteArray &bad : {QByteArray("123;ATH"), QByteArray("123+++"),
                                  QByteArray("12\r\nATZ"), QByteArray("ATH0")}) {
        EXPECT_THROW(t.device.dial(bad), ETapiCallUnavail) << bad.constData();
    }
    // The numbers are refused as a whole before the port is used: not even a reset or a part of
    // the number was sent.
    EXPECT_TRUE(t.line.events(Kind::Command).empty());
    EXPECT_FALSE(t.device.callActive());

    // The file itself is valid, so the refusal can only come from the missing call.
    EXPECT_THROW(t.device.playWaveFile(message(0.2)), ETapiWaveFail); // no call yet
    t.device.dial("1");
    // Refused twice, once while the first call is still being set up and again after it is
    // connected, as the two are different states.
    EXPECT_THROW(t.device.dial("2"), ETapiBusy);
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    EXPECT_THROW(t.device.dial("2"), ETapiBusy);
    EXPECT_THROW(t.device.playWaveFile(dir.filePath("missing.wav")), ETapiWaveFail);
    // Starts with the right four letters but has no valid header after them, so a check of the
    // name or the first bytes alone would not be enough.
    QFile text(dir.filePath("notes.wav"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("RIFF but not really a wave file at all\n");
    text.close();
    EXPECT_THROW(t.device.playWaveFile(text.fileName()), ETapiWaveFail);
    // libsndfile can handle this format, so the refusal is about the container and not about
    // failing to decode it.
    const QString aiff =
        writeMessage(dir.filePath("m.aiff"), 8000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0.2);
    try {
        t.device.playWaveFile(aiff);
        ADD_FAILURE() << "played an AIFF file";
    } catch (const ETapiWaveFail &e) {
        EXPECT_TRUE(e.message().contains(aiff));
    }
    // a WAVE file in a codec nothing here decodes (MPEG layer 3, tag 0x55)
    QByteArray fmt = QByteArray::fromHex("5500"
                                         "0100"
                                         "401f0000"
                                         "d0070000"
                                         "0100"
                                         "0000");
    QByteArray riff = "WAVEfmt " + QByteArray::fromHex("10000000") + fmt + "data" +
                      QByteArray::fromHex("04000000") + QByteArray(4, '\xff');
    riff = "RIFF" + QByteArray::fromHex("00000000") + riff;
    QFile mp3(dir.filePath("mp3.wav"));
    ASSERT_TRUE(mp3.open(QIODevice::WriteOnly));
    mp3.write(riff);
    mp3.close();
    EXPECT_THROW(t.device.playWaveFile(mp3.fileName()), ETapiWaveFail);
    // None of the five refused files led to any sound on the line.
    EXPECT_TRUE(t.line.events(Kind::FirstAudio).empty());
    t.device.cancelCall();
    // A second cancel with no call left does nothing. The single entry below also shows that the
    // refused dials never became calls.
    t.device.cancelCall();
    EXPECT_EQ(t.line.modem->calls().size(), 1u);
}

TEST_F(DeviceTest, CancelStopsTheMessageAndItsNoticesComeFirst)
{
    DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150)));
    t.device.dial("1");
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    t.device.playWaveFile(message(3.0));
    ASSERT_TRUE(t.log.waitFor("open", 2000));
    // Lets some of the message play, so that the cancel meets a running playback and not one just
    // starting.
    QTest::qWait(100);
    t.device.cancelCall();
    // There is no wait before this check: "done" and "closed" must be delivered before
    // cancelCall() returns.
    EXPECT_EQ(t.log.whats(), QStringList({"connect", "open", "done", "closed"}));
    EXPECT_EQ(t.line.events(Kind::Abort).size(), 1u);
    const auto commands = t.line.events(Kind::Command);
    // Must be fatal: with fewer than two commands the unsigned subtraction below would wrap and
    // index out of range.
    ASSERT_GE(commands.size(), 2u);
    // The order matters: first the hang-up, then the return to data mode as the very last command.
    EXPECT_EQ(commands[commands.size() - 2].detail, "ATH");
    EXPECT_EQ(commands.back().detail, "AT+FCLASS=0");
}

TEST_F(DeviceTest, DestroyingTheDeviceHangsUp)
{
    // Declared outside the block so that the emulator outlives the device and its events can be
    // read after the destructor has run.
    EmulatorLine line(emu::Personality::B, Scenario().otherwise(FarEnd::answer(150)));
    {
        TelephonyDevice device;
        NoticeLog log(device);
        device.setLineProvider(std::make_shared<FixedLineProvider>(
            std::vector<LineInfo>{{line.port, "emulator", true}}));
        device.setLineTiming(quickTiming());
        device.dial("1");
        ASSERT_TRUE(log.waitFor("connect", 3000));
        device.playWaveFile(
            writeMessage(dir.filePath("long.wav"), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5));
        ASSERT_TRUE(log.waitFor("open", 2000));
    }
    const auto hangups = line.events(Kind::Hangup);
    ASSERT_FALSE(hangups.empty());
    EXPECT_EQ(hangups.back().detail, "ATH");
    // The destructor also stops the message that was still playing, with one abort, and doesn't
    // just drop the line.
    EXPECT_EQ(line.events(Kind::Abort).size(), 1u);
}

TEST_F(DeviceTest, VoiceCheckOnceALineIsChosen)
{
    EmulatorLine line(emu::Personality::A, Scenario().otherwise(FarEnd::answer(150)));
    TelephonyDevice device;
    // The port leads to a working voice modem, but the provider marks it as not capable of voice.
    // The refusals below rest on that flag alone.
    device.setLineProvider(std::make_shared<FixedLineProvider>(
        std::vector<LineInfo>{{line.port, "data only", false}}));
    device.setLineTiming(quickTiming());
    device.setEnableVoice(true); // no line chosen yet: only stored
    EXPECT_TRUE(device.enableVoice());
    // Dialling picks the line, and only then can the stored wish for voice be checked. The refusal
    // also resets it, as the next line shows.
    EXPECT_THROW(device.dial("1"), ETapiVoiceNotSupported);
    EXPECT_FALSE(device.enableVoice());
    // A line is known by now, so the setter itself refuses at once and leaves the setting off.
    EXPECT_THROW(device.setEnableVoice(true), ETapiVoiceNotSupported);
    EXPECT_FALSE(device.enableVoice());
    EXPECT_TRUE(line.events(Kind::Command).empty());

    // Taking the provider away makes dialling fail with a different error, even though a line had
    // been chosen before.
    device.setLineProvider(nullptr);
    EXPECT_THROW(device.dial("1"), EPortNotAssigned);
}
