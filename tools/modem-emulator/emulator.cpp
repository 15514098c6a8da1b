/*
 * Emulates a voice modem behind a pseudo-terminal, so that a program can open the slave side, dial
 * scripted calls and play audio into them. After start(), one thread loops in run(): it fires due
 * timers, checks the audio clock, writes queued output, sleeps in ppoll and passes arriving bytes
 * to feed(). There the current mode sends each byte to the AT command parser or the +VTX audio
 * decoder, or holds it back while audio plays out. Call progress is a chain of timers that queue
 * result codes and <DLE> signals in one output buffer. The owner's thread gets copies of events
 * and call records under a mutex.
 */
#include "modem-emulator/emulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orlavo::emu
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace
{

constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
constexpr char CAN = 0x18;
constexpr int kRate = 8000;
constexpr int kMaxLine = 256;

enum class Format { U8, S16, Ulaw, Alaw };

// The bits value is just reported by +VSM=?; decoding goes by format.
struct VsmEntry {
    int code;
    const char *name;
    int bits;
    Format format;
};

// The first entry of each list is the power-on and ATZ default. A code has meaning just together
// with its personality: 130 is unsigned 8-bit for A but A-law for B.
const std::vector<VsmEntry> &vsmList(Personality p)
{
    static const std::vector<VsmEntry> a = {
        {130, "UNSIGNED PCM", 8, Format::U8},
        {131, "ULAW", 8, Format::Ulaw},
        {132, "ALAW", 8, Format::Alaw},
    };
    static const std::vector<VsmEntry> b = {
        {128, "8-BIT LINEAR", 8, Format::U8},
        {129, "16-BIT LINEAR", 16, Format::S16},
        {130, "8-BIT ALAW", 8, Format::Alaw},
        {131, "8-BIT ULAW", 8, Format::Ulaw},
    };
    return p == Personality::A ? a : b;
}

// The result points into a static table and stays valid. nullptr marks a code this personality
// lacks, which is how +VSM= rejects it.
const VsmEntry *findVsm(Personality p, int code)
{
    for (const auto &e : vsmList(p))
        if (e.code == code)
            return &e;
    return nullptr;
}

constexpr int kVlsLabels[] = {0, 1, 4};

// The dial string is everything after the D, so it can hold characters that don't belong in a file
// name: "T555;" becomes "T555_". The cast matters because isalnum is undefined for negative char
// values.
QByteArray safeName(const QByteArray &number)
{
    QByteArray out;
    for (char c : number)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-') ? c : '_';
    return out.isEmpty() ? QByteArray("none") : out;
}

// Lower-case a to d do not count as keys; pressKey() ignores a scripted press that fails this
// test.
bool isKeyDigit(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

} // namespace

const char *kindName(Event::Kind kind)
{
    switch (kind) {
    case Event::Kind::Command:
        return "command";
    case Event::Kind::Result:
        return "result";
    case Event::Kind::Dial:
        return "dial";
    case Event::Kind::Ringback:
        return "ringback";
    case Event::Kind::Answer:
        return "answer";
    case Event::Kind::Vcon:
        return "vcon";
    case Event::Kind::Signal:
        return "signal";
    case Event::Kind::FirstAudio:
        return "first-audio";
    case Event::Kind::Key:
        return "key";
    case Event::Kind::Abort:
        return "abort";
    case Event::Kind::Etx:
        return "etx";
    case Event::Kind::Hangup:
        return "hangup";
    case Event::Kind::Underrun:
        return "underrun";
    case Event::Kind::FarEndHangup:
        return "far-end-hangup";
    case Event::Kind::Garbage:
        return "garbage";
    case Event::Kind::Vanish:
        return "vanish";
    }
    return "?";
}

// Undoes the inversion, rebuilds the magnitude from 4 mantissa bits shifted by the 3-bit segment,
// then removes the 0x84 bias. Byte 0xff gives u = 0, t = 0x84 and so 0; byte 0x00 gives u = 0xff,
// t = 252 << 7 = 32256 and so -32124.
int16_t decodeUlaw(uint8_t byte)
{
    const int u = ~byte & 0xff;
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// After the 0x55 toggle a set top bit means positive, the reverse of the test in decodeUlaw().
// Byte 0xd5 gives a = 0x80, segment 0 and +8; byte 0x2a gives a = 0x7f, (240 + 264) << 6 and so
// -32256. No byte decodes to exactly 0.
int16_t decodeAlaw(uint8_t byte)
{
    const int a = byte ^ 0x55;
    int t = (a & 0x0f) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// Replaces the whole file with a 44-byte header and mono 16-bit samples. Bytes are placed low
// first by hand, so the result does not depend on the host's byte order.
bool writeWav(const QString &path, const std::vector<int16_t> &samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    QByteArray h;
    auto u32 = [&h](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&h](uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 8000 samples make 16000 data bytes and a
    // value of 16036 here.
    u32(36 + dataBytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1); // PCM
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(dataBytes);
    QByteArray body(static_cast<qsizetype>(dataBytes), Qt::Uninitialized);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<uint16_t>(samples[i]);
        body[2 * i] = static_cast<char>(v & 0xff);
        body[2 * i + 1] = static_cast<char>(v >> 8);
    }
    // The flush pushes out buffered bytes, so that a late write failure still turns into false.
    return f.write(h) == h.size() && f.write(body) == body.size() && f.flush();
}

// Rounds to the nearest millisecond, so 5 ms at 0.1 becomes 1 ms. The audio lead and the underrun
// grace are copied unscaled, since playback runs at the real 8000 samples a second whatever the
// factor.
Timing Timing::scaled(double f) const
{
    auto s = [f](std::chrono::milliseconds v) {
        return std::chrono::milliseconds(static_cast<long long>(v.count() * f + 0.5));
    };
    Timing t = *this;
    t.ringbackFirst = s(ringbackFirst);
    // A period of zero would let burst() re-arm itself at the same instant, and runDueTimers()
    // would never get out of its loop for a call nobody answers.
    t.ringbackPeriod = std::max(s(ringbackPeriod), 1ms);
    t.ringbackOn = s(ringbackOn);
    t.vraUnit = s(vraUnit);
    t.vrnUnit = s(vrnUnit);
    t.resultDelay = s(resultDelay);
    t.keyTone = s(keyTone);
    return t;
}

// Everything below runs on the emulator thread, except the members under `mutex` and the
// atomics, which the owner's thread reads or sets.
struct ModemEmulator::Engine {
    // defaultVsm() reads personality, which works because personality is declared, and so
    // initialised, before vsm.
    Engine(Personality p, Scenario s, QString dir)
        : personality(p), scenario(std::move(s)), outDir(std::move(dir)), vsm(defaultVsm())
    {
    }

    const Personality personality;
    const Scenario scenario;
    const QString outDir;
    Timing timing;
    QString linkPath;

    // Guards events, calls and vanished. It is not recursive, so log() and the other helpers that
    // lock it must not be called with it held.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    // Grows by one for each dial and is never shortened; calls[callIndex - 1] is the current or
    // latest call.
    std::vector<CallRecord> calls;
    bool vanished = false;

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> vanishRequested{false};
    // An eventfd that the owner's thread writes to so that ppoll returns at once.
    int wakeFd = -1;
    int master = -1;
    int slaveKeep =
        -1; // keeps the slave open so the master never sees a hang-up between DTE sessions
    QString slavePath;

    // Modem settings
    bool echo = true;
    // Holds 8 for voice and 0 for everything else; the V commands, dialing and +VTX need 8.
    int fclass = 0;
    int vsm;
    int vls = 0;
    // Counts of timing.vraUnit and timing.vrnUnit, not milliseconds.
    int vra = 50;
    int vrn = 10;
    // This mode and garbageMode outlive the call that set them; just ATZ clears them.
    bool silentMode = false;
    bool garbageMode = false;
    // A fixed seed makes the junk the same from one run to the next.
    uint32_t garbageSeed = 12345;

    // Command line
    QByteArray line;
    bool lineOverflow = false;

    // Call
    enum class CallState { None, Dialing, Up, Ended };
    // None means nothing was dialed yet, while Ended means the latest record is closed. Dialing
    // and Up are the states in which a record still has to be finished.
    CallState callState = CallState::None;
    int callIndex = 0;
    FarEnd farEnd;
    Clock::time_point dialAt;
    Clock::time_point answerAt;
    bool answers = false; // the far end picks up at answerAt
    Clock::time_point vconAt;
    // The far end has hung up but the call may still be Up, waiting for the DTE to hang up too.
    bool farGone = false;
    int gen = 0; // timers of an earlier call state are dropped

    // +VTX
    enum class Mode { Command, Vtx, Draining };
    Mode mode = Mode::Command;
    Format format = Format::U8;
    // A member rather than a local, because a <DLE> pair can be split across two reads.
    bool dlePending = false;
    // Audio bytes are dropped while this is set, but <DLE> pairs are still obeyed, so the DTE can
    // end the playback normally.
    bool discarding = false;
    bool clockRunning = false;
    // Set from an underrun until the next audio byte; the play position stands still meanwhile.
    bool starved = false;
    Clock::time_point clockStart;
    int64_t base = 0;     // samples already played when the clock (re)started
    int64_t received = 0; // samples of this +VTX
    // First half of a 16-bit sample still waiting for its second byte, or -1 when none is held.
    int lowByte = -1;
    Clock::time_point drainAt;
    // Bytes that came after <DLE><ETX> while audio was still playing out; finishVtx() handles them
    // as commands.
    QByteArray pendingInput;
    // Decoded samples collect here so the mutex is taken once per batch, not once per sample. The
    // received counter already includes them.
    std::vector<int16_t> chunk;

    // One time stamp shared by the work of a loop turn, taken again after ppoll, so that decisions
    // within a turn agree with each other.
    Clock::time_point now;
    QByteArray out;
    // Ordered by due time; the int is the value of gen when the timer was set.
    std::multimap<Clock::time_point, std::pair<int, std::function<void()>>> timers;

    int defaultVsm() const { return vsmList(personality).front().code; }

    // ---- logging and files

    QString callFile(const CallRecord &c, const char *ext) const
    {
        // Call 3 dialed with ATDT555 gives "call-003-T555.wav", as the T is part of the dial
        // string.
        return QDir(outDir).filePath(QStringLiteral("call-%1-%2.%3")
                                         .arg(c.index, 3, 10, QLatin1Char('0'))
                                         .arg(QString::fromLatin1(safeName(c.number)))
                                         .arg(QLatin1String(ext)));
    }

    static void appendLine(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Append))
            f.write(text);
    }

    // Stores the event and wakes waiters first, then writes the files without the lock, so disk
    // access does not hold up the owner's thread. The time comes from the steady clock: good for
    // differences, not a time of day.
    void log(Event::Kind kind, const QByteArray &detail = {})
    {
        Event e;
        e.at = Clock::now();
        e.ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count();
        e.call = callIndex;
        e.kind = kind;
        e.detail = detail;
        QString callLog;
        {
            std::lock_guard lock(mutex);
            events.push_back(e);
            // Events before the first dial belong to no call and go to events.log alone.
            if (callIndex > 0)
                callLog = calls[callIndex - 1].logPath;
        }
        changed.notify_all();
        if (outDir.isEmpty())
            return;
        // Fields are separated by tabs and records by newlines; printable() escapes both, so a
        // detail cannot break the layout.
        QByteArray text =
            QByteArray::number(e.ms) + '\t' + QByteArray::number(e.call) + '\t' + kindName(kind);
        if (!detail.isEmpty())
            text += '\t' + printable(detail);
        text += '\n';
        appendLine(QDir(outDir).filePath(QStringLiteral("events.log")), text);
        if (!callLog.isEmpty())
            appendLine(callLog, text);
    }

    // The backslash is escaped as well, which keeps the text unambiguous: a carriage return
    // becomes \x0d and a literal backslash \x5c.
    static QByteArray printable(const QByteArray &s)
    {
        QByteArray out;
        for (char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && u < 0x7f && c != '\\')
                out += c;
            else
                out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        }
        return out;
    }

    // Copies the samples under the lock and writes them after releasing it. Each call rewrites the
    // full recording so far.
    void saveWav()
    {
        if (callIndex == 0 || outDir.isEmpty())
            return;
        QString path;
        std::vector<int16_t> copy;
        {
            std::lock_guard lock(mutex);
            path = calls[callIndex - 1].wavPath;
            copy = calls[callIndex - 1].samples;
        }
        writeWav(path, copy);
    }

    // ---- output

    void sendRaw(const QByteArray &bytes) { out += bytes; }

    // The text is just queued here, so a reader of the event list can see the result before the
    // DTE can read it from the port.
    void sendResult(const QByteArray &text)
    {
        out += "\r\n" + text + "\r\n";
        log(Event::Kind::Result, text);
    }

    void sendDle(char code) { out += QByteArray(1, DLE) + code; }

    // Writes until the buffer is empty or the pty takes no more. After a partial write the rest
    // stays in out, and run() then polls for POLLOUT.
    void flushOut()
    {
        while (master >= 0 && !out.isEmpty()) {
            const ssize_t n = ::write(master, out.constData(), static_cast<size_t>(out.size()));
            if (n > 0)
                out.remove(0, n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }

    // ---- timers

    void after(Clock::time_point at, std::function<void()> fn)
    {
        // Tags the timer with the current gen, so any change of gen must come before the timers
        // that belong to the new state.
        timers.emplace(at, std::make_pair(gen, std::move(fn)));
    }

    void runDueTimers()
    {
        while (!timers.empty() && timers.begin()->first <= now) {
            // The node is taken out before its function runs, because that function may add
            // timers. Stale timers are not removed early; they are dropped here when they fall
            // due.
            auto node = timers.extract(timers.begin());
            if (node.mapped().first == gen)
                node.mapped().second();
        }
    }

    // ---- calls

    void endCall()
    {
        // Safe to repeat: the record is closed and saved just for a live call, while the class and
        // gen are reset regardless. The mode is left alone, so a +VTX cut off by NO CARRIER still
        // waits for the DTE's <ETX> or <CAN>.
        if (callState == CallState::Dialing || callState == CallState::Up) {
            flushChunk();
            {
                std::lock_guard lock(mutex);
                calls[callIndex - 1].ended = true;
            }
            saveWav();
        }
        if (callState != CallState::None)
            callState = CallState::Ended;
        fclass = 0; // after a hang-up the modem falls back to data mode
        // Voids pending key presses, bursts and hang-ups of this call.
        ++gen;
    }

    // Opens the call record, then schedules the outcome the scenario gives for this number. The
    // DTE gets no immediate OK; BUSY, VCON and the like come later from timers.
    void dial(const QByteArray &number)
    {
        if (callState == CallState::Dialing || callState == CallState::Up)
            endCall();
        ++callIndex;
        farEnd = scenario.forNumber(number);
        {
            CallRecord c;
            c.index = callIndex;
            c.number = number;
            c.kind = farEnd.kind;
            c.vsm = vsm;
            if (!outDir.isEmpty()) {
                c.wavPath = callFile(c, "wav");
                c.logPath = callFile(c, "log");
                // log() appends, so a file left by an earlier run under the same name would
                // otherwise mix with this call.
                QFile::remove(c.logPath);
            }
            std::lock_guard lock(mutex);
            calls.push_back(c);
        }
        // The record has to be in the list before this, since callIndex is already raised and
        // log() indexes the list with it.
        log(Event::Kind::Dial, number);
        callState = CallState::Dialing;
        dialAt = now;
        farGone = false;
        ++gen;
        // Writes a WAV file with no samples, so even a call that never connects leaves one when
        // there is an output folder.
        saveWav();

        using K = FarEnd::Kind;
        const auto later = dialAt + timing.resultDelay;
        switch (farEnd.kind) {
        case K::Busy:
            after(later, [this] {
                sendDle('b');
                log(Event::Kind::Signal, "b");
                sendResult("BUSY");
                endCall();
            });
            return;
        case K::NoDialTone:
            after(later, [this] {
                sendResult(personality == Personality::A ? "NO DIALTONE" : "NO DIAL TONE");
                endCall();
            });
            return;
        case K::Garbage:
            after(later, [this] {
                garbageMode = true;
                sendGarbage();
                endCall();
            });
            return;
        case K::Silent:
            // Takes effect at once and without a result code: after this dial the modem says
            // nothing until ATZ.
            silentMode = true;
            endCall();
            return;
        case K::Vanish:
            after(later, [this] { closePort(); });
            return;
        case K::Answer:
        case K::NoAnswer:
        case K::AnswerWithoutRingback:
            break;
        }
        // Steers the ringback cadence, not the result: even a call nobody answers can get a VCON
        // if the +VRA or +VRN time runs out early enough.
        answers = farEnd.kind != K::NoAnswer;
        // Just a plain Answer uses ringbackMs. Without ringback the pick-up falls on dialAt, so no
        // burst can come before it.
        answerAt = dialAt + std::chrono::milliseconds(
                                farEnd.kind == K::Answer ? std::max(farEnd.ringbackMs, 0) : 0);
        if (answers)
            after(answerAt, [this] { log(Event::Kind::Answer); });
        const auto firstBurst = dialAt + timing.ringbackFirst;
        const auto vrnAt = dialAt + vrn * timing.vrnUnit;
        // With no ringback to be heard before the pick-up, or a +VRN time that ends before the
        // first burst, VCON comes when +VRN expires. With a vrnUnit of 1 s and the default 10,
        // that is 10 s after the dial. Otherwise the first burst starts the +VRA logic.
        if ((answers && firstBurst >= answerAt) || vrnAt < firstBurst)
            after(vrnAt, [this] { connect(); });
        else
            after(firstBurst, [this, firstBurst] { burst(firstBurst); });
    }

    // A voice modem cannot see the pick-up: it guesses from the ringback cadence, so a +VRA
    // shorter than the pause between bursts gives an early VCON, as on a real line.
    void burst(Clock::time_point at)
    {
        // connect() does not change gen, so a burst timer set beside it still fires; this check
        // makes it harmless.
        if (callState != CallState::Dialing)
            return;
        sendDle('r');
        log(Event::Kind::Ringback);
        auto end = at + timing.ringbackOn;
        // A pick-up in the middle of a burst cuts the tone short, and the silence is measured from
        // there.
        if (answers)
            end = std::min(end, answerAt);
        const auto next = at + timing.ringbackPeriod;
        const bool nextComes = !answers || next < answerAt;
        // Say bursts last 2 s, repeat every 6 s and vraUnit is 100 ms. A burst at 2 s ends at 4 s;
        // with +VRA=50 the guess falls at 9 s, after the next burst at 8 s, so no VCON is set.
        // With +VRA=30 it falls at 7 s and VCON comes early. When no further burst is due, the
        // guess is set in any case.
        const auto vconAtGuess = end + vra * timing.vraUnit;
        if (!nextComes || vconAtGuess < next)
            after(vconAtGuess, [this] { connect(); });
        if (nextComes)
            after(next, [this, next] { burst(next); });
    }

    void connect()
    {
        if (callState != CallState::Dialing)
            return;
        callState = CallState::Up;
        vconAt = now;
        {
            std::lock_guard lock(mutex);
            calls[callIndex - 1].connected = true;
        }
        log(Event::Kind::Vcon);
        sendResult("VCON");
        // Key and hang-up times count from VCON, not from the dial or the pick-up. Each key is
        // captured by value.
        for (const KeyPress &k : farEnd.keys)
            after(vconAt + std::chrono::milliseconds(k.atMs), [this, k] { pressKey(k); });
        // A negative time means the far end stays on the line.
        if (farEnd.hangupAfterMs >= 0)
            after(vconAt + std::chrono::milliseconds(farEnd.hangupAfterMs),
                  [this] { farEndHangup(farEnd.hangupSignal); });
    }

    void pressKey(const KeyPress &k)
    {
        if (callState != CallState::Up || farGone || !isKeyDigit(k.digit))
            return;
        // A framed key is sent as <DLE>/, the digit pair and, after keyTone, <DLE>~. The closing
        // pair is an ordinary call timer, so it is dropped if the call ends first.
        if (k.framed) {
            sendDle('/');
            sendDle(k.digit);
            after(now + timing.keyTone, [this] { sendDle('~'); });
        } else {
            sendDle(k.digit);
        }
        log(Event::Kind::Key,
            k.framed ? QByteArray(1, k.digit) + " framed" : QByteArray(1, k.digit));
    }

    void farEndHangup(char signal)
    {
        if (callState != CallState::Up || farGone)
            return;
        farGone = true;
        // Audio not yet played is never heard by the far end, so it is cut from the recording, and
        // what the DTE still sends is ignored.
        if (mode != Mode::Command) {
            truncateUnplayed();
            discarding = true;
        }
        log(Event::Kind::FarEndHangup, QByteArray(1, signal));
        if (signal == 'N')
            sendResult("NO CARRIER");
        else
            sendDle(signal);
        // The <ETX> has already come, so OK can follow the signal directly. In Vtx mode the OK
        // waits until the DTE sends <ETX> or <CAN>.
        if (mode == Mode::Draining)
            finishVtx();
        // The other signals leave the call Up; the DTE has to hang up itself.
        if (signal == 'N')
            endCall();
    }

    void sendGarbage()
    {
        QByteArray junk;
        for (int i = 0; i < 48; ++i) {
            garbageSeed = garbageSeed * 1103515245u + 12345u;
            // The remainder gives 1 to 255, so no NUL is sent, and <DLE> is replaced so that the
            // junk cannot pass for a modem signal.
            char c = static_cast<char>(1 + (garbageSeed >> 16) % 255);
            if (c == DLE)
                c = '?';
            junk += c;
        }
        sendRaw(junk);
        log(Event::Kind::Garbage, QByteArray::number(junk.size()) + " bytes");
    }

    // Finishes the call and tries to send queued output while the port still exists. With master
    // at -1 the loop goes on, but polls wakeFd alone.
    void closePort()
    {
        if (master < 0)
            return;
        endCall();
        flushOut();
        ::close(master);
        master = -1;
        ::close(slaveKeep);
        slaveKeep = -1;
        // A modem that goes away takes its device node with it.
        if (!linkPath.isEmpty() && QFileInfo(linkPath).isSymLink())
            ::unlink(QFile::encodeName(linkPath).constData());
        log(Event::Kind::Vanish);
        {
            std::lock_guard lock(mutex);
            // Raised last, so when vanish() wakes up the port is closed and the event is already
            // logged.
            vanished = true;
        }
        changed.notify_all();
    }

    // ---- audio

    int64_t played() const
    {
        if (!clockRunning)
            return 0;
        // After an underrun the clock would run past the data, but everything received has been
        // played.
        if (starved)
            return received;
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - clockStart).count();
        // With base 0, 250000 us after the start gives 2000 samples. The cap keeps the position
        // from passing what has arrived.
        return std::min<int64_t>(received, base + us * kRate / 1000000);
    }

    // The moment the last received sample ends: 4000 samples with base 0 last until 500 ms after
    // clockStart. It needs a running clock, which the callers check.
    Clock::time_point dryAt() const
    {
        return clockStart + std::chrono::microseconds((received - base) * 1000000 / kRate);
    }

    // Has to run before the recorded samples are saved or shortened, or the latest ones would be
    // missed.
    void flushChunk()
    {
        if (chunk.empty() || callIndex == 0)
            return;
        std::lock_guard lock(mutex);
        auto &s = calls[callIndex - 1].samples;
        s.insert(s.end(), chunk.begin(), chunk.end());
        chunk.clear();
    }

    // Takes back samples that were received but not played, and returns their count. With 8000
    // received and 5000 played it removes 3000 from the end of the recording and sets received to
    // 5000.
    int64_t truncateUnplayed()
    {
        flushChunk();
        const int64_t drop = received - played();
        if (drop > 0) {
            std::lock_guard lock(mutex);
            auto &s = calls[callIndex - 1].samples;
            s.resize(s.size() - static_cast<size_t>(std::min<int64_t>(drop, s.size())));
        }
        received -= std::max<int64_t>(drop, 0);
        return std::max<int64_t>(drop, 0);
    }

    void startVtx()
    {
        mode = Mode::Vtx;
        // The format is fixed for the whole playback. The lookup succeeds because vsm holds either
        // the default or a code that +VSM= has checked.
        format = findVsm(personality, vsm)->format;
        dlePending = false;
        // A +VTX after the far end hung up still gets CONNECT, but its audio is thrown away.
        discarding = farGone;
        // The clock waits for the first audio byte, so a slow start by the DTE is not an underrun.
        clockRunning = false;
        starved = false;
        base = received = 0;
        lowByte = -1;
        sendResult("CONNECT");
    }

    void finishVtx()
    {
        flushChunk();
        // The mode must change before the held bytes are fed, or feed() would put them straight
        // back into pendingInput.
        mode = Mode::Command;
        sendResult("OK");
        saveWav();
        if (!pendingInput.isEmpty()) {
            // Emptied before feeding, because these commands may start another playback that fills
            // it again.
            const QByteArray rest = std::exchange(pendingInput, {});
            feed(rest.constData(), rest.size());
        }
    }

    void sample(int16_t s)
    {
        chunk.push_back(s);
        ++received;
    }

    void dataByte(uint8_t b)
    {
        if (discarding)
            return;
        if (!clockRunning) {
            clockRunning = true;
            clockStart = now;
            base = 0;
            log(Event::Kind::FirstAudio);
        } else if (starved) {
            starved = false;
            clockStart = now;
            // Playback resumes at the number of samples already played, so the gap does not count
            // as played time.
            base = received;
        }
        switch (format) {
        case Format::U8:
            // Moves the midpoint 128 to 0 and widens: 0 gives -32768 and 255 gives 32512.
            sample(static_cast<int16_t>((b - 128) * 256));
            break;
        case Format::Ulaw:
            sample(decodeUlaw(b));
            break;
        case Format::Alaw:
            sample(decodeAlaw(b));
            break;
        case Format::S16:
            // Low byte first: 0x34 then 0x12 gives 0x1234. The halves may come from different
            // reads.
            if (lowByte < 0) {
                lowByte = b;
            } else {
                sample(static_cast<int16_t>(lowByte | (b << 8)));
                lowByte = -1;
            }
            break;
        }
    }

    void vtxByte(char c)
    {
        if (dlePending) {
            dlePending = false;
            // A doubled <DLE> stands for one audio byte of value 0x10.
            if (c == DLE) {
                dataByte(static_cast<uint8_t>(DLE));
            } else if (c == ETX) {
                flushChunk();
                log(Event::Kind::Etx);
                // With nothing left to play, OK is sent at once. Otherwise it waits until the last
                // sample has been played, as the drain time is the moment the data runs dry.
                if (discarding || !clockRunning || starved) {
                    finishVtx();
                } else {
                    mode = Mode::Draining;
                    drainAt = dryAt();
                }
            } else if (c == CAN) {
                // Shortens the recording before finishVtx() saves it, so the WAV holds what the
                // far end heard.
                const int64_t dropped = truncateUnplayed();
                log(Event::Kind::Abort, "dropped=" + QByteArray::number(dropped));
                finishVtx();
            }
            // other <DLE> pairs from the DTE carry nothing we act on
        } else if (c == DLE) {
            dlePending = true;
        } else {
            dataByte(static_cast<uint8_t>(c));
        }
    }

    bool overdue() const
    {
        return mode == Mode::Vtx && clockRunning && !starved && !discarding &&
               now > dryAt() + timing.underrunGrace;
    }

    void checkAudio()
    {
        if (overdue()) {
            readAvailable(); // bytes that came in since the last poll are not an underrun
            // The read may have brought new audio or ended the playback, so the test is repeated.
            if (!overdue())
                return;
            flushChunk();
            // Stops overdue() from firing again, so a gap counts as one underrun however long it
            // lasts.
            starved = true;
            {
                std::lock_guard lock(mutex);
                ++calls[callIndex - 1].underruns;
            }
            log(Event::Kind::Underrun, "at sample " + QByteArray::number(received));
            sendDle('u');
        } else if (mode == Mode::Draining && now >= drainAt) {
            finishVtx();
        }
    }

    void readAvailable()
    {
        char buf[4096];
        // At most 16 reads per call keep a fast sender from holding up timers and stop(). The room
        // is worked out anew each time, because feed() changes both the mode and the amount
        // buffered.
        for (int i = 0; i < 16 && master >= 0; ++i) {
            const size_t room = std::min(readRoom(), sizeof buf);
            if (room == 0)
                return;
            const ssize_t got = ::read(master, buf, room);
            if (got <= 0)
                return;
            feed(buf, got);
        }
    }

    std::optional<Clock::time_point> audioDeadline() const
    {
        // Has the same conditions as overdue(). The extra millisecond is there because overdue()
        // tests for strictly later; waking exactly on the limit would find nothing to do.
        if (mode == Mode::Vtx && clockRunning && !starved && !discarding)
            return dryAt() + timing.underrunGrace + 1ms;
        if (mode == Mode::Draining)
            return drainAt;
        return std::nullopt;
    }

    // Bytes the modem takes now: while it holds a full lead of audio it stops reading, as a
    // modem with flow control would.
    size_t readRoom() const
    {
        // Commands, discarded audio and bytes held while draining have no play time to wait for,
        // so they are read freely.
        if (mode != Mode::Vtx || discarding)
            return 4096;
        const int64_t buffered = received - played();
        // A lead of 500 ms is 4000 samples; with 3000 buffered there is room for 1000, which is
        // 2000 bytes in 16-bit format. <DLE> escapes take up bytes without adding samples, so
        // slightly less audio than this may come in.
        const int64_t room = timing.lead.count() * kRate / 1000 - buffered;
        if (room <= 0)
            return 0;
        const int perSample = format == Format::S16 ? 2 : 1;
        return static_cast<size_t>(std::min<int64_t>(room * perSample, 4096));
    }

    // ---- commands

    void feed(const char *data, qsizetype n)
    {
        for (qsizetype i = 0; i < n; ++i) {
            // The mode is looked up again for each byte, since one byte can change it: the
            // carriage return that ends AT+VTX makes the next byte audio.
            switch (mode) {
            case Mode::Command:
                commandByte(data[i]);
                break;
            case Mode::Vtx:
                vtxByte(data[i]);
                break;
            case Mode::Draining:
                pendingInput.append(data + i, n - i);
                return;
            }
        }
        flushChunk();
    }

    void commandByte(char c)
    {
        // Comes before the dialing check on purpose: a line feed after the carriage return of the
        // dial command must not abort that dial.
        if (c == '\n')
            return;
        if (callState == CallState::Dialing) {
            // Any byte stops a dial in progress; the byte still counts as command input.
            log(Event::Kind::Hangup, "dial aborted");
            endCall();
        }
        if (echo && !silentMode && !garbageMode)
            out += c;
        if (c == '\r') {
            // The line and its overflow flag are cleared before the command runs, so the next line
            // starts fresh whatever the command does.
            const QByteArray l = std::exchange(line, {});
            const bool overflow = std::exchange(lineOverflow, false);
            commandLine(l, overflow);
        } else if (c == '\b') {
            line.chop(1);
        } else if (line.size() < kMaxLine) {
            line += c;
        } else {
            // Bytes past the first 256 are lost, so the line is marked and answered with ERROR
            // instead of being run cut short.
            lineOverflow = true;
        }
    }

    void commandLine(const QByteArray &raw, bool overflow)
    {
        if (raw.isEmpty())
            return;
        log(Event::Kind::Command, raw);
        const qsizetype at = raw.toUpper().indexOf("AT");
        if (at < 0)
            return; // bytes before "AT" are noise to a modem
        const QByteArray body = raw.mid(at + 2);
        // Just a lone Z counts, in either case and with blanks around it. It is the one command
        // that gets through in silent and garbage mode.
        const bool reset = body.trimmed().toUpper() == "Z";
        if (silentMode && !reset)
            return;
        if (garbageMode && !reset) {
            sendGarbage();
            return;
        }
        if (overflow) {
            sendResult("ERROR");
            return;
        }
        execute(body);
    }

    // These lines are queued without a Result event, unlike final result codes.
    void sendInfo(const QByteArrayList &info)
    {
        for (const QByteArray &l : info)
            out += "\r\n" + l + "\r\n";
    }

    // Runs the commands of a line from left to right, for example "E0+FCLASS=8;+VSM=130", and
    // gives one final result. A failing command stops the line, but what earlier ones changed
    // stays changed. Info lines are collected and sent before the final OK, a dial or a +VTX; an
    // ERROR from another command discards them.
    void execute(const QByteArray &body)
    {
        QByteArrayList info;
        qsizetype i = 0;
        const qsizetype n = body.size();
        while (i < n) {
            const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
            if (c == ' ' || c == ';') {
                ++i;
                continue;
            }
            if (c == 'D') {
                // The rest of the line is the number, including any semicolon, so nothing can
                // follow a D command.
                const QByteArray number = body.mid(i + 1);
                sendInfo(info);
                if (fclass != 8 || number.trimmed().isEmpty() || callState == CallState::Up) {
                    sendResult("ERROR");
                    return;
                }
                dial(number);
                return;
            }
            if (c == '+') {
                qsizetype j = i + 1;
                while (j < n && std::isalnum(static_cast<unsigned char>(body[j])))
                    ++j;
                const QByteArray name = body.mid(i + 1, j - i - 1).toUpper();
                QByteArray op, arg;
                // Has to be tested before the plain "=", which would otherwise take the question
                // mark as its argument.
                if (j + 1 < n && body[j] == '=' && body[j + 1] == '?') {
                    op = "=?";
                    j += 2;
                } else if (j < n && body[j] == '=') {
                    op = "=";
                    qsizetype k = j + 1;
                    while (k < n && body[k] != ';')
                        ++k;
                    arg = body.mid(j + 1, k - j - 1).trimmed();
                    j = k;
                } else if (j < n && body[j] == '?') {
                    op = "?";
                    ++j;
                }
                i = j;
                // Anything after +VTX on the line is dropped, and CONNECT takes the place of OK.
                if (name == "VTX" && op.isEmpty()) {
                    sendInfo(info);
                    if (fclass != 8 || callState != CallState::Up)
                        sendResult("ERROR");
                    else
                        startVtx();
                    return;
                }
                if (!extended(name, op, arg, &info)) {
                    sendResult("ERROR");
                    return;
                }
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(c))) {
                qsizetype j = i + 1;
                while (j < n && std::isdigit(static_cast<unsigned char>(body[j])))
                    ++j;
                // A missing number reads as 0, so ATH is the same as ATH0.
                const int value = body.mid(i + 1, j - i - 1).toInt();
                i = j;
                if (c == 'Z') {
                    reset();
                    // Leaves the loop, so the rest of the line is ignored and OK follows.
                    break;
                }
                if (!basic(c, value, &info)) {
                    sendResult("ERROR");
                    return;
                }
                continue;
            }
            sendResult("ERROR");
            return;
        }
        sendInfo(info);
        sendResult("OK");
    }

    void reset()
    {
        // Logged before endCall(), which changes the state tested here.
        if (callState == CallState::Dialing || callState == CallState::Up)
            log(Event::Kind::Hangup, "ATZ");
        endCall();
        echo = true;
        fclass = 0;
        vsm = defaultVsm();
        vls = 0;
        vra = 50;
        vrn = 10;
        silentMode = garbageMode = false;
    }

    QByteArray model() const
    {
        return personality == Personality::A ? "EMU VOICE 56K A" : "EMU VOICE 56K B";
    }

    bool basic(char c, int value, QByteArrayList *info)
    {
        switch (c) {
        case 'E':
            // False from this method becomes ERROR in execute().
            if (value > 1)
                return false;
            echo = value == 1;
            return true;
        case 'H':
            if (value != 0)
                return false;
            log(Event::Kind::Hangup, "ATH");
            // This also drops the class to 0, so voice commands after ATH need +FCLASS=8 again.
            endCall();
            return true;
        case 'I':
            if (value == 0)
                *info << "56000";
            else if (value == 3)
                *info << model();
            else
                return false;
            return true;
        default:
            return false;
        }
    }

    // Writes the output just on success. The +VRA and +VRN code relies on this when it passes the
    // register itself: +VRA=300 gives ERROR and keeps the old value.
    static bool number(const QByteArray &s, int lo, int hi, int *out)
    {
        bool ok = false;
        const int v = s.trimmed().toInt(&ok);
        if (!ok || v < lo || v > hi)
            return false;
        *out = v;
        return true;
    }

    bool extended(const QByteArray &name, const QByteArray &op, const QByteArray &arg,
                  QByteArrayList *info)
    {
        if (name == "GMM" && op.isEmpty()) {
            *info << model();
            return true;
        }
        if (name == "FCLASS") {
            if (op == "=?")
                *info << "0,1,1.0,2,8";
            else if (op == "?")
                *info << QByteArray::number(fclass);
            else if (op == "=" &&
                     (arg == "0" || arg == "1" || arg == "1.0" || arg == "2" || arg == "8"))
                fclass = arg == "8" ? 8 : 0;
            else
                return false;
            return true;
        }
        // All V commands fail outside voice class, queries included.
        if (!name.startsWith('V') || fclass != 8)
            return false;
        if (name == "VSM") {
            if (op == "=?") {
                for (const auto &e : vsmList(personality))
                    *info << QByteArray::number(e.code) + ",\"" + e.name + "\"," +
                                 QByteArray::number(e.bits) + ",0,(8000),(0),(0)";
            } else if (op == "?") {
                *info << QByteArray::number(vsm) + ",8000,0,0";
            } else if (op == "=") {
                // Splitting an empty argument still yields one empty part, so parts[0] exists and
                // then fails as a number.
                const QByteArrayList parts = arg.split(',');
                int code = 0, rate = 8000;
                if (!number(parts[0], 0, 255, &code) || !findVsm(personality, code))
                    return false;
                // The rate may be left out but must be 8000 if given; further fields are ignored.
                // vsm changes after all checks have passed.
                if (parts.size() > 1 && !(number(parts[1], 0, 65535, &rate) && rate == 8000))
                    return false;
                vsm = code;
            } else {
                return false;
            }
            return true;
        }
        if (name == "VLS") {
            if (op == "=?") {
                *info << "0,\"\",00000000,00000000,00000000"
                      << "1,\"T\",00000000,00000000,00000000"
                      << "4,\"S\",00000000,00000000,00000000";
            } else if (op == "?") {
                *info << QByteArray::number(vls);
            } else if (op == "=") {
                int v = 0;
                if (!number(arg, 0, 255, &v) ||
                    std::find(std::begin(kVlsLabels), std::end(kVlsLabels), v) ==
                        std::end(kVlsLabels))
                    return false;
                // Kept for the query; the choice has no effect on calls or audio.
                vls = v;
            } else {
                return false;
            }
            return true;
        }
        if (name == "VRA" || name == "VRN") {
            int &reg = name == "VRA" ? vra : vrn;
            if (op == "=?")
                *info << "(0-255)";
            else if (op == "?")
                *info << QByteArray::number(reg);
            else if (op != "=" || !number(arg, 0, 255, &reg))
                return false;
            return true;
        }
        return false;
    }

    // ---- thread

    void run()
    {
        while (!stopping) {
            now = Clock::now();
            if (vanishRequested.exchange(false))
                closePort();
            runDueTimers();
            checkAudio();
            // Comes after the timers and the audio check, so what they queue goes out before the
            // thread sleeps.
            flushOut();

            auto deadline = now + 1s;
            if (!timers.empty())
                deadline = std::min(deadline, timers.begin()->first);
            if (auto a = audioDeadline())
                deadline = std::min(deadline, *a);
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {master, 0, 0}};
            int nfds = 1;
            if (master >= 0) {
                const bool wantRead = readRoom() > 0;
                // While reading is paused, room appears just because time passes, and no
                // descriptor reports that, so the loop looks again after 5 ms.
                if (!wantRead)
                    deadline = std::min(deadline, now + 5ms);
                // POLLOUT is asked for just while output is waiting; a writable port would
                // otherwise end each wait at once.
                fds[1].events =
                    static_cast<short>((wantRead ? POLLIN : 0) | (out.isEmpty() ? 0 : POLLOUT));
                nfds = 2;
            }
            const auto wait = std::max(deadline - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec ts{static_cast<time_t>(ns / 1000000000),
                              static_cast<long>(ns % 1000000000)};
            if (::ppoll(fds, nfds, &ts, nullptr) < 0 && errno != EINTR)
                break;
            // Time has passed in ppoll, and the audio clock must start from when the bytes were
            // found, not from before the sleep.
            now = Clock::now();
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                // Resets the eventfd counter; left unread, it would make the following polls
                // return immediately.
                [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
            }
            if (nfds == 2 && (fds[1].revents & POLLIN))
                readAvailable();
            if (nfds == 2 && (fds[1].revents & (POLLHUP | POLLERR)))
                std::this_thread::sleep_for(
                    5ms); // no slave at all; should not happen while slaveKeep is open
        }
        now = Clock::now();
        // A call still live at stop() is closed and saved here, with no result code or event.
        if (callState == CallState::Dialing || callState == CallState::Up) {
            flushChunk();
            {
                std::lock_guard lock(mutex);
                calls[callIndex - 1].ended = true;
            }
            saveWav();
        }
    }

    // On failure, descriptors already opened stay in the members for start() to release through
    // closeAll().
    bool open(QString *error)
    {
        auto fail = [error](const QString &what) {
            if (error)
                *error = QStringLiteral("modem emulator: %1: %2")
                             .arg(what, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        };
        // readAvailable() and flushOut() depend on non-blocking mode: they go on until the call
        // would block.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0)
            return fail(QStringLiteral("posix_openpt"));
        char name[128];
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            return fail(QStringLiteral("preparing the pseudo-terminal"));
        slavePath = QString::fromLocal8Bit(name);
        slaveKeep = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slaveKeep < 0)
            return fail(QStringLiteral("opening %1").arg(slavePath));
        // Raw, so a DTE that leaves the line discipline alone still gets bytes unchanged and
        // what the modem sends is never echoed back to it by the terminal layer.
        termios t{};
        if (::tcgetattr(slaveKeep, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slaveKeep, TCSANOW, &t);
        }
        if (!linkPath.isEmpty()) {
            const QByteArray link = QFile::encodeName(linkPath);
            QFileInfo fi(linkPath);
            // Just an old symlink is replaced. Any other file at that path is kept, makes
            // symlink() fail and so stops the start.
            if (fi.isSymLink())
                ::unlink(link.constData());
            if (::symlink(name, link.constData()) != 0)
                return fail(QStringLiteral("making the link %1").arg(linkPath));
        }
        if (!outDir.isEmpty() && !QDir().mkpath(outDir)) {
            // fail() builds its text from errno, which mkpath() does not promise to set.
            errno = EACCES;
            return fail(QStringLiteral("creating the output folder %1").arg(outDir));
        }
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            return fail(QStringLiteral("eventfd"));
        return true;
    }

    // The eventfd keeps its count, so a wake sent just before the thread enters ppoll is not lost.
    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
    }

    void closeAll()
    {
        // Setting each descriptor to -1 makes a second call harmless. The thread must have ended
        // first, as it uses them without a lock.
        for (int *fd : {&master, &slaveKeep, &wakeFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (!linkPath.isEmpty() && QFileInfo(linkPath).isSymLink())
            ::unlink(QFile::encodeName(linkPath).constData());
    }
};

ModemEmulator::ModemEmulator(Personality personality, Scenario scenario, QString outputDir)
    : m_engine(std::make_unique<Engine>(personality, std::move(scenario), std::move(outputDir)))
{
}

ModemEmulator::~ModemEmulator()
{
    // The thread uses the engine by reference, so it has to be joined before the engine is
    // destroyed.
    stop();
}

// Both are read by the emulator thread, so they only take effect before start().
void ModemEmulator::setTiming(const Timing &timing)
{
    // A call while the thread runs is ignored without notice.
    if (!m_engine->thread.joinable())
        m_engine->timing = timing;
}

void ModemEmulator::setLinkPath(const QString &path)
{
    if (!m_engine->thread.joinable())
        m_engine->linkPath = path;
}

bool ModemEmulator::start(QString *error)
{
    Engine &e = *m_engine;
    if (e.thread.joinable()) {
        if (error)
            *error = QStringLiteral("modem emulator: already running");
        return false;
    }
    if (!e.open(error)) {
        e.closeAll();
        return false;
    }
    e.stopping = false;
    e.thread = std::thread([&e] { e.run(); });
    return true;
}

QString ModemEmulator::portPath() const
{
    // Set by start() before the thread is launched and not changed by it, so no lock is needed;
    // empty before the first start.
    return m_engine->slavePath;
}

void ModemEmulator::stop()
{
    Engine &e = *m_engine;
    if (!e.thread.joinable())
        return;
    // The flag must be set before the wake, or the thread could use up the wake and go back to
    // sleep. Descriptors are closed after the join because the loop still uses them until then.
    e.stopping = true;
    e.wake();
    e.thread.join();
    e.closeAll();
}

std::vector<Event> ModemEmulator::events() const
{
    std::lock_guard lock(m_engine->mutex);
    return m_engine->events;
}

std::vector<CallRecord> ModemEmulator::calls() const
{
    std::lock_guard lock(m_engine->mutex);
    return m_engine->calls;
}

void ModemEmulator::vanish()
{
    Engine &e = *m_engine;
    if (!e.thread.joinable())
        return;
    e.vanishRequested = true;
    e.wake();
    std::unique_lock lock(e.mutex);
    // log() notifies the same condition for each event, so the predicate filters those out. The
    // wait ends after 2 s even if the port has not closed, and the caller is not told which
    // happened.
    e.changed.wait_for(lock, 2s, [&e] { return e.vanished; });
}

} // namespace orlavo::emu
