/*
 * Stands in for a sound card by writing ALSA configurations into a temporary folder and pointing
 * the process at them. setUp runs first, since the speech it synthesizes and converts is what the
 * file device plays back as captured input. Switching devices rewrites one configuration file and
 * drops ALSA's cached copy, so the change is process-wide and counts for PCMs opened afterwards.
 * The free functions produce and compare the samples that tests send through the device.
 */
#include "alsatestenv.h"

#include <QFile>
#include <QProcess>
#include <alsa/asoundlib.h>
#include <cmath>
#include <sndfile.h>

namespace orlavo::test
{

namespace
{
// Writes *error on failure alone. A program that cannot be started also ends up here, because
// waitForFinished then returns false.
bool run(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") +
                 QString::fromLocal8Bit(p.readAllStandardError()) + p.errorString();
        return false;
    }
    return true;
}
} // namespace

QString AlsaTestEnv::setUp()
{
    if (!m_dir.isValid())
        return QStringLiteral("no temporary folder");
    QString error;
    const QString spoken = path(QStringLiteral("spoken.wav"));
    if (!run(QStringLiteral("espeak-ng"),
             {QStringLiteral("-w"), spoken,
              QStringLiteral("please leave your message after the tone, thank you")},
             &error))
        return error;
    // Raw output has no header, so the file plugin can hand the bytes on as samples from the first
    // one.
    if (!run(QStringLiteral("sox"),
             {spoken, QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
              QStringLiteral("8000"), QStringLiteral("-c"), QStringLiteral("1"),
              QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
              QStringLiteral("signed-integer"), speechRaw()},
             &error))
        return error;
    useFileDevice();
    return {};
}

void AlsaTestEnv::useFileDevice()
{
    // The "!" replaces the system's "default" instead of merging with it. Both paths go into one
    // arg() call, so a "%2" inside the first path is not substituted again.
    install(QStringLiteral("pcm.!default {\n"
                           "  type file\n"
                           "  slave.pcm \"null\"\n"
                           "  file \"%1\"\n"
                           "  infile \"%2\"\n"
                           "  format \"raw\"\n"
                           "}\n")
                .arg(outRaw(), speechRaw()));
}

void AlsaTestEnv::useMissingDevice()
{
    install(QStringLiteral("pcm.!default { type hw card 7 }\n"));
}

void AlsaTestEnv::install(const QString &config)
{
    const QString conf = path(QStringLiteral("asound.conf"));
    QFile f(conf);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // ALSA_CONFIG_PATH takes the place of the normal top-level file, so the system's is
        // included, and first, to let the text after it override "default".
        f.write("</usr/share/alsa/alsa.conf>\n");
        f.write(config.toLocal8Bit());
    }
    // Closing flushes the text to disk before ALSA is told to read it again.
    f.close();
    qputenv("ALSA_CONFIG_PATH", conf.toLocal8Bit());
    // ALSA keeps its parsed configuration; make it read the new one.
    snd_config_update_free_global();
}

// Samples are taken in host byte order. An odd last byte is dropped, so 5 bytes give 2 samples; a
// file that cannot be opened gives none.
std::vector<qint16> readS16(const QString &path, qint64 offset)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return {};
    const QByteArray b = f.readAll();
    std::vector<qint16> out(size_t(b.size() / 2));
    if (!out.empty())
        std::memcpy(out.data(), b.constData(), out.size() * 2);
    return out;
}

double correlation(const std::vector<qint16> &a, const std::vector<qint16> &b, size_t n)
{
    if (a.size() < n || b.size() < n || n == 0)
        return 0.0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(n);
    mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = a[i] - ma, y = b[i] - mb;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    // A constant signal has no variance and would give 0/0, so it counts as uncorrelated. Scaling
    // one input by a positive factor leaves the result unchanged.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// Channel c carries 440 * (c + 1) Hz at half scale, so stereo has 440 Hz left and 880 Hz right and
// swapped channels show up.
bool writeSineWave(const QString &path, int channels, int rate, int frames, bool asFloat)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | (asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    SNDFILE *sf = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!sf)
        return false;
    std::vector<float> data(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data[size_t(i * channels + c)] =
                0.5f * float(std::sin(2.0 * M_PI * 440.0 * (c + 1) * i / rate));
    const bool ok = sf_writef_float(sf, data.data(), frames) == frames;
    // sf_close stands first so that the handle is released even after a short write.
    return sf_close(sf) == 0 && ok;
}

} // namespace orlavo::test
