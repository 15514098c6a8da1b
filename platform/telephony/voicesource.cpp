/*
 * Opens a WAVE file, averages its channels to mono and converts the rate, one chunk at a time. The
 * constructor makes the checks and converts the first piece; after that read drains m_out and
 * calls refill when it runs dry. refill draws on m_mono and goes back to the file only when that
 * is used up. m_inputDone marks the end of the file, m_end the end of the converter's output, once
 * its held tail is out.
 */
#include "telephony/voicesource.h"

#include "runtime/exceptions.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <samplerate.h>
#include <sndfile.h>

namespace orlavo
{

namespace
{
constexpr sf_count_t kChunkFrames = 2048;
}

VoiceSource::VoiceSource(const QString &path) : m_path(path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        throw ETapiWaveFail(QStringLiteral("语音文件不存在：%1").arg(path));
    if (!info.isFile())
        throw ETapiWaveFail(QStringLiteral("不是语音文件：%1").arg(path));
    SF_INFO sfinfo{};
    m_file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &sfinfo);
    if (!m_file)
        throw ETapiWaveFail(QStringLiteral("无法播放语音文件 %1：%2")
                                .arg(path, QString::fromLocal8Bit(sf_strerror(nullptr))));
    const int major = sfinfo.format & SF_FORMAT_TYPEMASK;
    // libsndfile also opens FLAC, AIFF and others, so a successful open does not yet prove a WAVE
    // file.
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
        // The handles are freed by hand before each throw, because the destructor does not run for
        // an object whose constructor threw.
        sf_close(m_file);
        m_file = nullptr;
        throw ETapiWaveFail(QStringLiteral("不是 WAVE 格式的语音文件：%1").arg(path));
    }
    if (sfinfo.channels < 1 || sfinfo.samplerate < 1) {
        sf_close(m_file);
        m_file = nullptr;
        throw ETapiWaveFail(QStringLiteral("无法播放语音文件 %1：声道数或采样率无效").arg(path));
    }
    m_channels = sfinfo.channels;
    m_ratio = double(kRate) / sfinfo.samplerate;
    // One second at 44100 Hz, 44100 frames, comes to 8000 samples.
    m_expected = std::llround(double(sfinfo.frames) * m_ratio);
    int err = 0;
    m_src = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
    if (!m_src) {
        sf_close(m_file);
        m_file = nullptr;
        throw ETapiWaveFail(QStringLiteral("无法播放语音文件 %1：%2")
                                .arg(path, QString::fromUtf8(src_strerror(err))));
    }
    m_frames.resize(size_t(kChunkFrames) * m_channels);
    // A file that cannot be decoded is refused now, not half way into a call.
    if (!refill() && sf_error(m_file) != SF_ERR_NO_ERROR) {
        const QString why = QString::fromLocal8Bit(sf_strerror(m_file));
        sf_close(m_file);
        m_file = nullptr;
        src_delete(m_src);
        m_src = nullptr;
        throw ETapiWaveFail(QStringLiteral("无法播放语音文件 %1：%2").arg(path, why));
    }
}

VoiceSource::~VoiceSource()
{
    if (m_file)
        sf_close(m_file);
    if (m_src)
        src_delete(m_src);
}

// Converts one more piece; false once nothing more will come.
bool VoiceSource::refill()
{
    if (m_end)
        return false;
    // Leftover input goes to the converter before more is read, since one call need not use all it
    // was given.
    if (m_monoPos >= qsizetype(m_mono.size()) && !m_inputDone) {
        const sf_count_t got = sf_readf_float(m_file, m_frames.data(), kChunkFrames);
        m_mono.resize(size_t(std::max<sf_count_t>(got, 0)));
        m_monoPos = 0;
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0;
            for (int c = 0; c < m_channels; ++c)
                sum += m_frames[size_t(f * m_channels + c)];
            m_mono[size_t(f)] = sum / float(m_channels);
        }
        if (got < kChunkFrames)
            m_inputDone = true;
    }
    const qsizetype pending = qsizetype(m_mono.size()) - m_monoPos;
    // Sized for the pending input plus slack: 2048 frames at 44100 Hz give 372 + 64 = 436. With
    // nothing pending, the floor of 64 still leaves room for the tail.
    m_out.resize(size_t(std::ceil(double(std::max<qsizetype>(pending, 64)) * m_ratio)) + 64);
    m_outPos = 0;
    SRC_DATA data{};
    data.data_in = m_mono.data() + m_monoPos;
    data.input_frames = long(pending);
    data.data_out = m_out.data();
    data.output_frames = long(m_out.size());
    data.src_ratio = m_ratio;
    data.end_of_input = m_inputDone ? 1 : 0;
    if (src_process(m_src, &data) != 0) {
        m_out.clear();
        m_end = true;
        return false;
    }
    m_monoPos += data.input_frames_used;
    m_out.resize(size_t(data.output_frames_gen));
    // Used-up input alone is not the end; the converter is called again until it yields nothing,
    // or the last samples would be lost.
    if (m_inputDone && m_monoPos >= qsizetype(m_mono.size()) && data.output_frames_gen == 0)
        m_end = true;
    // True can come with an empty m_out, when the converter took input but gave no output yet;
    // read then just loops again.
    return !m_out.empty() || !m_end;
}

qsizetype VoiceSource::read(float *out, qsizetype count)
{
    qsizetype done = 0;
    while (done < count) {
        if (m_outPos >= qsizetype(m_out.size())) {
            if (!refill())
                break;
            continue;
        }
        const qsizetype n = std::min(count - done, qsizetype(m_out.size()) - m_outPos);
        std::copy_n(m_out.data() + m_outPos, n, out + done);
        m_outPos += n;
        done += n;
    }
    return done;
}

} // namespace orlavo
