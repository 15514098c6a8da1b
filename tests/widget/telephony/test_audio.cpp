// What the callee hears: the samples the emulator received, decoded, must be
// the message resampled to 8 kHz, whole, in both modem formats.
#include "devicetestkit.h"

#include <QTest>
#include <QThread>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <samplerate.h>
#include <sndfile.h>

using namespace orlavo;
using namespace orlavo::test;
using emu::FarEnd;
using emu::Scenario;

namespace
{
// The message as libsndfile and the best SINC converter make it: the reference.
std::vector<float> reference(const QString &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // The open call fills in the frame and channel counts, so the buffers can only be sized after
    // it.
    std::vector<float> frames(size_t(info.frames * info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<float> mono(size_t(info.frames));
    for (sf_count_t i = 0; i < info.frames; ++i) {
        float s = 0;
        for (int c = 0; c < info.channels; ++c)
            s += frames[size_t(i * info.channels + c)];
        mono[size_t(i)] = s / float(info.channels);
    }
    const double ratio = 8000.0 / info.samplerate;
    // Sixteen spare frames cover rounding in the converter. For 1.5 s at 44100 Hz, 66150 frames
    // become 12000, the buffer holds 12016, and the resize below trims it to what was really
    // produced.
    std::vector<float> out(size_t(double(mono.size()) * ratio) + 16);
    SRC_DATA d{};
    d.data_in = mono.data();
    d.input_frames = long(mono.size());
    d.data_out = out.data();
    d.output_frames = long(out.size());
    d.src_ratio = ratio;
    src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
    out.resize(size_t(d.output_frames_gen));
    return out;
}

// Highest normalised correlation over small shifts of the received audio.
double bestCorrelation(const std::vector<float> &ref, const std::vector<int16_t> &got, int *lagOut)
{
    double best = -1;
    // Forty samples at 8 kHz allow for 5 ms of shift either way. A positive lag means the received
    // audio runs late against the reference.
    for (int lag = -40; lag <= 40; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
            // Signed on purpose: a negative lag gives negative positions near the start, which the
            // check below skips.
            const long j = long(i) + lag;
            if (j < 0 || j >= long(got.size()))
                continue;
            const double x = ref[i], y = got[size_t(j)] / 32768.0;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // Dividing by both energies makes the result independent of volume. The tiny term keeps an
        // empty overlap from dividing by zero: it yields 0, which still beats the initial -1 and
        // so sets the lag.
        const double r = xy / std::sqrt(xx * yy + 1e-30);
        if (r > best) {
            best = r;
            *lagOut = lag;
        }
    }
    return best;
}
} // namespace

TEST(Audio, ReceivedMessageCorrelatesWithTheFileAt8kHz)
{
    QTemporaryDir dir;
    const struct {
        const char *name;
        int rate, channels, format;
    } files[] = {
        {"pcm16-44k1-stereo", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"ulaw-8k-mono", 8000, 1, SF_FORMAT_WAV | SF_FORMAT_ULAW},
    };
    for (const auto &file : files) {
        const QString path = writeMessage(dir.filePath(QString::fromLatin1(file.name) + ".wav"),
                                          file.rate, file.channels, file.format, 1.5);
        const std::vector<float> ref = reference(path);
        for (const auto personality : {emu::Personality::A, emu::Personality::B}) {
            // A fresh emulator for each file and personality, so its call list holds just this one
            // call.
            DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150)), personality);
            t.device.dial("1");
            ASSERT_TRUE(t.log.waitFor("connect", 3000));
            t.device.playWaveFile(path);
            ASSERT_TRUE(t.log.waitFor("closed", 4000));
            EXPECT_EQ(t.log.whats(), QStringList({"connect", "open", "done", "closed"}));
            t.device.cancelCall();
            const auto calls = t.line.modem->calls();
            ASSERT_EQ(calls.size(), 1u);
            const std::vector<int16_t> &got = calls[0].samples;
            int lag = 0;
            const double r = bestCorrelation(ref, got, &lag);
            // The correlation covers only the samples that overlap, so a message cut short could
            // still score high. The length check catches that: 1 % of 12000 samples allows 120
            // missing or extra.
            const double durationError =
                std::abs(double(got.size()) - double(ref.size())) / double(ref.size());
            std::printf("audio %s via personality %c (vsm %d): correlation %.4f at lag %d, %zu "
                        "samples received, "
                        "%zu expected, duration off by %.3f %%\n",
                        file.name, personality == emu::Personality::A ? 'A' : 'B', calls[0].vsm, r,
                        lag, got.size(), ref.size(), durationError * 100);
            EXPECT_GT(r, 0.99) << file.name;
            EXPECT_LT(durationError, 0.01) << file.name;
            EXPECT_EQ(calls[0].underruns, 0);
        }
    }
}

// The line's own thread feeds the modem: a user-interface thread busy for
// seconds leaves no gap in what the callee hears.
TEST(Audio, BlockedUserInterfaceThreadLeavesNoGap)
{
    QTemporaryDir dir;
    const QString path =
        writeMessage(dir.filePath("m.wav"), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3.0);
    DeviceOnEmulator t(Scenario().otherwise(FarEnd::answer(150)), emu::Personality::B);
    t.device.dial("1");
    ASSERT_TRUE(t.log.waitFor("connect", 3000));
    t.device.playWaveFile(path);
    // Runs the event loop for a while so that playback is under way before this thread stops.
    QTest::qWait(300);
    // Unlike qWait(), this handles no events: nothing that depends on this thread's event loop can
    // run for half the length of the 3 s message.
    QThread::msleep(1500);
    ASSERT_TRUE(t.log.waitFor("closed", 4000));
    t.device.cancelCall();
    const auto calls = t.line.modem->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].underruns, 0);
    // 3 s at 8000 samples per second is 24000, with 1 % tolerance.
    EXPECT_NEAR(double(calls[0].samples.size()), 24000.0, 240.0);
    EXPECT_TRUE(t.line.events(emu::Event::Kind::Underrun).empty());
}
