// The blank wave header, wave decoding and sample conversion.
#include "recorder.h"

#include "media/convert.h"
#include "media/wavefile.h"
#include "runtime/exceptions.h"
#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

using namespace orlavo;

namespace
{

// Wave files store numbers low byte first, so the conversion is explicit and works on any host.
// The caller makes sure that four bytes exist at the offset.
quint32 u32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}
quint16 u16(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

// GoogleTest builds a new fixture object for each test, so each has its own empty folder, removed
// when the object goes.
class WaveHeaderTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString file(const QString &name) const { return dir.filePath(name); }
};

TEST_F(WaveHeaderTest, RecorderArgumentsGiveTheseBytesExactly)
{
    const QString path = file(QStringLiteral("hello.wav"));
    Trcform::CreateWav(1, 16, 8000, path);
    const QByteArray expected = QByteArray::fromHex("52494646"
                                                    "24000000"
                                                    "57415645"
                                                    "666d7420"
                                                    "10000000"
                                                    "0100"
                                                    "0100"
                                                    "401f0000"
                                                    "803e0000"
                                                    "0200"
                                                    "1000"
                                                    "64617461"
                                                    "00000000");
    // Comparing the whole file catches a missing or additional byte as well as a wrong one.
    EXPECT_EQ(test::readFile(path), expected);
}

TEST_F(WaveHeaderTest, VariableFieldsFollowTheArguments)
{
    // The expected block size is channels * (bits / 8) with integer division, and the byte rate is
    // that times the sample rate: 3 channels of 12 bits at 11025 Hz give 3 * 1 = 3 and 33075.
    struct Case {
        quint16 channels, bits;
        qint32 rate;
        quint32 avgBytes;
        quint16 blockAlign;
    };
    // In the wrapping row the block size is 4 * 65535 = 262140, stored in 16 bits as 65532. The
    // byte rate comes from the full 262140, not from the stored value, and is cut to 32 bits by
    // itself. A rate of -1 is 0xFFFFFFFF unsigned, and twice that wraps to 0xFFFFFFFE.
    const Case cases[] = {
        {2, 8, 8000, 16000, 2},
        {1, 12, 8000, 8000, 1}, // 12 bits count as one byte
        {3, 12, 11025, 33075, 3},
        {2, 7, 8000, 0, 0}, // below 8 bits: no whole byte
        {1, 0, 44100, 0, 0},
        {2, 16, 44100, 176400, 4},
        {0xFFFF, 32, 0x7FFFFFFF, quint32(0xFFFFull * 0x7FFFFFFFull * 4ull),
         quint16(4 * 0xFFFF)},       // wraps
        {1, 16, -1, 0xFFFFFFFEu, 2}, // the rate is written as its 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channels << " ch " << c.bits << " bits " << c.rate << " Hz");
        const QString path = file(QStringLiteral("v.wav"));
        Trcform::CreateWav(c.channels, c.bits, c.rate, path);
        const QByteArray b = test::readFile(path);
        // Asserted, not just expected, because the reads below use fixed offsets up to byte 43.
        ASSERT_EQ(b.size(), 44);
        EXPECT_EQ(b.left(4), "RIFF");
        // With no samples the size field covers the 44-byte header less its first 8 bytes.
        EXPECT_EQ(u32(b, 4), 36u);
        EXPECT_EQ(b.mid(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(b, 16), 16u);
        EXPECT_EQ(u16(b, 20), 1u);
        EXPECT_EQ(u16(b, 22), c.channels);
        EXPECT_EQ(u32(b, 24), quint32(c.rate));
        EXPECT_EQ(u32(b, 28), c.avgBytes);
        EXPECT_EQ(u16(b, 32), c.blockAlign);
        EXPECT_EQ(u16(b, 34), c.bits);
        EXPECT_EQ(b.mid(36, 4), "data");
        EXPECT_EQ(u32(b, 40), 0u);
    }
}

// The old content is far longer than a header, so writing over it without truncating would leave
// 99956 bytes behind.
TEST_F(WaveHeaderTest, AnExistingLongFileIsCutToTheHeader)
{
    const QString path = file(QStringLiteral("old.wav"));
    ASSERT_TRUE(test::writeFile(path, QByteArray(100000, 'x')));
    Trcform::CreateWav(1, 16, 8000, path);
    const QByteArray b = test::readFile(path);
    EXPECT_EQ(b.size(), 44);
    EXPECT_EQ(b.left(4), "RIFF");
}

TEST_F(WaveHeaderTest, RefusedFilesRaiseTheirInOutError)
{
    struct Case {
        QString path;
        int code;
        const char *message;
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    // The first two paths fail on opening. /dev/full can be opened and refuses the data instead,
    // which covers the error path of the write.
    std::vector<Case> cases = {
        {file(QStringLiteral("no/such/folder/a.wav")), 3, "Invalid filename"},
        {file(QStringLiteral("folder")), 5, "File access denied"}, // a folder of that name
        {QStringLiteral("/dev/full"), 101, "Disk full"},           // the write fails
    };
    // Permission bits do not stop root, so this case would find no error there and is added for
    // other users alone.
    if (geteuid() != 0) {
        const QString locked = file(QStringLiteral("locked"));
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        // Without write permission on the folder no file can be created in it, though it can still
        // be entered.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        cases.push_back({locked + QStringLiteral("/a.wav"), 5, "File access denied"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            Trcform::CreateWav(1, 16, 8000, c.path);
            ADD_FAILURE() << "no exception";
        } catch (const EInOutError &e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        }
    }
}

// --- decoding ---

TEST(DecodeWave, ABlankHeaderOpensWithItsFormatAndNoSamples)
{
    const WaveAudio w = decodeWave(pcmWaveHeader(1, 16, 8000, 0));
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.sampleRate, 8000);
    EXPECT_EQ(w.subtype, SF_FORMAT_PCM_16);
    // A header without samples is valid input and must not raise: a new recording starts from just
    // such a file.
    EXPECT_EQ(w.frames(), 0);
}

TEST(DecodeWave, SamplesAreReadAtFullScale)
{
    // The last argument is the length of the data in bytes: 4 samples of 2 bytes make 8, which is
    // 2 stereo frames.
    QByteArray b = pcmWaveHeader(2, 16, 22050, 8);
    const qint16 samples[] = {0, -32768, 16384, 32767};
    for (qint16 s : samples) {
        char le[2];
        qToLittleEndian(s, le);
        b.append(le, 2);
    }
    const WaveAudio w = decodeWave(b);
    ASSERT_EQ(w.frames(), 2);
    EXPECT_EQ(w.channels, 2);
    EXPECT_FLOAT_EQ(w.samples[0], 0.0f);
    // Samples are divided by 32768, so the lowest value gives exactly -1 and 16384 gives 0.5,
    // while 32767 stays just below 1.
    EXPECT_FLOAT_EQ(w.samples[1], -1.0f);
    EXPECT_FLOAT_EQ(w.samples[2], 0.5f);
}

TEST(DecodeWave, ANoWaveOrDamagedFileRaises)
{
    // A sound file, but no wave file.
    QTemporaryDir dir;
    const QString aiffPath = dir.filePath(QStringLiteral("a.aiff"));
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = 8000;
    // libsndfile can read this file as well, so it must be refused for its container and not for
    // being unreadable.
    info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE *sf = sf_open(QFile::encodeName(aiffPath).constData(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    const short tone[4] = {1, 2, 3, 4};
    sf_write_short(sf, tone, 4);
    sf_close(sf);
    const QByteArray aiff = test::readFile(aiffPath);
    // An empty result would silently turn the AIFF case into a second copy of the empty one.
    ASSERT_FALSE(aiff.isEmpty());
    // The format fields fill bytes 20 to 35, so a cut at 30 leaves 10 of their 16 bytes.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("hello, this is text and no sound"),
        pcmWaveHeader(1, 16, 8000, 0).left(30), // cut inside the format chunk
        pcmWaveHeader(0, 16, 8000, 0),          // no channels
        aiff,
    };
    for (const QByteArray &b : cases) {
        // The input is traced as hex because some cases hold bytes that cannot be printed.
        SCOPED_TRACE(b.toHex().toStdString());
        EXPECT_THROW(decodeWave(b), EMCIDeviceError);
    }
}

TEST(DecodeWave, AMissingFileRaisesNamingIt)
{
    try {
        loadWave(QStringLiteral("/nonexistent/x.wav"));
        FAIL() << "no exception";
    } catch (const EMCIDeviceError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("/nonexistent/x.wav"))) << e.what();
    }
}

// --- conversion ---

int zeroCrossings(const std::vector<float> &s, int channels, int channel)
{
    int n = 0;
    // Samples are interleaved, so each is compared with the one a whole frame earlier. For channel
    // 1 of 2 the loop starts at index 3 and looks back to index 1. Zero counts as positive, so
    // touching it from above is no crossing.
    for (size_t i = size_t(channels + channel); i < s.size(); i += size_t(channels))
        n += (s[i - size_t(channels)] < 0) != (s[i] < 0);
    return n;
}

// Going down to mono averages each frame: (0.5 - 0.5) / 2 = 0 and (1 + 0) / 2 = 0.5. Mono going up
// is repeated in both channels, but three channels going to four keep their places and the new one
// is silent. Equal rates leave the values exact.
TEST(ConvertAudio, ChannelsAreAveragedDownAndCopiedUp)
{
    const std::vector<float> stereo = {0.5f, -0.5f, 1.0f, 0.0f};
    EXPECT_EQ(convertAudio(stereo, 2, 8000, 1, 8000), (std::vector<float>{0.0f, 0.5f}));
    const std::vector<float> mono = {0.25f, -1.0f};
    EXPECT_EQ(convertAudio(mono, 1, 8000, 2, 8000),
              (std::vector<float>{0.25f, 0.25f, -1.0f, -1.0f}));
    const std::vector<float> three = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(convertAudio(three, 3, 8000, 4, 8000), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f}));
}

TEST(ConvertAudio, ResamplingKeepsLengthAndPitch)
{
    // One second of 440 Hz left and 880 Hz right at 44.1 kHz, to 8 kHz.
    const int inRate = 44100, outRate = 8000;
    std::vector<float> in(size_t(inRate) * 2);
    for (int i = 0; i < inRate; ++i) {
        in[size_t(2 * i)] = 0.5f * float(std::sin(2 * M_PI * 440 * i / inRate));
        in[size_t(2 * i + 1)] = 0.5f * float(std::sin(2 * M_PI * 880 * i / inRate));
    }
    const std::vector<float> out = convertAudio(in, 2, inRate, 2, outRate);
    // The output is interleaved stereo, so half its size is the number of frames: one second at
    // the new rate, give or take the converter's edges.
    EXPECT_NEAR(double(out.size()) / 2, outRate, 2);
    // A sine changes sign twice per cycle, so one second of 440 Hz has about 880 crossings and 880
    // Hz about 1760. Mixed-up channels would swap these counts.
    EXPECT_NEAR(zeroCrossings(out, 2, 0), 880, 4);
    EXPECT_NEAR(zeroCrossings(out, 2, 1), 1760, 4);
}

// The two ends of the ratio: 1 Hz to 48000 Hz asks for 48000 times as many samples, and a target
// rate of 0 asks for none.
TEST(ConvertAudio, RatiosBeyondTheConverterRaise)
{
    const std::vector<float> in(100, 0.1f);
    EXPECT_THROW(convertAudio(in, 1, 1, 1, 48000), EMCIDeviceError);
    EXPECT_THROW(convertAudio(in, 1, 48000, 1, 0), EMCIDeviceError);
}

} // namespace
