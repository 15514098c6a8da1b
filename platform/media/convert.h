#pragma once
// Brings decoded samples to the channel count and rate a sound device takes.
#include <vector>

namespace orlavo
{

// Interleaved float in, interleaved float out. Down to one channel the
// channels are averaged; up from one the channel is copied to each; between
// other counts the common channels are kept and new ones are silent. Rates
// are converted with libsamplerate; a ratio it cannot do raises
// EMCIDeviceError.
std::vector<float> convertAudio(const std::vector<float> &in, int inChannels, int inRate,
                                int outChannels, int outRate);

} // namespace orlavo
