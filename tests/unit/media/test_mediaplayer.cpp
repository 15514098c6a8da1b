// The media player on a test sound card (see alsatestenv.h).
#include "alsatestenv.h"

#include "media/mediaplayer.h"
#include "media/wavefile.h"
#include "runtime/exceptions.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>
#include <alsa/asoundlib.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sndfile.h>

using namespace orlavo;

namespace
{

// Polls once a millisecond on the calling thread. The condition is tested before the clock, so it
// is evaluated at least once, and false means that the time ran out.
bool waitFor(const std::function<bool()> &done, int ms = 10'000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(1);
    }
    return true;
}

// The environment is shared by the whole suite because making the speech starts two external
// programs. What a test can change, the installed device and out.raw, is reset before each one.
class MediaPlayerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        env = new test::AlsaTestEnv;
        const QString error = env->setUp();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete env;
        env = nullptr;
    }
    void SetUp() override
    {
        // The ALSA configuration belongs to the process, so a test that installed the missing
        // device would otherwise pass it on to the next.
        env->useFileDevice();
        // Tests take the size of out.raw as a measure of progress; a leftover file would end their
        // wait at once.
        QFile::remove(env->outRaw());
    }

    // Mono, 16-bit, 8000 Hz is also the format of the speech, so a recording into this file can be
    // compared with it sample by sample.
    QString blankWave(const QString &name) const
    {
        const QString p = env->path(name);
        test::writeFile(p, pcmWaveHeader(1, 16, 8000, 0));
        return p;
    }
    qint64 speechBytes() const { return QFileInfo(env->speechRaw()).size(); }

    static test::AlsaTestEnv *env;
};

test::AlsaTestEnv *MediaPlayerTest::env = nullptr;

TEST_F(MediaPlayerTest, OperationsWithoutAnOpenDeviceRaiseAndCloseIsHarmless)
{
    MediaPlayer p;
    EXPECT_THROW(p.startRecording(), EMCIDeviceError);
    EXPECT_THROW(p.play(), EMCIDeviceError);
    EXPECT_THROW(p.stop(), EMCIDeviceError);
    EXPECT_THROW(p.save(), EMCIDeviceError);
    EXPECT_NO_THROW(p.close());
    EXPECT_EQ(p.mode(), MediaPlayer::Mode::Closed);
}

// Three different reasons to refuse: no file, a .wav name over plain text, and a proper wave
// header under an extension that selects no device.
TEST_F(MediaPlayerTest, OpenRefusesWhatNoDeviceServes)
{
    const QString text = env->path(QStringLiteral("notes.wav"));
    test::writeFile(text, "just some words");
    const QString otherName = env->path(QStringLiteral("message.snd"));
    test::writeFile(otherName, pcmWaveHeader(1, 16, 8000, 0));
    for (const QString &name : {env->path(QStringLiteral("missing.wav")), text, otherName}) {
        SCOPED_TRACE(name.toStdString());
        MediaPlayer p;
        p.setFileName(name);
        EXPECT_THROW(p.open(), EMCIDeviceError);
        EXPECT_EQ(p.mode(), MediaPlayer::Mode::Closed);
    }
    // The extension only matters when the device is chosen by it.
    MediaPlayer p;
    p.setDeviceType(MediaDevice::DeviceType::WaveAudio);
    p.setFileName(otherName);
    EXPECT_NO_THROW(p.open());
}

TEST_F(MediaPlayerTest, ARecordingIsSavedWithItsHeaderIntoTheSameFile)
{
    const QString file = blankWave(QStringLiteral("rec.wav"));
    MediaPlayer p;
    p.setFileName(file);
    p.open();
    p.startRecording();
    EXPECT_EQ(p.mode(), MediaPlayer::Mode::Recording);
    EXPECT_TRUE(p.isActive());
    // Captured audio is copied to out.raw too, so once that file is as long as the speech, the
    // player has taken in the whole recording.
    ASSERT_TRUE(waitFor([&] { return QFileInfo(env->outRaw()).size() >= speechBytes(); }));
    p.stop();
    EXPECT_FALSE(p.isActive()); // stop waits for the audio thread
    EXPECT_EQ(p.mode(), MediaPlayer::Mode::Stopped);
    // Nothing reaches the file before the save.
    EXPECT_EQ(QFileInfo(file).size(), 44);
    p.save();
    p.close();

    const QByteArray b = test::readFile(file);
    ASSERT_GT(b.size(), 44 + speechBytes() - 1);
    // The size at offset 4 leaves out the first 8 bytes and the one at offset 40 the whole 44-byte
    // header: with 16000 bytes of samples they are 16036 and 16000.
    EXPECT_EQ(qFromLittleEndian<quint32>(b.constData() + 4), quint32(b.size() - 8));
    EXPECT_EQ(qFromLittleEndian<quint32>(b.constData() + 40), quint32(b.size() - 44));
    // Bytes 20 to 35 hold the format fields, which do not depend on the length and so must still
    // match the blank header.
    EXPECT_EQ(b.left(44).mid(20, 16), pcmWaveHeader(1, 16, 8000, 0).mid(20, 16));
    const auto speech = test::readS16(env->speechRaw());
    const auto recorded = test::readS16(file, 44);
    // The comparison starts at the first sample of both, so a lost beginning would lower the
    // figure. A recording shorter than the speech would give 0, but the size check above has ruled
    // that out.
    const double r = test::correlation(speech, recorded, speech.size());
    std::cout << "[ figure ] speech/recording correlation " << r << " over " << speech.size()
              << " samples; recording of " << recorded.size() << " samples\n";
    EXPECT_GT(r, 0.99);
}

// The inner block ends the player's life without stop, save or close, so what is on disk
// afterwards is the destructor's work.
TEST_F(MediaPlayerTest, DestroyingThePlayerWhileRecordingSavesTheRecording)
{
    const QString file = blankWave(QStringLiteral("ending.wav"));
    {
        MediaPlayer p;
        p.setFileName(file);
        p.open();
        p.startRecording();
        ASSERT_TRUE(waitFor([&] { return QFileInfo(env->outRaw()).size() >= speechBytes(); }));
    }
    const QByteArray b = test::readFile(file);
    ASSERT_GE(b.size(), 44 + speechBytes());
    EXPECT_EQ(qFromLittleEndian<quint32>(b.constData() + 40), quint32(b.size() - 44));
}

// Playing sets the device going without recording anything, so the save that follows has nothing
// to write and the bytes must stay identical.
TEST_F(MediaPlayerTest, SavingWithoutARecordingLeavesTheFileAlone)
{
    const QString file = env->path(QStringLiteral("tone.wav"));
    ASSERT_TRUE(test::writeSineWave(file, 1, 8000, 800, false));
    const QByteArray before = test::readFile(file);
    MediaPlayer p;
    p.setFileName(file);
    p.open();
    p.play();
    ASSERT_TRUE(waitFor([&] { return !p.isActive(); }));
    p.stop();
    p.save();
    p.close();
    EXPECT_EQ(test::readFile(file), before);
}

TEST_F(MediaPlayerTest, PlaybackReachesTheDevice)
{
    struct Case {
        bool asFloat;
        // 16-bit input must arrive unchanged. Float input has to be rounded to 16 bits, where two
        // correct ways can differ by one: half scale is 0.5 * 32767 = 16383.5.
        int maxDifference; // in 16-bit steps
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.asFloat ? "float" : "16-bit");
        // SetUp runs once per test, not once per case, so the first case's output is cleared here.
        QFile::remove(env->outRaw());
        const QString file = env->path(QStringLiteral("stereo.wav"));
        const int frames = 44100 / 2;
        ASSERT_TRUE(test::writeSineWave(file, 2, 44100, frames, c.asFloat));
        MediaPlayer p;
        p.setFileName(file);
        p.open();
        p.play();
        EXPECT_EQ(p.mode(), MediaPlayer::Mode::Playing);
        ASSERT_TRUE(waitFor([&] { return !p.isActive(); }));
        EXPECT_EQ(p.mode(), MediaPlayer::Mode::Playing); // at the end of the file until stopped
        p.stop();
        p.close();

        SF_INFO info{};
        SNDFILE *sf = sf_open(QFile::encodeName(file).constData(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        std::vector<short> expected(size_t(frames) * 2);
        if (c.asFloat) {
            std::vector<float> f(expected.size());
            ASSERT_EQ(sf_readf_float(sf, f.data(), frames), frames);
            for (size_t i = 0; i < f.size(); ++i)
                expected[i] = short(std::lrint(f[i] * 32767.0f));
        } else {
            ASSERT_EQ(sf_readf_short(sf, expected.data(), frames), frames);
        }
        sf_close(sf);

        const auto played = test::readS16(env->outRaw());
        // Equal length means that nothing was lost or padded: 22050 stereo frames are 44100
        // samples.
        ASSERT_EQ(played.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < played.size(); ++i)
            worst = std::max(worst, std::abs(int(played[i]) - int(expected[i])));
        EXPECT_LE(worst, c.maxDifference);
    }
}

TEST_F(MediaPlayerTest, AMissingDeviceRaisesWithAlsasText)
{
    env->useMissingDevice();
    const QString alsaText = QString::fromLocal8Bit(snd_strerror(-ENOENT));
    const QString file = blankWave(QStringLiteral("nodev.wav"));
    MediaPlayer p;
    p.setFileName(file);
    // Opening reads the wave file and succeeds without a sound card; the device is first needed
    // when recording or playback starts.
    p.open();
    for (auto op : {&MediaPlayer::startRecording, &MediaPlayer::play}) {
        try {
            (p.*op)();
            ADD_FAILURE() << "no exception";
        } catch (const EMCIDeviceError &e) {
            EXPECT_TRUE(e.message().contains(alsaText)) << e.what();
            EXPECT_TRUE(e.message().contains(QStringLiteral("default"))) << e.what();
        }
        // A failed start must not leave the player looking busy, and the second operation is tried
        // on the same player after the first has failed.
        EXPECT_FALSE(p.isActive());
    }
}

} // namespace
