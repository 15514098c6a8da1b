/*
 * Converts interleaved float audio to another channel count and sample rate. convertAudio checks
 * its arguments, lets remapChannels settle the channels first, and then resamples the result in
 * one call, so the resampler works on the output channel count. Equal rates or empty input skip
 * the resampling.
 */
#include "convert.h"

#include "runtime/exceptions.h"

#include <QString>
#include <cmath>
#include <samplerate.h>

namespace orlavo
{

namespace
{

std::vector<float> remapChannels(const std::vector<float> &in, int inCh, int outCh)
{
    if (inCh == outCh)
        return in;
    // The division drops an incomplete frame at the end; with equal channel counts the samples are
    // returned untouched.
    const size_t frames = in.size() / size_t(inCh);
    std::vector<float> out(frames * size_t(outCh), 0.0f);
    for (size_t f = 0; f < frames; ++f) {
        const float *src = &in[f * size_t(inCh)];
        float *dst = &out[f * size_t(outCh)];
        if (outCh == 1) {
            float sum = 0.0f;
            for (int c = 0; c < inCh; ++c)
                sum += src[c];
            dst[0] = sum / float(inCh);
        } else if (inCh == 1) {
            for (int c = 0; c < outCh; ++c)
                dst[c] = src[0];
        } else {
            // Output channels beyond the input's keep the zero that out was filled with.
            for (int c = 0; c < std::min(inCh, outCh); ++c)
                dst[c] = src[c];
        }
    }
    return out;
}

} // namespace

std::vector<float> convertAudio(const std::vector<float> &in, int inChannels, int inRate,
                                int outChannels, int outRate)
{
    if (inChannels <= 0 || outChannels <= 0 || inRate <= 0 || outRate <= 0)
        throw EMCIDeviceError(QStringLiteral("Invalid sample format for conversion"));
    std::vector<float> mapped = remapChannels(in, inChannels, outChannels);
    if (inRate == outRate || mapped.empty())
        return mapped;

    const double ratio = double(outRate) / double(inRate);
    if (!src_is_valid_ratio(ratio))
        throw EMCIDeviceError(
            QStringLiteral("Cannot convert %1 Hz to %2 Hz").arg(inRate).arg(outRate));
    const long inFrames = long(mapped.size() / size_t(outChannels));
    // Rounded up with 16 spare frames as headroom: 1000 frames from 44100 to 48000 Hz come to 1089
    // + 16 = 1105.
    const long outFrames = long(std::ceil(double(inFrames) * ratio)) + 16;
    std::vector<float> out(size_t(outFrames) * size_t(outChannels));
    SRC_DATA d{};
    d.data_in = mapped.data();
    d.input_frames = inFrames;
    d.data_out = out.data();
    d.output_frames = outFrames;
    d.src_ratio = ratio;
    if (const int err = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, outChannels))
        throw EMCIDeviceError(QStringLiteral("Sample rate conversion failed: %1")
                                  .arg(QString::fromLocal8Bit(src_strerror(err))));
    // Cuts off the unused headroom, leaving the frames the library reports as generated.
    out.resize(size_t(d.output_frames_gen) * size_t(outChannels));
    return out;
}

} // namespace orlavo
