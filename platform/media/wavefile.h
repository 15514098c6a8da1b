#pragma once
// Wave files: the canonical 44-byte PCM header, and decoding of any WAV
// (PCM of every width, float, A-law, µ-law, ADPCM...) to float samples.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <vector>

namespace orlavo
{

// RIFF size 36 + dataBytes (+1 pad byte for an odd data chunk), one "fmt "
// chunk of 16 bytes, then the "data" chunk header. Bytes per sample is
// bits / 8 dropping the remainder; the rate fields wrap in 32 bits and the
// block align in 16 bits.
QByteArray pcmWaveHeader(quint16 channels, quint16 bitsPerSample, quint32 sampleRate,
                         quint32 dataBytes);

struct WaveAudio {
    int channels = 0;
    int sampleRate = 0;
    int subtype = 0;            // libsndfile's SF_FORMAT_SUBMASK part (SF_FORMAT_PCM_16, ...)
    std::vector<float> samples; // interleaved, full scale ±1.0
    qint64 frames() const { return channels > 0 ? qint64(samples.size()) / channels : 0; }
};

// Decodes a whole WAV held in memory; anything else, or a damaged file,
// raises EMCIDeviceError naming what is wrong.
WaveAudio decodeWave(QByteArrayView bytes, const QString &name = QString());
// Reads and decodes the named file.
WaveAudio loadWave(const QString &path);

} // namespace orlavo
