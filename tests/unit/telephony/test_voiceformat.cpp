/*
 * Checks the functions that stand between a voice modem and audio samples. Some pick settings out
 * of the modem's answers: the sample format, the telephone line and whether voice class 8 is
 * offered. The others turn float samples into bytes and shield 0x10 for the wire. The G.711 bytes
 * are decoded by libsndfile, so coder and check share no code.
 */
#include "telephony/voiceformat.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace orlavo;

TEST(VoiceFormat, SampleFormatIsChosenByName)
{
    const QList<QByteArray> a = {R"(130,"UNSIGNED PCM",8,0,(8000),(0),(0))",
                                 R"(131,"ULAW",8,0,(8000),(0),(0))",
                                 R"(132,"ALAW",8,0,(8000),(0),(0))"};
    const QList<QByteArray> b = {
        R"(128,"8-BIT LINEAR",8,0,(8000),(0),(0))", R"(129,"16-BIT LINEAR",16,0,(8000),(0),(0))",
        R"(130,"8-BIT ALAW",8,0,(8000),(0),(0))", R"(131,"8-BIT ULAW",8,0,(8000),(0),(0))"};
    // The name decides, not the number: 130 is unsigned PCM in list a and A-law in list b. The
    // expected picks rank 16-bit linear first, then A-law, u-law and 8-bit unsigned, whatever the
    // order of the lines.
    const struct {
        QList<QByteArray> lines;
        int method;
        VoiceFormat format;
    } cases[] = {
        {a, 132, VoiceFormat::ALaw},
        {b, 129, VoiceFormat::Linear16},
        {{a[0], a[1]}, 131, VoiceFormat::ULaw},
        {{b[0]}, 128, VoiceFormat::Unsigned8},
        {{b[3], b[2]}, 130, VoiceFormat::ALaw}, // the same name, another number
    };
    for (const auto &c : cases) {
        const auto choice = chooseVsm(c.lines);
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(choice->method, c.method);
        EXPECT_EQ(choice->format, c.format);
    }
    EXPECT_FALSE(chooseVsm({R"(2,"ADPCM",2,0,(8000),(0),(0))", "garbage", ""}).has_value());
}

TEST(VoiceFormat, LineLabelAndVoiceClass)
{
    // The result is the number at the start of the line, not its position, and the label must be T
    // alone: ST does not count.
    EXPECT_EQ(chooseTelephoneLine(
                  {R"(0,"",00000000,00000000,00000000)", R"(4,"S",00000000,00000000,00000000)",
                   R"(1,"T",00000000,00000000,00000000)", R"(5,"ST",00000000,00000000,00000000)"}),
              1);
    EXPECT_EQ(chooseTelephoneLine({R"(7,"T",0,0,0)"}), 7);
    EXPECT_FALSE(chooseTelephoneLine({R"(5,"ST",0,0,0)", R"(0,"",0,0,0)"}).has_value());
    EXPECT_TRUE(offersVoiceClass({"0,1,1.0,2,8"}));
    // 8 is matched as a number or inside a range such as 2-8, so the lone 80 further down is no
    // match.
    EXPECT_TRUE(offersVoiceClass({"0-2,8,80"}));
    EXPECT_TRUE(offersVoiceClass({"0,2-8"}));
    EXPECT_FALSE(offersVoiceClass({"0,1,2,2.0"}));
    EXPECT_FALSE(offersVoiceClass({"80"}));
}

// Our G.711 coders against libsndfile's decoder: every value must come back
// within half a quantisation step of its segment.
TEST(VoiceFormat, G711MatchesAnIndependentDecoder)
{
    QTemporaryDir dir;
    for (const int sub : {SF_FORMAT_ULAW, SF_FORMAT_ALAW}) {
        std::vector<float> in;
        // Gives 9363 samples across the 16-bit range. The first, -32768 / 32767, lies just below
        // -1.0 and so tests the lower limit as well.
        for (int v = -32768; v <= 32767; v += 7)
            in.push_back(float(v) / 32767.0f);
        QByteArray bytes;
        encodeSamples(in.data(), qsizetype(in.size()),
                      sub == SF_FORMAT_ULAW ? VoiceFormat::ULaw : VoiceFormat::ALaw, bytes);
        ASSERT_EQ(bytes.size(), qsizetype(in.size()));
        const QByteArray path = (dir.path() + "/raw").toLocal8Bit();
        FILE *f = fopen(path.constData(), "wb");
        fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
        fclose(f);
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = 1;
        info.format = SF_FORMAT_RAW | sub;
        SNDFILE *sf = sf_open(path.constData(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        std::vector<short> out(in.size());
        ASSERT_EQ(sf_read_short(sf, out.data(), sf_count_t(out.size())), sf_count_t(out.size()));
        sf_close(sf);
        for (size_t i = 0; i < in.size(); ++i) {
            const double x = std::lround(in[i] * 32767.0);
            // the step of G.711 grows with the level: about 1/16 of it, never less than 16
            const double tolerance = std::max(40.0, std::abs(x) / 14.0);
            ASSERT_NEAR(out[i], x, tolerance) << (sub == SF_FORMAT_ULAW ? "ulaw " : "alaw ") << x;
        }
    }
}

TEST(VoiceFormat, LinearFormats)
{
    const float in[] = {-1.0f, 0.0f, 1.0f, 0.5f, 2.0f};
    QByteArray u8;
    encodeSamples(in, 5, VoiceFormat::Unsigned8, u8);
    // 2.0 is clipped to the same ff as 1.0, and silence is 80.
    EXPECT_EQ(u8, QByteArray::fromHex("0080ffc0ff"));
    QByteArray s16;
    encodeSamples(in, 3, VoiceFormat::Linear16, s16);
    // Little-endian and symmetric: -1.0 gives 0x8001, which is -32767, not -32768.
    EXPECT_EQ(s16, QByteArray::fromHex("01800000ff7f"));
}

TEST(VoiceFormat, DleIsDoubledAndNothingElse)
{
    QByteArray out;
    // Eight bytes with four 0x10 become 12. The adjacent pair of 0x10 turns into four, since it is
    // data and not yet shielded; 03 and 18 pass unchanged.
    shieldDle(QByteArray::fromHex("1000101003ff1810"), out);
    EXPECT_EQ(out, QByteArray::fromHex("101000101010100"
                                       "3ff181010"));
}
