/*
 * Plays an operator's whole session against the real program in an X session, with an emulated
 * modem at the other end of a link. The test writes the number list, the message and the
 * emulator's scenario, starts the emulator and then the program, and works the main window by
 * mouse and keyboard. It follows the calls through the emulator's event log, then checks the
 * exported list, the number of hang-ups and recordings, and the sound that one call received.
 */
#include "xsession.h"
#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <gtest/gtest.h>
#include <sndfile.h>

using orlavo::e2e::XSession;

namespace {

// Anchored at both ends, so a window whose title merely contains this text does not match.
const QString kMainName = QStringLiteral("^Orlavo电话广播 V2.2$");

// A 1.5 s, 8 kHz tone sweep as the message.
void writeMessage(const QString &path)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> s(12000);
    // The phase grows with the square of i, so the pitch climbs from 300 Hz to about 1500 Hz at
    // the end. A sweep lines up with itself at one shift only, while a steady tone would match
    // again at every period.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = short(8000 * std::sin(2 * M_PI * (300 + 0.05 * double(i)) * double(i) / 8000.0));
    sf_write_short(f, s.data(), sf_count_t(s.size()));
    sf_close(f);
}

std::vector<double> readSamples(const QString &path)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    // An empty result stands for a file that could not be opened; the test asserts on it before
    // comparing.
    if (!f)
        return {};
    std::vector<double> s(size_t(info.frames) * size_t(info.channels));
    sf_read_double(f, s.data(), sf_count_t(s.size()));
    sf_close(f);
    return s;
}

// Normalised correlation of a and b, b shifted by up to 400 samples.
double bestCorrelation(const std::vector<double> &a, const std::vector<double> &b)
{
    double best = 0;
    // At 8 kHz this lets b start up to about 50 ms late. Each shift is divided by the energy of
    // the overlapping parts alone, so loudness does not matter and 1 is a perfect match.
    for (int lag = 0; lag < 400; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i + size_t(lag) < b.size() && i < a.size(); ++i) {
            ab += a[i] * b[i + size_t(lag)];
            aa += a[i] * a[i];
            bb += b[i + size_t(lag)] * b[i + size_t(lag)];
        }
        // Silence on either side would divide by zero, so such a shift is skipped.
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

// The operator's way: toolbar and row buttons by their place in the window.
struct MainWindow {
    XSession &x;
    QString id;
    void click(int dx, int dy) const
    {
        // The position is asked for at each click, so the offsets stay right if the window has
        // moved.
        const QRect g = x.geometry(id);
        x.xdotool({QStringLiteral("mousemove"), QString::number(g.x() + dx), QString::number(g.y() + dy)});
        x.xdotool({QStringLiteral("click"), QStringLiteral("1")});
    }
    QString active() const
    {
        return x.run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed();
    }
    // With main true it waits until the main window is active, with main false until it is not,
    // which is how an opened dialog is noticed. Returns false when ms run out.
    bool waitActive(bool main, int ms) const
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if ((active() == id) == main)
                return true;
            QThread::msleep(100);
        }
        return false;
    }
    // Types into the dialog that the last click opened, then Enter.
    bool answer(const QString &text) const
    {
        if (!waitActive(false, 8000))
            return false;
        QThread::msleep(500);
        // Selects what the field already holds, so that the typed text replaces it.
        x.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
        x.xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), text});
        x.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        // A file dialog's completer may take the first Return.
        if (!waitActive(true, 1000))
            x.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        // False means that the dialog is still in front, for example because it refused the text.
        const bool back = waitActive(true, 8000);
        QThread::msleep(600);
        return back;
    }
};

TEST(BroadcastE2E, OperatorRunsABroadcastAgainstTheEmulator)
{
    QTemporaryDir work;
    // Setting the variable to a non-empty value keeps the folder, with the log and recordings,
    // after the run.
    work.setAutoRemove(qEnvironmentVariableIsEmpty("ORLAVO_KEEP_E2E"));

    const QString numbers = work.filePath(QStringLiteral("numbers.txt"));
    const QString message = work.filePath(QStringLiteral("message.wav"));
    const QString scenario = work.filePath(QStringLiteral("scenario.txt"));
    const QString out = work.filePath(QStringLiteral("calls"));
    const QString link = work.filePath(QStringLiteral("modem"));
    QDir().mkpath(out);
    ASSERT_TRUE(orlavo::test::writeFile(numbers, "5550001\r\n5550002\r\n5550003\r\n"));
    writeMessage(message);
    // Only the second number presses no key. The checks at the end rest on this: it alone is
    // exported as being without feedback, and its recording is the one compared with the message.
    ASSERT_TRUE(orlavo::test::writeFile(scenario, "5550001 answer ring=1500 keys=400:1\n"
                                                  "5550002 answer ring=1500\n"
                                                  "5550003 answer ring=1500 keys=300:9,600:#\n"));

    QProcess emulator;
    emulator.start(QStringLiteral(EMULATOR_EXE),
                   {QStringLiteral("--personality"), QStringLiteral("A"), QStringLiteral("--scenario"), scenario,
                    QStringLiteral("--link"), link, QStringLiteral("--out"), out});
    // The emulator's first output is taken as the sign that it is up, before the program is
    // started.
    ASSERT_TRUE(emulator.waitForReadyRead(5000));

    XSession x;
    ASSERT_TRUE(x.start()) << x.why().toStdString();
    ASSERT_TRUE(x.startProgram(QStringLiteral(ORLAVO_EXE)));
    const auto id = x.waitForWindow(kMainName, 8000);
    ASSERT_TRUE(id);
    QThread::msleep(600);
    MainWindow w{x, *id};

    // Numbers and message are both loaded before the start button is pressed. Each answer must
    // bring the main window back, or the next click would land while a dialog is open.
    w.click(29, 25); // 导入号码
    ASSERT_TRUE(w.answer(numbers));
    w.click(51, 96); // 播放语音文件：
    ASSERT_TRUE(w.answer(message));
    x.screenshot(x.screenshotDir() + QStringLiteral("/broadcast-ready.png"));
    w.click(83, 25); // 开始广播
    // No serial port here holds a voice modem: the line selection dialog asks for one.
    ASSERT_TRUE(w.answer(link));

    // Three calls, two pauses of 8 s in between.
    QElapsedTimer t;
    t.start();
    bool midShot = false;
    // Polls the log until three hang-ups are in it. The limit of 90 s leaves ample room beyond the
    // 16 s of pauses; running into it does not fail here but at the checks below.
    while (t.elapsed() < 90000) {
        const QString log = QString::fromUtf8(orlavo::test::readFile(out + QStringLiteral("/events.log")));
        // The second number in the log shows that the broadcast has got past the first call, so
        // the picture is taken in mid-run, and only once.
        if (!midShot && log.contains(QStringLiteral("5550002"))) {
            x.screenshot(x.screenshotDir() + QStringLiteral("/broadcast-running.png"));
            midShot = true;
        }
        if (log.count(QStringLiteral("\thangup\t")) >= 3)
            break;
        QThread::msleep(250);
    }
    // After the last call's pause the dial step closes the broadcast once more.
    QThread::msleep(9500);
    const QString end = x.screenshotDir() + QStringLiteral("/broadcast-done.png");
    x.screenshot(end);
    EXPECT_TRUE(midShot);

    // The rows as the operator gets them out: only the call without keys has no feedback.
    const QString exported = work.filePath(QStringLiteral("nofeedback.txt"));
    w.click(191, 25); // 导出反馈
    ASSERT_TRUE(w.answer(exported));
    EXPECT_EQ(orlavo::test::readFile(exported), QByteArray("5550002\r\n"));

    // Both processes are ended before the log is read for the last time, so that nothing is still
    // being written to it.
    x.program()->terminate();
    x.waitForProgramExit(5000);
    emulator.terminate();
    emulator.waitForFinished(3000);
    const QString log = QString::fromUtf8(orlavo::test::readFile(out + QStringLiteral("/events.log")));
    // The loop above stops at three or more; this demands exactly three and so also catches a call
    // made during the wait after it.
    EXPECT_EQ(log.count(QStringLiteral("\thangup\t")), 3) << log.toStdString();
    const QStringList wavs = QDir(out).entryList({QStringLiteral("*.wav")});
    EXPECT_EQ(wavs.size(), 3) << wavs.join(u' ').toStdString();

    // The call without keys heard the whole message.
    const auto heard = readSamples(out + QStringLiteral("/call-002-5550002.wav"));
    const auto sent = readSamples(message);
    ASSERT_FALSE(heard.empty());
    // The message has 12000 samples, so the recording may differ by 120 samples, or 15 ms.
    EXPECT_NEAR(double(heard.size()), double(sent.size()), sent.size() * 0.01);
    EXPECT_GT(bestCorrelation(sent, heard), 0.9);
}

} // namespace
