// The recorder window with the real media player on a test sound card whose
// capture is a recording of speech (see alsatestenv.h).
#include "alsatestenv.h"
#include "recorder.h"

#include "media/mediaplayer.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QToolButton>
#include <QtEndian>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <sndfile.h>

using namespace orlavo;

namespace
{

// Checks the condition before the clock, so one that already holds succeeds at any limit. Between
// checks qWait runs the event loop, without which events of the window and player would not be
// handled while the test waits.
bool waitFor(const std::function<bool()> &done, int ms = 10'000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QTest::qWait(1);
    }
    return true;
}

class RecorderSoundCardTest : public ::testing::Test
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
    RecorderSoundCardTest() : scope(&dlg)
    {
        // The environment is shared by the suite, so each test selects the file device again;
        // AMissingDeviceShowsTheDeviceMessage leaves the missing one selected. Removing the old
        // output makes outSize() start from 0 and count this test's bytes only.
        env->useFileDevice();
        QFile::remove(env->outRaw());
        auto p = std::make_unique<MediaPlayer>();
        // The window takes ownership in the next line, so this raw pointer must be taken before
        // the move and is usable only while the window keeps its player.
        player = p.get();
        w = std::make_unique<Trcform>(std::move(p));
    }
    void TearDown() override { EXPECT_TRUE(dlg.exceptions().isEmpty()); }

    QToolButton *button(const char *name) const
    {
        return w->findChild<QToolButton *>(QLatin1String(name));
    }
    QStringList boxTexts() const { return dlg.texts(ScriptedDialogs::Shown::Kind::Box); }
    qint64 outSize() const { return QFileInfo(env->outRaw()).size(); }

    static test::AlsaTestEnv *env;
    // Declaration order matters: scope is built from dlg, and members are destroyed in reverse, so
    // the window goes first while the scripted dialogs still exist.
    ScriptedDialogs dlg;
    ScopedDialogs scope;
    MediaPlayer *player = nullptr;
    std::unique_ptr<Trcform> w;
};

test::AlsaTestEnv *RecorderSoundCardTest::env = nullptr;

TEST_F(RecorderSoundCardTest, ARecordingIsTheSpeechAsMono16Bit8kHzWave)
{
    const QString file = env->path(QStringLiteral("message.wav"));
    const qint64 speechBytes = QFileInfo(env->speechRaw()).size();
    w->show();
    dlg.fileAnswers = {file};
    button("BtStart")->click();
    ASSERT_EQ(boxTexts(), QStringList());
    ASSERT_TRUE(button("BtStop")->isEnabled());
    // Half the speech has to be captured before the window is hidden, so that the hiding falls
    // inside the recording.
    ASSERT_TRUE(waitFor([&] { return outSize() >= speechBytes / 2; }));

    // Hidden, the recording goes on; shown again, stop saves all of it.
    button("SpeedButton4")->click();
    ASSERT_FALSE(w->isVisible());
    const qint64 capturedWhenHidden = outSize();
    // Growth past the size at hiding proves that capture went on unseen, even if the whole speech
    // had already arrived by then.
    ASSERT_TRUE(
        waitFor([&] { return outSize() > capturedWhenHidden && outSize() >= speechBytes; }));
    w->show();
    ASSERT_TRUE(button("BtStop")->isEnabled());
    button("BtStop")->click();
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("自动应答声音录制完毕!")});
    EXPECT_TRUE(button("BtStart")->isEnabled());

    const QByteArray b = test::readFile(file);
    ASSERT_GT(b.size(), 44);
    EXPECT_EQ(b.left(4), "RIFF");
    // The RIFF size at offset 4 leaves out the first 8 bytes, the data size at offset 40 the whole
    // 44-byte header. With 16000 bytes of samples the file has 16044, and the fields hold 16036
    // and 16000.
    EXPECT_EQ(qFromLittleEndian<quint32>(b.constData() + 4), quint32(b.size() - 8));
    EXPECT_EQ(qFromLittleEndian<quint32>(b.constData() + 40), quint32(b.size() - 44));
    // Every sample the device delivered is in the file, the hidden time included.
    EXPECT_EQ(b.size() - 44, outSize());

    SF_INFO info{};
    SNDFILE *sf = sf_open(QFile::encodeName(file).constData(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 8000);
    EXPECT_EQ(info.frames, (b.size() - 44) / 2);
    sf_close(sf);

    const auto speech = test::readS16(env->speechRaw());
    const auto recorded = test::readS16(file, 44);
    // The recording runs on until stop is clicked and may be longer than the speech, so the
    // speech's length is passed as the count.
    const double r = test::correlation(speech, recorded, speech.size());
    std::cout << "[ figure ] window recording vs injected speech: correlation " << r << " over "
              << speech.size() << " samples (" << recorded.size() << " recorded)\n";
    EXPECT_GT(r, 0.99);
}

TEST_F(RecorderSoundCardTest, A44kStereoWaveIsPlayedToTheDevice)
{
    const QString file = env->path(QStringLiteral("stereo44.wav"));
    const int frames = 44100;
    ASSERT_TRUE(test::writeSineWave(file, 2, 44100, frames, false));
    dlg.fileAnswers = {file};
    button("BtRecord")->click();
    ASSERT_EQ(boxTexts(), QStringList());
    ASSERT_TRUE(button("BtStop")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !player->isActive(); }));
    // Stop after the end of the file still reports the playback.
    button("BtStop")->click();
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("自动应答声音播放完毕!")});

    const QByteArray source = test::readFile(file);
    // A frame is two channels of 16 bits, 4 bytes, so 44100 frames give 176400 bytes. Taking that
    // many from the right of the source skips its header, and equality shows the samples arrived
    // unconverted.
    EXPECT_EQ(outSize(), qint64(frames) * 4);
    EXPECT_EQ(test::readFile(env->outRaw()), source.right(frames * 4));
}

TEST_F(RecorderSoundCardTest, AMissingDeviceShowsTheDeviceMessage)
{
    env->useMissingDevice();
    const QString file = env->path(QStringLiteral("nodevice.wav"));
    dlg.fileAnswers = {file};
    button("BtStart")->click();
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("媒体设备初始化失败！")});
    // The failed start leaves a wave file with its 44-byte header and no samples, which the
    // playback attempt below then opens.
    EXPECT_EQ(test::readFile(file).size(), 44);
    EXPECT_TRUE(button("BtStart")->isEnabled());
    EXPECT_FALSE(button("BtStop")->isEnabled());

    dlg.clear();
    dlg.fileAnswers = {file};
    button("BtRecord")->click();
    EXPECT_EQ(boxTexts(), QStringList{QStringLiteral("媒体设备初始化失败！")});
    EXPECT_FALSE(button("BtStop")->isEnabled());
}

} // namespace
