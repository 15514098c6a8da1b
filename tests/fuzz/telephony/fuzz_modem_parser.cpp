// Bytes from the modem, fed whole and cut at a point the input chooses: the
// events must be the same, and every event well formed. The result lines
// then go through the answer readers, and the input through the dial filter.
#include "runtime/exceptions.h"
#include "telephony/dialstring.h"
#include "telephony/modemstream.h"
#include "telephony/voiceformat.h"

#include <cstdint>
#include <cstdlib>

using namespace orlavo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const auto *bytes = reinterpret_cast<const char *>(data);
    const size_t cut = size > 1 ? data[0] % size : 0;

    ModemStream whole;
    std::vector<ModemEvent> a;
    whole.feed(bytes, qsizetype(size), a);

    ModemStream split;
    std::vector<ModemEvent> b;
    split.feed(bytes, qsizetype(cut), b);
    split.feed(bytes + cut, qsizetype(size - cut), b);
    if (a != b)
        abort();

    QList<QByteArray> lines;
    for (const ModemEvent &e : a) {
        switch (e.kind) {
        case ModemEvent::Kind::Key:
            if (!ModemStream::isKey(e.code))
                abort();
            break;
        case ModemEvent::Kind::Dle:
            if (ModemStream::isKey(e.code) || e.code == ModemStream::kDle)
                abort();
            break;
        case ModemEvent::Kind::Result:
            if (e.line.isEmpty() || e.line.size() > ModemStream::kMaxLine ||
                e.line.contains('\r') || e.line.contains('\n') ||
                e.line.contains(ModemStream::kDle))
                abort();
            lines.append(e.line);
            break;
        }
    }
    chooseVsm(lines);
    chooseTelephoneLine(lines);
    offersVoiceClass(lines);

    try {
        const QByteArray digits = filterDialString(QByteArray(bytes, qsizetype(size)));
        for (const char c : digits) {
            if (!QByteArray("0123456789*#ABCD,W@!PT").contains(c))
                abort();
        }
    } catch (const ETapiCallUnavail &) {
    }

    QByteArray shielded;
    shieldDle(QByteArray(bytes, qsizetype(size)), shielded);
    ModemStream back;
    std::vector<ModemEvent> none;
    // shielded data alone never reads as a DLE event or key
    QByteArray onlyData = shielded;
    onlyData.replace('\r', "").replace('\n', "");
    back.feed(onlyData.constData(), onlyData.size(), none);
    for (const ModemEvent &e : none) {
        if (e.kind != ModemEvent::Kind::Result)
            abort();
    }
    return 0;
}
