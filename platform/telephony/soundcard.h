#pragma once
// Plays a message on the ALSA "default" device instead of into the call.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct _snd_pcm;

namespace orlavo
{

class VoiceSource;

class SoundCardPlayer final
{
public:
    SoundCardPlayer() = default;
    ~SoundCardPlayer();
    SoundCardPlayer(const SoundCardPlayer &) = delete;
    SoundCardPlayer &operator=(const SoundCardPlayer &) = delete;

    // Raises ETapiWaveFail when the device will not open. finished runs on
    // the player's own thread once all has played or stop() was called.
    void start(std::shared_ptr<VoiceSource> source, std::function<void()> finished);
    // Returns once the device is closed.
    void stop();
    bool running() const { return m_thread.joinable(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace orlavo
