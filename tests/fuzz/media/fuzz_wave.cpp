// The wave loading that play uses, under arbitrary bytes: decode, then bring
// the samples to a device's format. Refusals are exceptions; anything else
// (a crash, a hang, a sanitizer report) is a fault.
#include "media/convert.h"
#include "media/wavefile.h"
#include "runtime/exceptions.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        const orlavo::WaveAudio w = orlavo::decodeWave(
            QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
        // A typical desktop device, and the telephone line's format.
        orlavo::convertAudio(w.samples, w.channels, w.sampleRate, 2, 48000);
        orlavo::convertAudio(w.samples, w.channels, w.sampleRate, 1, 8000);
    } catch (const orlavo::Exception &) {
    }
    return 0;
}
