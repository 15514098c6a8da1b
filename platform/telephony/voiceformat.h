#pragma once
// The sample formats a voice modem takes (+VSM), chosen by name from the
// modem's own list because the numbers differ between chipsets.
#include <QByteArray>
#include <QList>
#include <optional>

namespace orlavo
{

enum class VoiceFormat { Unsigned8, Linear16, ULaw, ALaw };

struct VsmChoice {
    int method = 0; // the number this modem gives the format
    VoiceFormat format = VoiceFormat::Unsigned8;
};

// Picks from the lines of an AT+VSM=? answer; best quality first.
std::optional<VsmChoice> chooseVsm(const QList<QByteArray> &lines);
// Picks the AT+VLS label whose primitives are the telephone line alone ("T").
std::optional<int> chooseTelephoneLine(const QList<QByteArray> &lines);
// True when an AT+FCLASS=? answer offers class 8.
bool offersVoiceClass(const QList<QByteArray> &lines);

int bytesPerSample(VoiceFormat format);
// Samples in [-1, 1] to the modem's bytes.
void encodeSamples(const float *samples, qsizetype count, VoiceFormat format, QByteArray &out);
quint8 linearToULaw(qint16 pcm);
quint8 linearToALaw(qint16 pcm);
// Doubles every DLE so audio bytes are never read as a command.
void shieldDle(const QByteArray &data, QByteArray &out);

} // namespace orlavo
