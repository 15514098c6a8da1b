#pragma once
// What the device tests share: an emulator line, a record of the notices,
// and message files made on the spot.
#include "modem-emulator/emulator.h"
#include "telephony/telephonydevice.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace orlavo::test
{

struct Notice {
    QString what; // "connect", "key 5", "open", "done", "closed", "fail Busy"
    quint64 callId;
    qint64 ms; // steady clock, the emulator's time base
    QString text;
};

class NoticeLog
{
public:
    explicit NoticeLog(TelephonyDevice &device);
    QStringList whats() const;
    const Notice *find(const QString &what) const;
    bool has(const QString &what) const { return find(what) != nullptr; }
    bool waitFor(const QString &what, int ms = 5000) const;
    void clear() { m_notices.clear(); }
    const std::vector<Notice> &all() const { return m_notices; }

private:
    std::vector<Notice> m_notices;
};

struct EmulatorLine {
    // The port is reached through a link of the test's own: a vanished
    // pseudo-terminal's number may be reused by another test's emulator.
    QTemporaryDir dir;
    std::unique_ptr<emu::ModemEmulator> modem;
    QString port;
    EmulatorLine(emu::Personality personality, emu::Scenario scenario);
    std::vector<emu::Event> events(emu::Event::Kind kind) const;
};

// A device on a fresh emulator with the short waits tests use.
struct DeviceOnEmulator {
    EmulatorLine line;
    TelephonyDevice device;
    NoticeLog log{device};
    explicit DeviceOnEmulator(emu::Scenario scenario,
                              emu::Personality personality = emu::Personality::A);
};

LineTiming quickTiming();
qint64 steadyMs();
// Writes a speech-like test message (tones under a syllable envelope).
QString writeMessage(const QString &path, int rate, int channels, int format, double seconds);

} // namespace orlavo::test
