// Calls through the modem emulator, timed on the emulator's own clock:
// connect to first audio byte, key to abort, and underruns over a long
// message while the user-interface thread is blocked.
#include "modem-emulator/emulator.h"
#include "telephony/telephonydevice.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sndfile.h>

using namespace orlavo;
using Kind = emu::Event::Kind;
using namespace std::chrono_literals;

namespace
{
// The tone has 44100 frames a second in stereo, while the emulator's samples are counted at 8000 a
// second below, so playing it includes a conversion.
QString writeTone(const QString &path, double seconds)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    const auto frames = sf_count_t(seconds * info.samplerate);
    // Two values for each frame: 2.0 s are 88200 frames and 176400 values, left and right side by
    // side and equal.
    std::vector<short> data(size_t(frames) * 2);
    for (sf_count_t i = 0; i < frames; ++i) {
        const double t = double(i) / info.samplerate;
        data[size_t(2 * i)] = data[size_t(2 * i + 1)] = short(8000 * std::sin(2 * M_PI * 440 * t));
    }
    sf_writef_short(f, data.data(), frames);
    // Closing completes the file, which must happen before the device is told to play it.
    sf_close(f);
    return path;
}

// Runs this thread's events until done() or the time is up.
template <typename F> bool waitFor(F done, int ms)
{
    // The nested event loop lets the device's signals reach their handlers on this thread, and the
    // condition is looked at every 5 ms. That step does not blur the results, because they come
    // from the emulator's own event times.
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= ms)
            loop.quit();
    });
    poll.start(5);
    // Skips the loop when the condition already holds, as otherwise it would run at least until
    // the first poll.
    if (!done())
        loop.exec();
    // Asked once more, so the result tells a met condition from a timeout.
    return done();
}

double msBetween(const emu::Event &from, const emu::Event &to)
{
    return std::chrono::duration<double, std::milli>(to.at - from.at).count();
}

// No samples give NAN, so a run in which every call failed still prints its lines instead of
// indexing an empty vector.
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One emulator with one device attached to it. The modem is declared first, so it exists before
// the device and is destroyed after it, and the port does not vanish under a device in use.
struct Line {
    emu::ModemEmulator modem;
    TelephonyDevice device;
    bool connected = false, closed = false, failed = false;
    Line(emu::Scenario scenario) : modem(emu::Personality::A, std::move(scenario))
    {
        modem.setTiming(emu::Timing{}.scaled(0.1)); // call set-up fast; the audio clock stays real
        QString error;
        if (!modem.start(&error))
            qFatal("emulator: %s", qPrintable(error));
        device.setLineProvider(std::make_shared<FixedLineProvider>(
            std::vector<LineInfo>{{modem.portPath(), "emulator", true}}));
        LineTiming t;
        // Both limits are below the 10 s that main waits for a call.
        t.request = 2000ms;
        t.connect = 5000ms;
        device.setLineTiming(t);
        // The end of the message is taken from waPlayClose, whether it played to its end or a key
        // stopped it.
        QObject::connect(&device, &TelephonyDevice::tapiWaveNotify, &device,
                         [this](quint64, TWaveMessage m) {
                             if (m == TWaveMessage::waPlayClose)
                                 closed = true;
                         });
        QObject::connect(&device, &TelephonyDevice::tapiFail, &device, [this] { failed = true; });
    }
    // Returns copies in the order in which they happened, so index 0 is the first event of that
    // kind in the call.
    std::vector<emu::Event> events(Kind kind, int call) const
    {
        std::vector<emu::Event> out;
        for (const auto &e : modem.events()) {
            if (e.kind == kind && e.call == call)
                out.push_back(e);
        }
        return out;
    }
};
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser args;
    args.addHelpOption();
    args.addOption({"calls", "calls to time", "n", "20"});
    args.addOption({"message-seconds", "length of the long message", "s", "60"});
    args.addOption({"block-ms", "how long the UI thread is blocked during it", "ms", "5000"});
    args.process(app);
    const int calls = args.value("calls").toInt();
    const double longSeconds = args.value("message-seconds").toDouble();
    const int blockMs = args.value("block-ms").toInt();
    QTemporaryDir dir;
    const QString shortMessage = writeTone(dir.filePath("short.wav"), 2.0);
    const QString longMessage = writeTone(dir.filePath("long.wav"), longSeconds);

    // 1. connect to first audio, key to abort: the message starts from the
    // connect notice, as the dialer does, and a key at 300 ms stops it
    std::vector<double> connectToAudio, keyToAbort;
    {
        Line line(emu::Scenario().otherwise(emu::FarEnd::answer(150).key(300, '5')));
        // Connected once for all the calls on this line, so every connect notice starts the
        // message without a detour through main's loop.
        QObject::connect(&line.device, &TelephonyDevice::tapiConnect, &line.device,
                         [&](quint64) { line.device.playWaveFile(shortMessage); });
        for (int i = 1; i <= calls; ++i) {
            // Cleared before dialing, since the flags still hold the end of the previous call and
            // the wait would be over at once.
            line.closed = line.failed = false;
            // The loop counter also serves as the emulator's call number in the lookups below, so
            // each pass must place exactly one call.
            line.device.dial(QByteArray::number(1000 + i));
            if (!waitFor([&] { return line.closed || line.failed; }, 10000) || line.failed)
                std::fprintf(stderr, "call %d did not complete\n", i);
            // Hangs up before the events are read and before the next dial, also after a call that
            // did not complete.
            line.device.cancelCall();
            const auto vcon = line.events(Kind::Vcon, i);
            const auto audio = line.events(Kind::FirstAudio, i);
            const auto key = line.events(Kind::Key, i);
            const auto abort = line.events(Kind::Abort, i);
            // A call lacking one of the two events is left out, so the printed count can be lower
            // than the number of calls asked for.
            if (!vcon.empty() && !audio.empty())
                connectToAudio.push_back(msBetween(vcon[0], audio[0]));
            if (!key.empty() && !abort.empty())
                keyToAbort.push_back(msBetween(key[0], abort[0]));
        }
    }
    // The largest value needs its own test for an empty vector, because max_element would return
    // the end, which must not be read.
    std::printf(
        "connect->first audio ms: median %.2f, max %.2f over %zu calls\n", median(connectToAudio),
        connectToAudio.empty() ? NAN
                               : *std::max_element(connectToAudio.begin(), connectToAudio.end()),
        connectToAudio.size());
    std::printf("key->abort ms: median %.2f, max %.2f over %zu calls\n", median(keyToAbort),
                keyToAbort.empty() ? NAN : *std::max_element(keyToAbort.begin(), keyToAbort.end()),
                keyToAbort.size());

    // 2. a long message while this (the user-interface) thread is blocked
    int underruns = -1;
    {
        // A new line has its own emulator, so the long message is the first call in its records.
        Line line(emu::Scenario().otherwise(emu::FarEnd::answer(150)));
        line.device.dial("2000");
        bool connected = false;
        QObject::connect(&line.device, &TelephonyDevice::tapiConnect, &line.device,
                         [&](quint64) { connected = true; });
        waitFor([&] { return connected || line.failed; }, 10000);
        line.device.playWaveFile(longMessage);
        // The condition never holds, so this simply runs events for a quarter of the message, 15 s
        // of 60, and the block falls in the middle of playback.
        waitFor([] { return false; }, int(longSeconds * 1000 / 4));
        QElapsedTimer blocked;
        blocked.start();
        // No event of this thread is handled meanwhile. With the defaults the block covers about
        // 15 s to 20 s of the message, and playback has to go on without this thread.
        QThread::msleep(blockMs); // an import or a generation hogging the thread
        std::printf("user-interface thread blocked for %lld ms during the message\n",
                    static_cast<long long>(blocked.elapsed()));
        // Allows the full length and 10 s more, although part of the message has already been
        // played by now.
        waitFor([&] { return line.closed || line.failed; }, int(longSeconds * 1000) + 10000);
        line.device.cancelCall();
        const auto records = line.modem.calls();
        // Without a record, underruns stays at -1 in the last line, which tells a missing call
        // from one with no underruns.
        if (!records.empty()) {
            underruns = records[0].underruns;
            // The expected count is 8000 samples a second, 480000 for 60 s; fewer received samples
            // mean that part of the message was lost.
            std::printf("long message: %zu samples received of %lld, underruns %d\n",
                        records[0].samples.size(),
                        static_cast<long long>(std::llround(longSeconds * 8000)), underruns);
        }
    }
    std::printf("calls=%zu connect_to_audio_ms=%.2f key_to_abort_ms=%.2f underruns=%d\n",
                connectToAudio.size(), median(connectToAudio), median(keyToAbort), underruns);
    return 0;
}
