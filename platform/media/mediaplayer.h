#pragma once
// The media player over an ALSA PCM ("default" unless told otherwise; on a
// desktop that reaches PipeWire or PulseAudio).
//
// open() decodes the file (any WAV, through libsndfile) and keeps its sample
// format. startRecording() captures in exactly that format; play() converts
// the decoded samples to what the device accepts. The audio runs on a thread
// of the player's own; no other state is touched from it, and the caller's
// thread only sees the captured samples after stop() has joined it.
//
// Device errors raise EMCIDeviceError with ALSA's text, also from stop()
// when the audio thread hit one. Destroying the player while it records
// stops and saves the recording, so ending the program keeps it.
#include "media/mediadevice.h"
#include "media/wavefile.h"

#include <QByteArray>
#include <atomic>
#include <memory>
#include <thread>

namespace orlavo
{

class MediaPlayer final : public MediaDevice
{
public:
    explicit MediaPlayer(QString alsaDevice = QStringLiteral("default"));
    ~MediaPlayer() override;
    MediaPlayer(const MediaPlayer &) = delete;
    MediaPlayer &operator=(const MediaPlayer &) = delete;

    void open() override;
    void startRecording() override;
    void play() override;
    void stop() override;
    void save() override;
    void close() override;

    enum class Mode { Closed, Stopped, Recording, Playing };
    Mode mode() const { return m_mode; }
    // True while the audio thread still moves samples; a playback that
    // reached the end of the file is no longer active but stays Playing.
    bool isActive() const { return m_active.load(); }

private:
    struct Pcm;
    void requireOpen(const char *operation) const;
    void joinWorker();
    void recordLoop();
    void playLoop(QByteArray data, int frameBytes);

    QString m_alsaDevice;
    Mode m_mode = Mode::Closed;
    WaveAudio m_wave;        // the opened file, decoded
    int m_recordBits = 0;    // sample width of the capture, from the file
    bool m_recorded = false; // a recording was made since the open
    QByteArray m_captured;   // touched by the audio thread until it is joined
    std::unique_ptr<Pcm> m_pcm;
    std::thread m_worker;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_active{false};
    QString m_workerError; // written by the audio thread before it ends
};

} // namespace orlavo
