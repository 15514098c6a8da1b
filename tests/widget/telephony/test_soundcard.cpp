// The sound-card path: with the flag on, the message goes to ALSA "default"
// instead of the call. Here "default" is a file sink, so the test can hear it.
#include "devicetestkit.h"
#include "runtime/exceptions.h"

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace orlavo;
using namespace orlavo::test;

TEST(SoundCard, FlagPlaysTheMessageOnTheDefaultDevice)
{
    QTemporaryDir dir;
    const QString sink = dir.filePath("card.raw");
    const QString conf = dir.filePath("asound.conf");
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        QStringLiteral("pcm.!default { type file slave.pcm \"sink\" file \"%1\" format \"raw\" }\n"
                       "pcm.sink { type null }\n")
            .arg(sink)
            .toUtf8());
    f.close();
    // read once, at the first open: set before anything in this process uses ALSA
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(conf));

    TelephonyDevice device;
    NoticeLog log(device);
    EXPECT_FALSE(device.soundCardPlayback());
    device.setSoundCardPlayback(true);
    const QString message =
        writeMessage(dir.filePath("m.wav"), 22050, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5);
    device.playWaveFile(message); // no call needed for the sound card
    ASSERT_TRUE(log.waitFor("closed", 3000));
    EXPECT_EQ(log.whats(), QStringList({"open", "done", "closed"}));
    EXPECT_NEAR(double(QFile(sink).size()), 4000.0 * 2, 80.0); // 0.5 s, 16-bit mono, 8 kHz

    // a second message replaces a running one; cancel stops it, notices before it returns
    log.clear();
    const QString longer =
        writeMessage(dir.filePath("l.wav"), 8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 30);
    device.playWaveFile(longer);
    device.cancelCall();
    EXPECT_EQ(log.whats(), QStringList({"open", "done", "closed"}));
    EXPECT_THROW(device.playWaveFile(dir.filePath("missing.wav")), ETapiWaveFail);
}
