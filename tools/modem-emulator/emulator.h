#pragma once
// A V.253 voice modem on a pseudo-terminal, for tests and manual runs. It answers the AT dialogue
// on its own thread, plays each dialed number's far end from a scenario, consumes the DLE-shielded
// audio of +VTX at real time and keeps, per call, the decoded audio and a timestamped event log.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace orlavo::emu
{

struct KeyPress {
    int atMs;            // after VCON
    char digit;          // 0-9 * # A-D
    bool framed = false; // <DLE>/ <DLE>digit <DLE>~ instead of <DLE>digit
};

struct FarEnd {
    enum class Kind {
        Answer,
        Busy,
        NoAnswer,
        NoDialTone,
        AnswerWithoutRingback,
        Garbage,
        Silent,
        Vanish
    };
    Kind kind = Kind::Answer;
    int ringbackMs = 2000; // ringback before the far end answers
    std::vector<KeyPress> keys;
    int hangupAfterMs = -1;  // far end hangs up this long after VCON (-1: never)
    char hangupSignal = 'b'; // 'b', 'l' or 'N' (NO CARRIER)

    static FarEnd answer(int ringbackMs = 2000);
    static FarEnd busy();
    static FarEnd noAnswer();
    static FarEnd noDialTone();
    static FarEnd answerWithoutRingback();
    static FarEnd garbage();
    static FarEnd silent();
    static FarEnd vanish();
    FarEnd &key(int atMs, char digit, bool framed = false);
    FarEnd &hangupAfter(int ms, char signal = 'b');
};

struct Scenario {
    std::map<QByteArray, FarEnd> byNumber; // key: dial string as received
    FarEnd fallback;

    Scenario &on(const QByteArray &number, FarEnd farEnd);
    Scenario &otherwise(FarEnd farEnd);
    // Exact dial string first, then the string with dial modifiers (T P W , @ ! ; blanks) removed.
    const FarEnd &forNumber(const QByteArray &dialString) const;

    // One line per number: "<number> <kind> [ring=MS] [keys=MS:D,MS:Df] [hangup=MS[:b|l|N]]",
    // "*" for the fallback, "# ..." comments. Returns an empty scenario and sets *error on failure.
    static Scenario parse(const QByteArray &text, QString *error);
};

enum class Personality { A, B };

// Modem-side waits. The audio clock is never scaled: it is 8000 samples/s.
struct Timing {
    std::chrono::milliseconds ringbackFirst{1000}; // first <DLE>r after ATD
    std::chrono::milliseconds ringbackPeriod{4000};
    std::chrono::milliseconds ringbackOn{1000};  // length of one ringback burst
    std::chrono::milliseconds vraUnit{100};      // one step of AT+VRA
    std::chrono::milliseconds vrnUnit{1000};     // one step of AT+VRN
    std::chrono::milliseconds resultDelay{1000}; // ATD to BUSY / NO DIALTONE / garbage / vanish
    std::chrono::milliseconds keyTone{80};       // <DLE>/ to <DLE>~ of a framed key
    std::chrono::milliseconds lead{1000};        // audio the modem buffers before it stops reading
    std::chrono::milliseconds underrunGrace{20};

    // All modem-side waits times f (lead and grace stay: they are about the audio clock).
    Timing scaled(double f) const;
};

struct Event {
    enum class Kind {
        Command, // a command line as received
        Result,  // a result code sent
        Dial,    // detail: the dial string as received
        Ringback,
        Answer, // the far end picked up
        Vcon,
        Signal,     // a DLE event sent other than keys/ringback/underrun (b, d, l)
        FirstAudio, // first audio byte of a +VTX
        Key,        // detail: digit, plus " framed"
        Abort,      // <DLE><CAN>; detail: dropped samples
        Etx,        // <DLE><ETX>
        Hangup,     // ATH, ATZ, or a dial aborted by a byte
        Underrun,
        FarEndHangup, // detail: b, l or N
        Garbage,
        Vanish,
    };
    qint64 ms = 0; // steady clock (CLOCK_MONOTONIC) in ms
    std::chrono::steady_clock::time_point at;
    int call = 0; // 1-based index of the call the event belongs to; 0 before the first dial
    Kind kind = Kind::Command;
    QByteArray detail;
};
const char *kindName(Event::Kind kind);

struct CallRecord {
    int index = 0;
    QByteArray number; // dial string as received
    FarEnd::Kind kind = FarEnd::Kind::Answer;
    int vsm = 0;                  // +VSM compression method in force at the dial
    std::vector<int16_t> samples; // audio played to the far end, 8 kHz mono
    int underruns = 0;
    bool connected = false; // VCON was sent
    bool ended = false;
    QString wavPath; // empty without an output folder
    QString logPath;
};

class ModemEmulator final
{
public:
    // outputDir: per-call WAV and event log plus events.log for the session; empty: keep in memory
    // only.
    ModemEmulator(Personality personality, Scenario scenario, QString outputDir = {});
    ~ModemEmulator();
    ModemEmulator(const ModemEmulator &) = delete;
    ModemEmulator &operator=(const ModemEmulator &) = delete;

    // Both before start(); ignored while running. The link is a symlink to the slave, made by
    // start() and removed by stop().
    void setTiming(const Timing &timing);
    void setLinkPath(const QString &path);

    bool start(QString *error); // opens the pty, runs on its own thread
    QString portPath() const;   // slave path, e.g. /dev/pts/7
    void stop();

    std::vector<Event> events() const;
    std::vector<CallRecord> calls() const;
    void vanish(); // closes the pty master now: the port then reports EIO / hang-up

private:
    struct Engine;
    std::unique_ptr<Engine> m_engine;
};

// G.711 and linear decoders, as the modem applies them to +VTX data.
int16_t decodeUlaw(uint8_t byte);
int16_t decodeAlaw(uint8_t byte);

// 16-bit mono PCM WAV at 8000 Hz. Returns false on a write error.
bool writeWav(const QString &path, const std::vector<int16_t> &samples);

} // namespace orlavo::emu
