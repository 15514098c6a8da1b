/*
 * Plays a voice source on the sound card from a thread of its own. start() opens the device on the
 * caller's thread, so a failure can be thrown there, and then hands it to the thread, which
 * converts, writes and closes it. m_stop is the only signal to that thread, and stop() joins it
 * before another message may start.
 */
#include "telephony/soundcard.h"

#include "runtime/exceptions.h"
#include "telephony/voicesource.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <vector>

namespace orlavo
{

SoundCardPlayer::~SoundCardPlayer()
{
    stop();
}

void SoundCardPlayer::start(std::shared_ptr<VoiceSource> source, std::function<void()> finished)
{
    stop();
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    // One channel, resampling allowed, and a latency of 200000 µs, which is 200 ms.
    if (err >= 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                 VoiceSource::kRate, 1, 200000);
    if (err < 0) {
        // The device may have opened and only its parameters failed; the handle must then be
        // closed here.
        if (pcm)
            snd_pcm_close(pcm);
        throw ETapiWaveFail(QStringLiteral("无法在声卡 default 上播放语音文件 %1：%2")
                                .arg(source->path(), QString::fromLocal8Bit(snd_strerror(err))));
    }
    m_stop = false;
    m_thread = std::thread([this, pcm, source = std::move(source), finished = std::move(finished)] {
        std::vector<float> f(800);
        std::vector<short> s(800);
        while (!m_stop) {
            const qsizetype got = source->read(f.data(), qsizetype(f.size()));
            if (got <= 0)
                break;
            // Clamped before scaling: 1.5 becomes 32767, where 49150 would not fit a short.
            for (qsizetype i = 0; i < got; ++i)
                s[size_t(i)] = short(std::clamp(f[size_t(i)], -1.0f, 1.0f) * 32767.0f);
            snd_pcm_sframes_t off = 0;
            while (off < got && !m_stop) {
                const snd_pcm_sframes_t n =
                    snd_pcm_writei(pcm, s.data() + off, snd_pcm_uframes_t(got - off));
                if (n < 0) {
                    // After a recovery the same samples are written again, as off has not moved.
                    if (snd_pcm_recover(pcm, int(n), 1) < 0) {
                        m_stop = true;
                        break;
                    }
                    continue;
                }
                off += n;
            }
        }
        // Drop discards what is still buffered; drain waits until it has been heard.
        if (m_stop)
            snd_pcm_drop(pcm);
        else
            snd_pcm_drain(pcm);
        snd_pcm_close(pcm);
        // Runs on this thread, so it must not call stop(), which would join the thread with
        // itself.
        finished();
    });
}

void SoundCardPlayer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace orlavo
