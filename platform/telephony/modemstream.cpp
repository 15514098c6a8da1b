/*
 * Splits the modem's byte stream into result lines and DLE events with a small state machine. Each
 * byte is either the second half of a DLE pair, the start of one, a line end or line text, and
 * finished events are appended to the caller's vector in the order they complete. The partial line
 * and the tone state stay in the object between calls, so reset() is needed when the stream starts
 * anew.
 */
#include "telephony/modemstream.h"

namespace orlavo
{

namespace
{
using Result = ModemEvent::Result;

// Matches whole lines, case included. "CONNECT 9600" is a Connect, while "CONNECTED" remains Text.
Result classify(const QByteArray &line)
{
    if (line == "OK")
        return Result::Ok;
    if (line == "VCON")
        return Result::Vcon;
    if (line == "CONNECT" || line.startsWith("CONNECT "))
        return Result::Connect;
    if (line == "BUSY")
        return Result::Busy;
    if (line == "NO ANSWER")
        return Result::NoAnswer;
    if (line == "NO DIALTONE" || line == "NO DIAL TONE")
        return Result::NoDialTone;
    if (line == "NO CARRIER")
        return Result::NoCarrier;
    if (line == "ERROR")
        return Result::Error;
    return Result::Text;
}

// Unsolicited lines a line in use never acts on.
bool isUnsolicited(const QByteArray &line)
{
    return line == "RING" || line.startsWith("DATE") || line.startsWith("TIME") ||
           line.startsWith("NMBR") || line.startsWith("NAME") || line.startsWith("MESG") ||
           line.startsWith("DDN_NMBR");
}
} // namespace

bool ModemStream::isKey(char c)
{
    // Capitals only: a lower-case 'd' or 'b' is a line event and not a key.
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

void ModemStream::reset()
{
    m_line.clear();
    m_afterDle = false;
    m_inTone = false;
    m_toneKeyed = false;
}

void ModemStream::endLine(std::vector<ModemEvent> &out)
{
    // Both CR and LF end a line, so "\r\nOK\r\n" yields three empty lines, which are dropped, and
    // one OK.
    const QByteArray line = m_line.trimmed();
    m_line.clear();
    if (line.isEmpty() || isUnsolicited(line))
        return;
    ModemEvent e;
    e.kind = ModemEvent::Kind::Result;
    e.result = classify(line);
    e.line = line;
    out.push_back(std::move(e));
}

void ModemStream::dleCode(char c, std::vector<ModemEvent> &out)
{
    if (c == kDle)
        return; // a shielded data byte: nothing we listen to
    if (c == '/') {
        m_inTone = true;
        m_toneKeyed = false;
        return;
    }
    if (c == '~') {
        m_inTone = false;
        m_toneKeyed = false;
        return;
    }
    ModemEvent e;
    if (isKey(c)) {
        // Slash, 5, 5, tilde, each after a DLE, gives a single key 5. Outside such a frame each
        // code is a key press of its own.
        if (m_inTone) {
            if (m_toneKeyed)
                return; // repeats of the framed key while the tone lasts
            m_toneKeyed = true;
        }
        e.kind = ModemEvent::Kind::Key;
    } else {
        e.kind = ModemEvent::Kind::Dle;
    }
    e.code = c;
    out.push_back(std::move(e));
}

void ModemStream::feed(const char *data, qsizetype size, std::vector<ModemEvent> &out)
{
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        // Tested first, so that a CR or a second DLE after a DLE is taken as its code. A pair
        // inside a line leaves the line whole: O, DLE b, K, CR gives event b and then OK.
        if (m_afterDle) {
            m_afterDle = false;
            dleCode(c, out);
        } else if (c == kDle) {
            m_afterDle = true;
        } else if (c == '\r' || c == '\n') {
            endLine(out);
        } else if (m_line.size() < kMaxLine) {
            m_line.append(c);
        }
    }
}

std::vector<ModemEvent> ModemStream::feed(const QByteArray &bytes)
{
    std::vector<ModemEvent> out;
    feed(bytes.constData(), bytes.size(), out);
    return out;
}

} // namespace orlavo
