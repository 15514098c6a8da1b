#pragma once
// What the recorder window drives: a media device on one wave file, with the
// six operations open, start recording, play, stop, save and close. The
// program uses MediaPlayer (ALSA); window tests use a scripted one.
#include <QString>

namespace orlavo
{

class MediaDevice
{
public:
    // AutoSelect picks the device by the file's extension (".wav" is the
    // only one served); WaveAudio takes any name.
    enum class DeviceType { AutoSelect, WaveAudio };

    virtual ~MediaDevice() = default;

    void setDeviceType(DeviceType type) { m_deviceType = type; }
    DeviceType deviceType() const { return m_deviceType; }
    void setFileName(const QString &name) { m_fileName = name; }
    const QString &fileName() const { return m_fileName; }

    // Closes a device still open, then opens on fileName() and takes the
    // file's sample format. Failures raise EMCIDeviceError.
    virtual void open() = 0;
    // Both return at once; the audio runs until stop (playback also ends by
    // itself at the end of the file).
    virtual void startRecording() = 0;
    virtual void play() = 0;
    // Stops recording or playing and waits for it.
    virtual void stop() = 0;
    // Writes the recording, with its header, into fileName().
    virtual void save() = 0;
    // Closes the device and waits; harmless when nothing is open.
    virtual void close() = 0;

private:
    DeviceType m_deviceType = DeviceType::AutoSelect;
    QString m_fileName;
};

} // namespace orlavo
