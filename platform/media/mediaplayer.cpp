/*
 * Records from and plays to an ALSA device, moving one wave file between disk, memory and
 * hardware. open() fills m_wave, whose rate, channels and sample type then steer both directions:
 * recording asks the device for exactly these, while playback takes what the device offers and
 * converts the samples to it beforehand. One worker thread runs either recordLoop() or playLoop()
 * on the handle in m_pcm. The caller's thread sets m_stopRequested and joins that worker before it
 * releases m_pcm or reads m_captured or m_workerError. save() then writes the captured bytes
 * behind a fresh header.
 */
#include "mediaplayer.h"

#include "media/convert.h"
#include "runtime/exceptions.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <alsa/asoundlib.h>
#include <cmath>
#include <cstring>
#include <sndfile.h>

namespace orlavo
{

namespace
{

// These are targets, since the device picks the nearest it supports. At 44100 Hz they mean a
// buffer of 8820 frames in four periods of 2205.
constexpr unsigned kBufferMicros = 200'000;
constexpr unsigned kPeriodMicros = 50'000;
constexpr int kWaitMillis = 100; // how often the audio thread looks at a stop request

QString alsaText(int err)
{
    return QString::fromLocal8Bit(snd_strerror(err));
}

// Does not return, so callers need no exit path of their own after a failed ALSA call.
[[noreturn]] void deviceError(const QString &what, const QString &device, int err)
{
    throw EMCIDeviceError(
        QStringLiteral("%1 on sound device %2: %3").arg(what, device, alsaText(err)));
}

struct CaptureFormat {
    snd_pcm_format_t format;
    int bits;
};

// Maps the file's sample type to the ALSA layout with the same bytes, so captured data can go into
// the file unconverted. Returns false and leaves out untouched for types such as float or A-law.
bool captureFormatFor(int subtype, CaptureFormat *out)
{
    switch (subtype) {
    case SF_FORMAT_PCM_U8:
        *out = {SND_PCM_FORMAT_U8, 8};
        return true;
    case SF_FORMAT_PCM_16:
        *out = {SND_PCM_FORMAT_S16_LE, 16};
        return true;
    // The packed three-byte layout is needed here. S24_LE would store each sample in four bytes
    // and no longer match a 24-bit wave file.
    case SF_FORMAT_PCM_24:
        *out = {SND_PCM_FORMAT_S24_3LE, 24};
        return true;
    case SF_FORMAT_PCM_32:
        *out = {SND_PCM_FORMAT_S32_LE, 32};
        return true;
    default:
        return false;
    }
}

// Turns float samples into the little-endian bytes the device was configured for. The integer
// cases scale, clamp and then round, because positive full scale lies one step beyond the largest
// integer. The default branch emits U8, so a format added to the preferred list in configure()
// needs its own case here.
QByteArray encodeSamples(const std::vector<float> &in, snd_pcm_format_t format)
{
    QByteArray out;
    switch (format) {
    case SND_PCM_FORMAT_S16_LE: {
        out.resize(qsizetype(in.size() * 2));
        auto *p = reinterpret_cast<uchar *>(out.data());
        for (float x : in) {
            // For example 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 scales to 32768 and
            // is clamped to 32767 instead of wrapping to a negative value.
            const auto v = qint16(std::lrint(std::clamp(double(x) * 32768.0, -32768.0, 32767.0)));
            qToLittleEndian(v, p);
            p += 2;
        }
        break;
    }
    case SND_PCM_FORMAT_S32_LE: {
        out.resize(qsizetype(in.size() * 4));
        auto *p = reinterpret_cast<uchar *>(out.data());
        for (float x : in) {
            // The arithmetic is in double because a float cannot hold 2147483647 exactly, and the
            // upper clamp would round up past the range.
            const auto v = qint32(
                std::llrint(std::clamp(double(x) * 2147483648.0, -2147483648.0, 2147483647.0)));
            qToLittleEndian(v, p);
            p += 4;
        }
        break;
    }
    // Floats are passed on unscaled and unclamped.
    case SND_PCM_FORMAT_FLOAT_LE: {
        out.resize(qsizetype(in.size() * 4));
        auto *p = reinterpret_cast<uchar *>(out.data());
        for (float x : in) {
            qToLittleEndian(x, p);
            p += 4;
        }
        break;
    }
    default: { // U8
        out.resize(qsizetype(in.size()));
        // Unsigned 8-bit audio has its silence at 128: 0.0 gives 128, -1.0 gives 0, and 1.0 is
        // clamped to 127 and gives 255.
        auto *p = reinterpret_cast<uchar *>(out.data());
        for (float x : in)
            *p++ = uchar(std::lrint(std::clamp(double(x) * 128.0, -128.0, 127.0)) + 128);
        break;
    }
    }
    return out;
}

} // namespace

// Owns one open PCM handle together with the values negotiated for it. The loops size their
// transfers from period and frameBytes, so configure() must have succeeded before a worker starts.
struct MediaPlayer::Pcm {
    snd_pcm_t *handle = nullptr;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    unsigned channels = 0;
    unsigned rate = 0;
    snd_pcm_uframes_t period = 0;
    int frameBytes = 0;

    ~Pcm()
    {
        if (handle) {
            // Drop discards whatever is still queued, so releasing the device does not wait for
            // the buffer to play out.
            snd_pcm_drop(handle);
            snd_pcm_close(handle);
        }
    }

    // Negotiates the hardware parameters; exact asks for the format,
    // channels and rate as given, else the device's nearest are taken.
    void configure(const QString &device, snd_pcm_format_t wanted, unsigned wantChannels,
                   unsigned wantRate, bool exact)
    {
        snd_pcm_hw_params_t *hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        int err = snd_pcm_hw_params_any(handle, hw);
        if (err < 0)
            deviceError(QStringLiteral("Cannot read the parameters"), device, err);
        if ((err = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            deviceError(QStringLiteral("Cannot set interleaved access"), device, err);

        // The wanted format counts only in exact mode; otherwise the search below replaces it.
        format = wanted;
        if (!exact) {
            // Resampling is ours (libsamplerate) so the device's own rate is used.
            snd_pcm_hw_params_set_rate_resample(handle, hw, 0);
            // Tried in this order and the first supported one wins. encodeSamples() can produce
            // every entry.
            const snd_pcm_format_t preferred[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE,
                                                  SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_U8};
            format = SND_PCM_FORMAT_UNKNOWN;
            for (auto f : preferred) {
                if (snd_pcm_hw_params_test_format(handle, hw, f) == 0) {
                    format = f;
                    break;
                }
            }
            if (format == SND_PCM_FORMAT_UNKNOWN)
                deviceError(QStringLiteral("No usable sample format"), device, -EINVAL);
        }
        if ((err = snd_pcm_hw_params_set_format(handle, hw, format)) < 0)
            deviceError(QStringLiteral("Cannot set sample format %1")
                            .arg(QString::fromLatin1(snd_pcm_format_name(format))),
                        device, err);

        // The "near" calls overwrite these two with what the device granted, and play() reads them
        // back as the target of its conversion. In exact mode they stay as requested or an error
        // is raised.
        channels = wantChannels;
        rate = wantRate;
        if (exact) {
            if ((err = snd_pcm_hw_params_set_channels(handle, hw, channels)) < 0)
                deviceError(QStringLiteral("Cannot set %1 channels").arg(channels), device, err);
            if ((err = snd_pcm_hw_params_set_rate(handle, hw, rate, 0)) < 0)
                deviceError(QStringLiteral("Cannot set %1 Hz").arg(rate), device, err);
        } else {
            if ((err = snd_pcm_hw_params_set_channels_near(handle, hw, &channels)) < 0)
                deviceError(QStringLiteral("Cannot set %1 channels").arg(wantChannels), device,
                            err);
            if ((err = snd_pcm_hw_params_set_rate_near(handle, hw, &rate, nullptr)) < 0)
                deviceError(QStringLiteral("Cannot set %1 Hz").arg(wantRate), device, err);
        }
        // Timing is requested after format, channels and rate, because each setting narrows the
        // choices left for the next. The results of these two calls are not checked: the timing is
        // only a wish, and the period in force is read back below.
        unsigned buffer = kBufferMicros;
        unsigned periodTime = kPeriodMicros;
        snd_pcm_hw_params_set_buffer_time_near(handle, hw, &buffer, nullptr);
        snd_pcm_hw_params_set_period_time_near(handle, hw, &periodTime, nullptr);
        if ((err = snd_pcm_hw_params(handle, hw)) < 0)
            deviceError(QStringLiteral("Cannot apply the parameters"), device, err);
        snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
        // A period of zero would make every transfer ask for no frames.
        if (period == 0)
            period = 256;
        // Bytes for one sample of every channel: packed 24-bit stereo gives 24 / 8 * 2 = 6.
        frameBytes = int(snd_pcm_format_physical_width(format) / 8 * int(channels));
    }
};

MediaPlayer::MediaPlayer(QString alsaDevice) : m_alsaDevice(std::move(alsaDevice)) {}

// Exceptions must not leave a destructor, hence the catch-all. The final close() also joins the
// worker, since destroying a std::thread that is still joinable terminates the program.
MediaPlayer::~MediaPlayer()
{
    if (m_mode == Mode::Recording) {
        try {
            stop();
            save();
        } catch (...) {
            // Nothing can be told from a destructor; the file keeps its header.
        }
    }
    close();
}

void MediaPlayer::requireOpen(const char *operation) const
{
    if (m_mode == Mode::Closed)
        throw EMCIDeviceError(
            QStringLiteral("Cannot %1: no device is open").arg(QLatin1String(operation)));
}

// Ends the worker if there is one and waits for it. A thread that finished by itself is still
// joinable, so this must also run before a new thread is assigned to m_worker. After the join the
// caller may read what the worker wrote without a lock.
void MediaPlayer::joinWorker()
{
    if (m_worker.joinable()) {
        // Must be set before the join, which would otherwise last until the loop ended by itself.
        // It stays set until the next start clears it.
        m_stopRequested = true;
        m_worker.join();
    }
    m_active = false;
}

// Closes first, so a file that fails to load leaves the player Closed rather than holding the
// previous one.
void MediaPlayer::open()
{
    close();
    const QString name = fileName();
    // With automatic selection the extension decides, in any letter case: "take.WAV" passes and
    // "take.mp3" is refused before it is read.
    if (deviceType() == DeviceType::AutoSelect &&
        QFileInfo(name).suffix().compare(QLatin1String("wav"), Qt::CaseInsensitive) != 0)
        throw EMCIDeviceError(QStringLiteral("No media device for the file %1").arg(name));
    m_wave = loadWave(name);
    m_mode = Mode::Stopped;
}

void MediaPlayer::startRecording()
{
    requireOpen("record");
    joinWorker();
    // Gives up the previous handle first, as a device that allows one user would otherwise be
    // busy.
    m_pcm.reset();
    CaptureFormat cf{};
    if (!captureFormatFor(m_wave.subtype, &cf))
        throw EMCIDeviceError(
            QStringLiteral("Cannot record into %1: not a PCM wave file").arg(fileName()));

    // Kept in a local until every step has succeeded, so an exception on the way closes the device
    // through Pcm's destructor.
    auto pcm = std::make_unique<Pcm>();
    const QByteArray dev = m_alsaDevice.toLocal8Bit();
    // Non-blocking mode keeps reads from hanging; the loop waits in snd_pcm_wait() with a timeout
    // instead and so notices a stop request.
    int err = snd_pcm_open(&pcm->handle, dev.constData(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        // Keeps the destructor from closing a handle that was not opened.
        pcm->handle = nullptr;
        deviceError(QStringLiteral("Cannot open for recording"), m_alsaDevice, err);
    }
    pcm->configure(m_alsaDevice, cf.format, unsigned(m_wave.channels), unsigned(m_wave.sampleRate),
                   true);
    if ((err = snd_pcm_prepare(pcm->handle)) < 0 || (err = snd_pcm_start(pcm->handle)) < 0)
        deviceError(QStringLiteral("Cannot start recording"), m_alsaDevice, err);

    m_pcm = std::move(pcm);
    m_recordBits = cf.bits;
    m_captured.clear();
    m_recorded = false;
    m_workerError.clear();
    m_stopRequested = false;
    m_active = true;
    m_mode = Mode::Recording;
    // Started last, because the loop reads m_pcm and the flags at once.
    m_worker = std::thread([this] { recordLoop(); });
}

// Runs on the worker thread and appends raw device bytes to m_captured until a stop is requested
// or recovery fails. A failure is left in m_workerError for stop() to raise on the caller's
// thread.
void MediaPlayer::recordLoop()
{
    snd_pcm_t *h = m_pcm->handle;
    const snd_pcm_uframes_t period = m_pcm->period;
    const int frameBytes = m_pcm->frameBytes;
    std::vector<char> buf(size_t(period) * size_t(frameBytes));
    while (!m_stopRequested) {
        const int ready = snd_pcm_wait(h, kWaitMillis);
        if (ready == 0)
            continue;
        // A failed wait is passed on as if the read had failed, so both share the recovery below.
        snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(h, buf.data(), period);
        if (n == -EAGAIN)
            continue;
        if (n < 0) {
            // An overrun loses samples but the recording goes on.
            const int err = snd_pcm_recover(h, int(n), 1);
            // Recovery only leaves the stream prepared, and capture has to be started again
            // explicitly before data arrives.
            if (err < 0 || snd_pcm_start(h) < 0) {
                m_workerError = QStringLiteral("Recording failed on sound device %1: %2")
                                    .arg(m_alsaDevice, alsaText(err < 0 ? err : int(n)));
                break;
            }
            continue;
        }
        // ALSA counts frames, not bytes: 1000 frames of 16-bit stereo append 4000 bytes.
        m_captured.append(buf.data(), qsizetype(n) * frameBytes);
    }
    m_active = false;
}

void MediaPlayer::play()
{
    requireOpen("play");
    joinWorker();
    m_pcm.reset();

    auto pcm = std::make_unique<Pcm>();
    const QByteArray dev = m_alsaDevice.toLocal8Bit();
    int err =
        snd_pcm_open(&pcm->handle, dev.constData(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm->handle = nullptr;
        deviceError(QStringLiteral("Cannot open for playback"), m_alsaDevice, err);
    }
    pcm->configure(m_alsaDevice, SND_PCM_FORMAT_S16_LE, unsigned(m_wave.channels),
                   unsigned(m_wave.sampleRate), false);
    if ((err = snd_pcm_prepare(pcm->handle)) < 0)
        deviceError(QStringLiteral("Cannot prepare playback"), m_alsaDevice, err);
    // The whole file is converted on the caller's thread, after configure() has settled the target
    // channels and rate, so the worker only has to copy bytes.
    const std::vector<float> converted = convertAudio(
        m_wave.samples, m_wave.channels, m_wave.sampleRate, int(pcm->channels), int(pcm->rate));
    QByteArray data = encodeSamples(converted, pcm->format);

    m_pcm = std::move(pcm);
    m_workerError.clear();
    m_stopRequested = false;
    m_active = true;
    m_mode = Mode::Playing;
    const int frameBytes = m_pcm->frameBytes;
    // The bytes are moved into the thread's closure, which makes the worker their only owner.
    m_worker = std::thread([this, data = std::move(data), frameBytes]() mutable {
        playLoop(std::move(data), frameBytes);
    });
}

// Feeds the device at most one period at a time. pos counts the frames accepted so far and moves
// only after a successful write.
void MediaPlayer::playLoop(QByteArray data, int frameBytes)
{
    snd_pcm_t *h = m_pcm->handle;
    const snd_pcm_uframes_t period = m_pcm->period;
    const snd_pcm_uframes_t frames = snd_pcm_uframes_t(data.size() / frameBytes);
    snd_pcm_uframes_t pos = 0;
    while (!m_stopRequested && pos < frames) {
        const int ready = snd_pcm_wait(h, kWaitMillis);
        if (ready == 0)
            continue;
        // The last write is shortened to what is left: with 10000 frames and a period of 2205,
        // four full writes leave 1180.
        snd_pcm_sframes_t n =
            ready < 0 ? ready
                      : snd_pcm_writei(h, data.constData() + pos * snd_pcm_uframes_t(frameBytes),
                                       std::min(period, frames - pos));
        if (n == -EAGAIN)
            continue;
        if (n < 0) {
            const int err = snd_pcm_recover(h, int(n), 1);
            if (err < 0) {
                m_workerError = QStringLiteral("Playback failed on sound device %1: %2")
                                    .arg(m_alsaDevice, alsaText(err));
                break;
            }
            // pos is unchanged here, so the same frames are offered again after the recovery.
            continue;
        }
        // The device may take fewer frames than offered; the rest goes out in the next round.
        pos += snd_pcm_uframes_t(n);
    }
    // Skipped after a stop request, so that stop() cuts the sound instead of waiting for the
    // queue.
    if (!m_stopRequested && m_workerError.isEmpty()) {
        // Let the device play out what it holds; bounded by its buffer.
        snd_pcm_nonblock(h, 0);
        // Drain waits only in blocking mode, hence the switch just before it.
        snd_pcm_drain(h);
    }
    m_active = false;
}

// Settles the state completely before it raises a worker's error, so the player is Stopped and the
// device released even when this throws. Samples captured before the failure still count as a
// recording and can be saved.
void MediaPlayer::stop()
{
    requireOpen("stop");
    const bool wasRecording = m_mode == Mode::Recording;
    joinWorker();
    m_pcm.reset();
    if (wasRecording)
        m_recorded = true;
    m_mode = Mode::Stopped;
    if (!m_workerError.isEmpty()) {
        // Copied and cleared first, so the same failure is not raised again by a later stop().
        const QString text = m_workerError;
        m_workerError.clear();
        throw EMCIDeviceError(text);
    }
}

void MediaPlayer::save()
{
    requireOpen("save");
    if (m_mode == Mode::Recording)
        stop();
    // Nothing recorded since the open: the file keeps what it holds.
    if (!m_recorded)
        return;
    const QString name = fileName();
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw EMCIDeviceError(QStringLiteral("Cannot save %1: %2").arg(name, f.errorString()));
    const QByteArray header = pcmWaveHeader(quint16(m_wave.channels), quint16(m_recordBits),
                                            quint32(m_wave.sampleRate), quint32(m_captured.size()));
    bool ok = f.write(header) == header.size() && f.write(m_captured) == m_captured.size();
    // RIFF chunks are aligned to even sizes. Three data bytes are followed by one zero, which the
    // data size leaves out but the RIFF size includes.
    if (ok && (m_captured.size() & 1))
        ok = f.write("\0", 1) == 1;
    // Pushes buffered bytes out now, so that a full disk shows up as a failed save.
    if (ok)
        ok = f.flush();
    f.close();
    if (!ok || f.error() != QFileDevice::NoError)
        throw EMCIDeviceError(QStringLiteral("Cannot save %1: %2").arg(name, f.errorString()));
}

// Works in any mode and drops an unsaved recording and a pending worker error without raising it.
// The join comes before the reset because the worker uses the handle inside m_pcm.
void MediaPlayer::close()
{
    joinWorker();
    m_pcm.reset();
    m_wave = WaveAudio();
    m_captured.clear();
    m_recorded = false;
    m_workerError.clear();
    m_mode = Mode::Closed;
}

} // namespace orlavo
