/*
 * Sets up and drives a broadcast: an emulated modem on a port, a main window whose telephony
 * device is given that port, and a tone as the message. start() comes first, since the import,
 * click and waiting helpers use form and modem unchecked. A test then imports a list, clicks start
 * and steps from call to call with rowThenPause(), which runs the pause handler itself. state()
 * and idle() read the window, while events() and dialed() give the modem's side of the same calls.
 */
#include "broadcast_fixture.h"

#include <QElapsedTimer>
#include "runtime/guard.h"
#include <QTimer>
#include <cmath>
#include <sndfile.h>

namespace orlavo::test {

QString writeTone(const QString &path, int ms)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    // An empty path ends up in Edit5, and the window then refuses to start for want of a message
    // file.
    if (!f)
        return {};
    // At 8000 Hz a millisecond is 8 samples, so 200 ms make 1600. The peak of 6000 stays well
    // inside the 16-bit range.
    std::vector<short> s(size_t(ms) * 8);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = short(6000 * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0));
    sf_write_short(f, s.data(), sf_count_t(s.size()));
    sf_close(f);
    return path;
}

void BroadcastFixture::start(emu::Scenario scenario, emu::Personality personality, int messageMs)
{
    modem = std::make_unique<emu::ModemEmulator>(personality, std::move(scenario),
                                                 dir.filePath(QStringLiteral("calls")));
    modem->setTiming(modemTiming);
    const QString link = dir.filePath(QStringLiteral("modem"));
    if (linkPort)
        modem->setLinkPath(link);
    QString error;
    // ASSERT returns from start() alone, so form stays empty when the emulator does not come up;
    // TearDown() tests it separately for that reason.
    ASSERT_TRUE(modem->start(&error)) << error.toStdString();

    TForm1Options o;
    o.exePath = dir.filePath(QStringLiteral("orlavo"));
    o.showSplash = false;
    form = std::make_unique<TForm1>(o);
    form->ApdTapiDevice1->setLineProvider(std::make_shared<FixedLineProvider>(
        std::vector<LineInfo>{{linkPort ? link : modem->portPath(), QStringLiteral("emulator"), true}}));
    // Works on a copy of the present timing, so the fields not set here keep their values.
    LineTiming timing = form->ApdTapiDevice1->lineTiming();
    timing.request = std::chrono::milliseconds(3000);
    timing.connect = std::chrono::milliseconds(4000);
    timing.ringbackNeverSeconds = 4; // 4 steps of the emulator's scaled second
    form->ApdTapiDevice1->setLineTiming(timing);

    message = writeTone(dir.filePath(QStringLiteral("message.wav")), messageMs);
    form->ui()->Edit5->setText(message);
    // The settings file outlives a test: no prefix left from an earlier one.
    form->ui()->Edit3->clear();
}

void BroadcastFixture::import(const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("numbers.txt"));
    ASSERT_TRUE(writeFile(path, bytes));
    // Queued before the click, because click() runs the handler, and with it the dialog, before it
    // returns.
    dialogs.fileAnswers.push_back(path);
    form->ui()->SpeedButton1->click();
}

void BroadcastFixture::unplug()
{
    QFile::remove(dir.filePath(QStringLiteral("modem")));
}

void BroadcastFixture::reimport(const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("numbers-again.txt"));
    ASSERT_TRUE(writeFile(path, bytes));
    dialogs.fileAnswers.push_back(path);
    form->ui()->SpeedButton8->click();
}

bool BroadcastFixture::rowThenPause(int n, int ms)
{
    // At least n rows are enough, so a row already there passes at once. The limit ms holds for
    // each of the two waits, so the whole can take twice as long.
    if (!waitFor([&] { return rows() >= n; }, ms)) {
        ADD_FAILURE() << "call " << n << " got no row";
        return false;
    }
    if (!firePause(ms)) {
        ADD_FAILURE() << "no pause after call " << n;
        return false;
    }
    return true;
}

void BroadcastFixture::TearDown()
{
    if (!HasFailure() || !modem)
        return;
    for (const auto &e : modem->events())
        fprintf(stderr, "  modem %8lld call %d %s %s\n", static_cast<long long>(e.ms), e.call,
                emu::kindName(e.kind), e.detail.constData());
    if (form)
        fprintf(stderr, "  panel4=%s shown=%d\n", qPrintable(form->panelText(4)), int(dialogs.shown.size()));
    for (const auto &s : dialogs.shown)
        fprintf(stderr, "  shown: %s\n", qPrintable(s.text));
}

bool BroadcastFixture::waitFor(const std::function<bool()> &cond, int ms)
{
    return QTest::qWaitFor(cond, ms);
}

bool BroadcastFixture::firePause(int ms)
{
    if (!waitFor([&] { return form->Timer2->isActive(); }, ms))
        return false;
    EXPECT_EQ(form->Timer2->interval(), 8000);
    // The handler has run when this returns, so a test can check the panels for the next dial
    // straight away.
    guarded([&] { form->Timer2Timer(form->Timer2); });
    return true;
}

// GoogleTest finds this by the argument type and uses it to show both states when a comparison
// fails.
void PrintTo(const BroadcastState &s, std::ostream *os)
{
    *os << "{import " << s.importEnabled << " start " << s.startEnabled << " stop " << s.stopEnabled
        << " StopRequested " << s.stopRequested << " DialIndex " << s.dialIndex << " panel3 \""
        << s.panel3.toStdString() << "\" panel4 \"" << s.panel4.toStdString() << "\" rows " << s.rows
        << "}";
}

BroadcastState BroadcastFixture::state() const
{
    const auto *ui = form->ui();
    // Filled by position, so the order must follow BroadcastState; two of the four bools swapped
    // would still compile.
    return {ui->SpeedButton1->isEnabled(), ui->SpeedButton2->isEnabled(), ui->SpeedButton3->isEnabled(),
            form->StopRequested, form->DialIndex, form->panelText(3), form->panelText(4), rows()};
}

// Judged by the three buttons alone. A call may still be running: after the last dial this is true
// before that call has its row.
bool BroadcastFixture::idle() const
{
    const auto *ui = form->ui();
    return ui->SpeedButton1->isEnabled() && ui->SpeedButton2->isEnabled() && !ui->SpeedButton3->isEnabled();
}

std::vector<emu::Event> BroadcastFixture::events(emu::Event::Kind kind) const
{
    std::vector<emu::Event> out;
    for (const auto &e : modem->events())
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

QStringList BroadcastFixture::dialed() const
{
    QStringList out;
    for (const auto &e : events(emu::Event::Kind::Dial))
        out << QString::fromUtf8(e.detail);
    return out;
}

} // namespace orlavo::test
