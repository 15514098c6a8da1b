/*
 * Builds the header for PCM wave files and decodes wave data into interleaved floats through
 * libsndfile. loadWave() reads the whole file into memory and hands it to decodeWave(), which lets
 * the library read those bytes through a set of callbacks sharing one MemoryFile as their cursor.
 * Failures on the way raise EMCIDeviceError, so a returned WaveAudio comes from a read that ended
 * without an error.
 */
#include "wavefile.h"

#include "runtime/exceptions.h"

#include <QFile>
#include <QtEndian>
#include <cstring>
#include <sndfile.h>

namespace orlavo
{

namespace
{

void put16(QByteArray &b, quint16 v)
{
    char le[2];
    qToLittleEndian(v, le);
    b.append(le, 2);
}

void put32(QByteArray &b, quint32 v)
{
    char le[4];
    qToLittleEndian(v, le);
    b.append(le, 4);
}

// A read cursor over bytes it does not own. The callbacks keep pos between 0 and size.
struct MemoryFile {
    const char *data;
    sf_count_t size;
    sf_count_t pos = 0;
};

sf_count_t memLength(void *user)
{
    return static_cast<MemoryFile *>(user)->size;
}

// Refuses a target outside the data with -1 and leaves pos where it was. With size 100, SEEK_END
// and -10 lead to 90; 100 itself is allowed, 101 is not.
sf_count_t memSeek(sf_count_t offset, int whence, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    sf_count_t base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = m->pos;
        break;
    case SEEK_END:
        base = m->size;
        break;
    default:
        return -1;
    }
    const sf_count_t to = base + offset;
    if (to < 0 || to > m->size)
        return -1;
    m->pos = to;
    return m->pos;
}

sf_count_t memRead(void *dst, sf_count_t count, void *user)
{
    auto *m = static_cast<MemoryFile *>(user);
    // Cuts the request to what is left: at position 90 of 100, asking for 20 yields 10, and at the
    // end 0, which tells the library the data is over.
    const sf_count_t n = qBound<sf_count_t>(0, count, m->size - m->pos);
    if (n > 0)
        std::memcpy(dst, m->data + m->pos, size_t(n));
    m->pos += n;
    return n;
}

// Fills the write slot of the callback table; the data is opened for reading only.
sf_count_t memWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t memTell(void *user)
{
    return static_cast<MemoryFile *>(user)->pos;
}

// libsndfile also opens other containers such as AIFF or FLAC, so the type has to be checked after
// a successful open.
bool isWaveContainer(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
        return true;
    default:
        return false;
    }
}

} // namespace

QByteArray pcmWaveHeader(quint16 channels, quint16 bitsPerSample, quint32 sampleRate,
                         quint32 dataBytes)
{
    const quint16 bytesPerSample = bitsPerSample / 8;
    // For 16-bit stereo at 44100 Hz this is 2 * 44100 * 2 = 176400, with a block align of 4.
    const quint32 avgBytes = quint32(channels) * sampleRate * quint32(bytesPerSample);
    const quint16 blockAlign = quint16(bytesPerSample * channels);
    QByteArray h;
    h.reserve(44);
    h.append("RIFF", 4);
    // The 36 covers what follows this field ahead of the samples: 4 for "WAVE", 24 for the format
    // chunk and 8 for the data chunk's header.
    put32(h, 36u + dataBytes + (dataBytes & 1u));
    h.append("WAVE", 4);
    h.append("fmt ", 4);
    put32(h, 16);
    // Format tag 1 means uncompressed PCM.
    put16(h, 1);
    put16(h, channels);
    put32(h, sampleRate);
    put32(h, avgBytes);
    put16(h, blockAlign);
    put16(h, bitsPerSample);
    h.append("data", 4);
    put32(h, dataBytes);
    return h;
}

WaveAudio decodeWave(QByteArrayView bytes, const QString &name)
{
    const QString what = name.isEmpty() ? QStringLiteral("wave data") : name;
    // The library keeps a pointer to this object, so it must outlive the handle; closer is
    // declared later and is therefore destroyed first.
    MemoryFile mem{bytes.data(), sf_count_t(bytes.size())};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SNDFILE *sf = sf_open_virtual(&io, SFM_READ, &info, &mem);
    // There is no handle to ask after a failed open, so the null argument fetches the library's
    // general error.
    if (!sf)
        throw EMCIDeviceError(QStringLiteral("Cannot read %1: %2")
                                  .arg(what, QString::fromLocal8Bit(sf_strerror(nullptr))));
    struct Closer {
        SNDFILE *f;
        ~Closer() { sf_close(f); }
    } closer{sf};

    if (!isWaveContainer(info.format))
        throw EMCIDeviceError(QStringLiteral("%1 is not a wave file").arg(what));
    if (info.channels <= 0 || info.samplerate <= 0)
        throw EMCIDeviceError(QStringLiteral("%1 has no usable sample format").arg(what));

    WaveAudio out;
    out.channels = info.channels;
    out.sampleRate = info.samplerate;
    out.subtype = info.format & SF_FORMAT_SUBMASK;
    // The frame count in the header is not trusted: read until the data ends.
    constexpr sf_count_t chunkFrames = 4096;
    std::vector<float> chunk(size_t(chunkFrames) * size_t(info.channels));
    for (;;) {
        // Counts frames, so the samples to copy are got times the channel count; the last chunk is
        // usually shorter.
        const sf_count_t got = sf_readf_float(sf, chunk.data(), chunkFrames);
        if (got <= 0)
            break;
        out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
    }
    // A read error ends the loop just as the end of the data does, and only this check tells them
    // apart.
    if (sf_error(sf) != SF_ERR_NO_ERROR)
        throw EMCIDeviceError(QStringLiteral("Cannot decode %1: %2")
                                  .arg(what, QString::fromLocal8Bit(sf_strerror(sf))));
    return out;
}

WaveAudio loadWave(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw EMCIDeviceError(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    const QByteArray bytes = f.readAll();
    // readAll() can return partial data after an error, so its result alone proves nothing.
    if (f.error() != QFileDevice::NoError)
        throw EMCIDeviceError(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
    return decodeWave(bytes, path);
}

} // namespace orlavo
