#pragma once
// A message file as a stream of mono 8 kHz samples, read and resampled a
// piece at a time so playback starts at once, however long the file.
#include <QString>
#include <memory>
#include <vector>

struct sf_private_tag;
struct SRC_STATE_tag;

namespace orlavo
{

class VoiceSource final
{
public:
    static constexpr int kRate = 8000;
    // Raises ETapiWaveFail for a missing, non-WAVE or unreadable file.
    explicit VoiceSource(const QString &path);
    ~VoiceSource();
    VoiceSource(const VoiceSource &) = delete;
    VoiceSource &operator=(const VoiceSource &) = delete;

    // Up to count samples in [-1, 1]; fewer only at the end.
    qsizetype read(float *out, qsizetype count);
    bool atEnd() const { return m_end && m_outPos >= qsizetype(m_out.size()); }
    // The message's length at 8 kHz, from the file's header.
    qint64 expectedSamples() const { return m_expected; }
    const QString &path() const { return m_path; }

private:
    bool refill();

    QString m_path;
    sf_private_tag *m_file = nullptr;
    SRC_STATE_tag *m_src = nullptr;
    int m_channels = 1;
    double m_ratio = 1.0;
    qint64 m_expected = 0;
    bool m_inputDone = false;
    bool m_end = false;
    std::vector<float> m_frames; // interleaved, as read
    std::vector<float> m_mono;   // waiting for the converter
    qsizetype m_monoPos = 0;
    std::vector<float> m_out; // converted, not yet taken
    qsizetype m_outPos = 0;
};

} // namespace orlavo
