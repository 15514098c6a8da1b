/*
 * Turns a modem's textual answers into choices, and float samples into the bytes such a choice
 * calls for. chooseVsm and chooseTelephoneLine parse each line through numberAndLabel; chooseVsm
 * then maps the label to a format and keeps the best ranked one. shieldDle works on encoded bytes,
 * so it has to follow encodeSamples. No state is kept here, and both byte writers append to the
 * caller's buffer.
 */
#include "telephony/voiceformat.h"

#include <algorithm>
#include <cmath>

namespace orlavo
{

namespace
{
// Splits `130,"UNSIGNED PCM",8,...` into its number and quoted name.
bool numberAndLabel(const QByteArray &line, int *number, QByteArray *label)
{
    const qsizetype comma = line.indexOf(',');
    if (comma <= 0)
        return false;
    bool ok = false;
    *number = line.left(comma).trimmed().toInt(&ok);
    if (!ok)
        return false;
    const qsizetype open = line.indexOf('"', comma);
    const qsizetype close = open < 0 ? -1 : line.indexOf('"', open + 1);
    if (close < 0)
        return false;
    *label = line.mid(open + 1, close - open - 1).trimmed().toUpper();
    return true;
}

std::optional<VoiceFormat> formatByName(const QByteArray &name)
{
    // Separators go first, so `16-BIT LINEAR` and `16BIT_LINEAR` both become 16BITLINEAR;
    // numberAndLabel has already upper-cased the name.
    QByteArray n = name;
    n.replace('-', "").replace(' ', "").replace('_', "");
    if (n.contains("ALAW"))
        return VoiceFormat::ALaw;
    if (n.contains("ULAW") || n.contains("MULAW"))
        return VoiceFormat::ULaw;
    if (n.contains("16BIT") && (n.contains("LINEAR") || n.contains("PCM")) &&
        !n.contains("UNSIGNED"))
        return VoiceFormat::Linear16;
    if ((n.contains("8BIT") && n.contains("LINEAR")) || n == "UNSIGNEDPCM" ||
        n == "8BITUNSIGNEDPCM")
        return VoiceFormat::Unsigned8;
    return std::nullopt;
}

// Lower wins in chooseVsm: 16-bit samples first, the two companded forms next, plain 8-bit last.
int rank(VoiceFormat f)
{
    switch (f) {
    case VoiceFormat::Linear16:
        return 0;
    case VoiceFormat::ALaw:
        return 1;
    case VoiceFormat::ULaw:
        return 2;
    case VoiceFormat::Unsigned8:
        return 3;
    }
    return 4;
}
} // namespace

std::optional<VsmChoice> chooseVsm(const QList<QByteArray> &lines)
{
    std::optional<VsmChoice> best;
    for (const QByteArray &line : lines) {
        int number = 0;
        QByteArray label;
        if (!numberAndLabel(line, &number, &label))
            continue;
        const auto f = formatByName(label);
        // The strict comparison keeps the earlier line on a tie; a label with no known format is
        // skipped without ending the search.
        if (f && (!best || rank(*f) < rank(best->format)))
            best = VsmChoice{number, *f};
    }
    return best;
}

std::optional<int> chooseTelephoneLine(const QList<QByteArray> &lines)
{
    for (const QByteArray &line : lines) {
        int number = 0;
        QByteArray label;
        if (numberAndLabel(line, &number, &label) && label == "T")
            return number;
    }
    return std::nullopt;
}

bool offersVoiceClass(const QList<QByteArray> &lines)
{
    for (const QByteArray &line : lines) {
        for (QByteArray item : line.split(',')) {
            item = item.trimmed();
            // "8" alone, or a range such as "2-8"
            const qsizetype dash = item.indexOf('-');
            if (dash > 0) {
                bool a = false, b = false;
                const double lo = item.left(dash).toDouble(&a);
                const double hi = item.mid(dash + 1).toDouble(&b);
                if (a && b && lo <= 8 && hi >= 8)
                    return true;
            } else if (item == "8") {
                return true;
            }
        }
    }
    return false;
}

int bytesPerSample(VoiceFormat format)
{
    return format == VoiceFormat::Linear16 ? 2 : 1;
}

// Packs sign, 3-bit exponent and 4-bit mantissa, then inverts them all. Sample 0 becomes 132 with
// the bias, giving exponent 0 and mantissa 0, and goes out as 0xff.
quint8 linearToULaw(qint16 sample)
{
    constexpr int kBias = 0x84;
    constexpr int kClip = 32635;
    int pcm = sample;
    const int sign = pcm < 0 ? 0x80 : 0;
    if (sign)
        pcm = -pcm;
    // Clipping leaves room for the bias: 32635 + 132 = 32767, still within 15 bits. The magnitude
    // is held in an int, so -32768 can be negated.
    pcm = std::min(pcm, kClip) + kBias;
    int exponent = 7;
    for (int mask = 0x4000; !(pcm & mask) && exponent > 0; mask >>= 1)
        --exponent;
    const int mantissa = (pcm >> (exponent + 3)) & 0x0f;
    return static_cast<quint8>(~(sign | (exponent << 4) | mantissa));
}

quint8 linearToALaw(qint16 sample)
{
    int pcm = sample >> 3; // 13 significant bits
    int mask;
    if (pcm >= 0) {
        mask = 0xd5;
    } else {
        mask = 0x55;
        // Negative values fold by one's complement: -1 maps to 0 and -4096 to 4095, which still
        // fits segment 7.
        pcm = -pcm - 1;
    }
    int seg = 0;
    for (int end = 0x1f; seg < 8 && pcm > end; end = (end << 1) | 1)
        ++seg;
    if (seg >= 8)
        return static_cast<quint8>(0x7f ^ mask);
    int aval = seg << 4;
    // The first two segments share one step size, hence the same shift. Sample 1000 gives pcm 125,
    // seg 2, low bits 15, aval 0x2f and the byte 0xfa.
    aval |= seg < 2 ? (pcm >> 1) & 0x0f : (pcm >> seg) & 0x0f;
    return static_cast<quint8>(aval ^ mask);
}

void encodeSamples(const float *samples, qsizetype count, VoiceFormat format, QByteArray &out)
{
    for (qsizetype i = 0; i < count; ++i) {
        // Clamping first keeps an overshoot from wrapping in qint16; 1.0 gives 32767 and -1.0
        // gives -32767.
        const float s = std::clamp(samples[i], -1.0f, 1.0f);
        const auto pcm = static_cast<qint16>(std::lround(s * 32767.0f));
        switch (format) {
        case VoiceFormat::Unsigned8:
            // Moves the high byte from signed to offset form: silence is 128, -32767 gives 0 and
            // 32767 gives 255.
            out.append(static_cast<char>(std::clamp((pcm >> 8) + 128, 0, 255)));
            break;
        case VoiceFormat::Linear16:
            out.append(static_cast<char>(pcm & 0xff));
            out.append(static_cast<char>((pcm >> 8) & 0xff));
            break;
        case VoiceFormat::ULaw:
            out.append(static_cast<char>(linearToULaw(pcm)));
            break;
        case VoiceFormat::ALaw:
            out.append(static_cast<char>(linearToALaw(pcm)));
            break;
        }
    }
}

void shieldDle(const QByteArray &data, QByteArray &out)
{
    for (const char c : data) {
        out.append(c);
        if (c == 0x10)
            out.append(c);
    }
}

} // namespace orlavo
