#pragma once
// Framing of what a voice modem sends: result lines and the DLE event stream,
// interleaved in one byte stream. Pure: bytes in, events out, no I/O, no clock.
// State survives between feeds, so a DLE pair split across two reads is whole.
#include <QByteArray>
#include <vector>

namespace orlavo
{

struct ModemEvent {
    enum class Kind {
        Result, // a result line, see Result
        Key,    // a touch-tone key: code is 0-9 * # A-D
        Dle,    // any other DLE code (r b d s q l u ...); ETX is code 0x03
    };
    enum class Result { Ok, Connect, Vcon, Busy, NoAnswer, NoDialTone, NoCarrier, Error, Text };
    Kind kind = Kind::Result;
    Result result = Result::Text;
    char code = 0;
    QByteArray line; // the text of a result line
    bool operator==(const ModemEvent &) const = default;
};

class ModemStream final
{
public:
    static constexpr char kDle = 0x10;
    static constexpr char kEtx = 0x03;
    static constexpr char kCan = 0x18;
    // Longer lines are garbage; they are cut, never grown without bound.
    static constexpr int kMaxLine = 256;

    void feed(const char *data, qsizetype size, std::vector<ModemEvent> &out);
    std::vector<ModemEvent> feed(const QByteArray &bytes);
    void reset();

    static bool isKey(char c);

private:
    void endLine(std::vector<ModemEvent> &out);
    void dleCode(char c, std::vector<ModemEvent> &out);

    QByteArray m_line;
    bool m_afterDle = false;
    bool m_inTone = false;    // between <DLE>/ and <DLE>~
    bool m_toneKeyed = false; // the framed tone already gave its key
};

} // namespace orlavo
