/*
 * Puts a telephony device on an emulated modem and records what it reports, so tests can compare
 * plain strings and times. The device's signals end up as entries in a NoticeLog, in order of
 * arrival, and waitFor() runs the event loop until a named entry is there. EmulatorLine starts the
 * modem, and DeviceOnEmulator hands its port to the device before a test dials. writeMessage()
 * makes the sound files that are played into the call.
 */
#include "devicetestkit.h"

#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

namespace orlavo::test
{

using namespace std::chrono_literals;

// Tests match these strings literally, as in "fail Busy", so renaming one breaks the expectations
// built on it.
static const char *failureName(CallFailure f)
{
    switch (f) {
    case CallFailure::Busy:
        return "Busy";
    case CallFailure::NoAnswer:
        return "NoAnswer";
    case CallFailure::NoDialTone:
        return "NoDialTone";
    case CallFailure::Failed:
        return "Failed";
    case CallFailure::PortLost:
        return "PortLost";
    }
    return "?";
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

NoticeLog::NoticeLog(TelephonyDevice &device)
{
    QObject::connect(&device, &TelephonyDevice::tapiConnect, &device, [this](quint64 id) {
        m_notices.push_back({"connect", id, steadyMs(), {}});
    });
    QObject::connect(&device, &TelephonyDevice::tapiDtmf, &device,
                     [this](quint64 id, char d, int err) {
                         m_notices.push_back({QStringLiteral("key ") + QLatin1Char(d), id,
                                              steadyMs(), QString::number(err)});
                     });
    QObject::connect(
        &device, &TelephonyDevice::tapiWaveNotify, &device, [this](quint64 id, TWaveMessage m) {
            // Indexed by the numeric value of the message, so the order here must follow the
            // enumeration's.
            const char *names[] = {"open", "done", "closed", "ropen", "rdone", "rclosed"};
            m_notices.push_back({names[int(m)], id, steadyMs(), {}});
        });
    QObject::connect(
        &device, &TelephonyDevice::tapiFail, &device,
        [this](quint64 id, CallFailure f, const QString &text) {
            m_notices.push_back({QStringLiteral("fail ") + failureName(f), id, steadyMs(), text});
        });
}

QStringList NoticeLog::whats() const
{
    QStringList out;
    for (const Notice &n : m_notices)
        out << n.what;
    return out;
}

const Notice *NoticeLog::find(const QString &what) const
{
    for (const Notice &n : m_notices) {
        if (n.what == what)
            return &n;
    }
    return nullptr;
}

bool NoticeLog::waitFor(const QString &what, int ms) const
{
    // A notice already in the log satisfies the wait at once. Call clear() first when a later one
    // of the same name is meant.
    return QTest::qWaitFor([&] { return has(what); }, ms);
}

EmulatorLine::EmulatorLine(emu::Personality personality, emu::Scenario scenario)
    : modem(std::make_unique<emu::ModemEmulator>(personality, std::move(scenario)))
{
    modem->setTiming(emu::Timing{}.scaled(0.1));
    modem->setLinkPath(dir.filePath(QStringLiteral("modem")));
    QString error;
    // Fatal assertions can't be used in a constructor, so a failed start is only recorded and
    // construction goes on.
    if (!modem->start(&error))
        ADD_FAILURE() << "emulator: " << error.toStdString();
    port = dir.filePath(QStringLiteral("modem"));
}

std::vector<emu::Event> EmulatorLine::events(emu::Event::Kind kind) const
{
    std::vector<emu::Event> out;
    for (const emu::Event &e : modem->events()) {
        if (e.kind == kind)
            out.push_back(e);
    }
    return out;
}

LineTiming quickTiming()
{
    LineTiming t;
    t.request = 1000ms;
    t.connect = 3000ms;
    // the emulator's cadence runs ten times fast, its +VRA/+VRN units with it
    return t;
}

DeviceOnEmulator::DeviceOnEmulator(emu::Scenario scenario, emu::Personality personality)
    : line(personality, std::move(scenario))
{
    // The line member is declared before the device, so its port is ready here and the emulator
    // outlives the device on destruction.
    device.setLineProvider(
        std::make_shared<FixedLineProvider>(std::vector<LineInfo>{{line.port, "emulator", true}}));
    device.setLineTiming(quickTiming());
}

QString writeMessage(const QString &path, int rate, int channels, int format, double seconds)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!f) {
        ADD_FAILURE() << "cannot write " << path.toStdString() << ": " << sf_strerror(nullptr);
        return path;
    }
    const auto frames = sf_count_t(seconds * rate);
    std::vector<float> data(size_t(frames * channels));
    for (sf_count_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double envelope = 0.5 * (1 - std::cos(2 * M_PI * 3.3 * t)); // syllables
        const double pitch = 180 + 60 * std::sin(2 * M_PI * 0.7 * t);
        double v = 0;
        // The weights 1/h add up to at most 2.72, and 0.3 times that is about 0.82, so samples
        // stay below full scale and don't clip.
        for (int h = 1; h <= 8; ++h) // harmonics up to about 2 kHz
            v += std::sin(2 * M_PI * pitch * h * t + h) / h;
        // The second channel is a quieter copy of the first: a stereo average is 0.9 times the
        // first channel, the same waveform.
        for (int c = 0; c < channels; ++c)
            data[size_t(i * channels + c)] = float(0.3 * envelope * v * (c == 0 ? 1.0 : 0.8));
    }
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    return path;
}

} // namespace orlavo::test
