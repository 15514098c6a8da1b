#pragma once
// A sound card for tests: ALSA_CONFIG_PATH names a configuration whose
// "default" PCM is the file plugin over a null device. Capture reads a
// recording of speech (16-bit mono 8 kHz, made with espeak-ng and sox);
// everything that passes through the device, either way, lands in out.raw.
#include <QString>
#include <QTemporaryDir>
#include <vector>

namespace orlavo::test
{

class AlsaTestEnv
{
public:
    // Makes the speech, writes the configuration and installs it.
    // Returns an empty string or what went wrong.
    QString setUp();
    // Installs a configuration whose "default" is a card that does not exist.
    void useMissingDevice();
    // Back to the file device.
    void useFileDevice();

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString speechRaw() const { return path(QStringLiteral("speech.raw")); }
    QString outRaw() const { return path(QStringLiteral("out.raw")); }

private:
    void install(const QString &config);
    QTemporaryDir m_dir;
};

std::vector<qint16> readS16(const QString &path, qint64 offset = 0);
// Pearson correlation of the first n samples of a and b.
double correlation(const std::vector<qint16> &a, const std::vector<qint16> &b, size_t n);
// Writes a 16-bit PCM or float WAV of a sine per channel through libsndfile.
bool writeSineWave(const QString &path, int channels, int rate, int frames, bool asFloat);

} // namespace orlavo::test
