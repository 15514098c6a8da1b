// The pause between two calls of a real broadcast, seen where it matters:
// at the modem, from one call's hang-up (ATH) to the next call's dial.
// The main window runs with its own pause timer; nothing is fired by hand.
//
//   bench_broadcast [calls]   (default 21: 20 pauses)
#include "Unit2.h"
#include "ui_Unit2.h"

#include "modem-emulator/emulator.h"
#include "runtime/dialogs.h"
#include "telephony/lines.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace orlavo;

int main(int argc, char **argv)
{
    // Set before the application and the window exist, so that whatever looks up the configuration
    // folder finds the temporary one.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);

    // N calls give N - 1 pauses, so at least two are needed; text that atoi cannot read becomes 0
    // and is raised to 2.
    const int calls = argc > 1 ? std::max(2, atoi(argv[1])) : 21;
    QTemporaryDir dir;
    // Declared before the scope and the window, so the scripted answers outlive both of their
    // users.
    ScriptedDialogs dialogs;
    ScopedDialogs scope(&dialogs);

    // Calls short and alike, so the figure is the pause and not the call.
    emu::ModemEmulator modem(emu::Personality::A, emu::Scenario().otherwise(emu::FarEnd::answerWithoutRingback()));
    // Only the modem's own delays shrink; the window's pause timer keeps its full length.
    modem.setTiming(emu::Timing{}.scaled(0.05));
    QString error;
    if (!modem.start(&error)) {
        fprintf(stderr, "emulator: %s\n", qPrintable(error));
        return 1;
    }

    TForm1Options options;
    options.exePath = dir.filePath(QStringLiteral("orlavo"));
    options.showSplash = false;
    TForm1 form(options);
    form.ApdTapiDevice1->setLineProvider(std::make_shared<FixedLineProvider>(
        std::vector<LineInfo>{{modem.portPath(), QStringLiteral("emulator"), true}}));
    // Read, changed in one field and written back, so the other limits keep the device's values.
    LineTiming timing = form.ApdTapiDevice1->lineTiming();
    timing.ringbackNeverSeconds = 4;
    form.ApdTapiDevice1->setLineTiming(timing);

    std::vector<int16_t> tone(8000 / 5); // 200 ms
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(6000 * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0));
    const QString message = dir.filePath(QStringLiteral("message.wav"));
    emu::writeWav(message, tone);
    form.ui()->Edit5->setText(message);
    // With an empty prefix the dialed string is the bare number from the list.
    form.ui()->Edit3->clear();

    QByteArray list;
    for (int i = 0; i < calls; ++i)
        list += QByteArray::number(5550100 + i) + "\r\n";
    const QString numbers = dir.filePath(QStringLiteral("numbers.txt"));
    QFile f(numbers);
    // A short write counts as a failure too, since a shortened list would give fewer calls than
    // the checks below expect.
    if (!f.open(QIODevice::WriteOnly) || f.write(list) != list.size()) {
        fprintf(stderr, "cannot write %s\n", qPrintable(numbers));
        return 1;
    }
    // Closing flushes the buffered bytes before the window opens the same file by name.
    f.close();
    // Queued before the click, because the click runs the whole import, its file dialog included,
    // before it returns.
    dialogs.fileAnswers.push_back(numbers);
    form.ui()->SpeedButton1->click();
    // With BENCH_BROADCAST_EVENTS set: when the pause timer fires and when its dial step is done.
    struct FireLog : QObject {
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Timer)
                fprintf(stderr, "%.3f timer fires\n",
                        std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now().time_since_epoch()).count());
            // Returning false lets the timer handle its own event; true would swallow the timeout
            // and the next number would not be dialed.
            return false;
        }
    } fireLog;
    if (qEnvironmentVariableIsSet("BENCH_BROADCAST_EVENTS"))
        form.Timer2->installEventFilter(&fireLog);
    // The click returns once the first number is dialed; the rest of the broadcast runs on events
    // inside the wait below.
    form.ui()->SpeedButton2->click();

    // Over when the last call has its row and has been hung up: its pause measures nothing.
    const auto *ui = form.ui();
    // Button2Click adds the row, hangs up and only then starts Timer2, so an active timer beside
    // the full row count means the last hang-up is over. The limit is 15 s a call, 315 s for 21
    // calls.
    const bool done = QTest::qWaitFor(
        [&] { return ui->ListView1->topLevelItemCount() == calls && form.Timer2->isActive(); },
        calls * 15000);
    // A failed call adds no row, so a single one already makes the wait run out.
    if (!done || ui->ListView1->topLevelItemCount() != calls || !form.failedCalls().empty()) {
        fprintf(stderr, "broadcast did not complete: %d rows, %zu failed, panel 4 %s\n",
                ui->ListView1->topLevelItemCount(), form.failedCalls().size(), qPrintable(form.panelText(4)));
        for (const auto &s : dialogs.shown)
            fprintf(stderr, "  shown: %s\n", qPrintable(s.text));
        return 1;
    }

    if (qEnvironmentVariableIsSet("BENCH_BROADCAST_EVENTS"))
        for (const auto &e : modem.events())
            fprintf(stderr, "%.3f call %d %s %s\n",
                    std::chrono::duration<double, std::milli>(e.at.time_since_epoch()).count(), e.call,
                    emu::kindName(e.kind), e.detail.constData());
    std::vector<double> pauses;
    // A negative value means that no hang-up is waiting for its dial, as before the first call.
    double hangupAt = -1;
    for (const auto &e : modem.events()) {
        const double ms = std::chrono::duration<double, std::milli>(e.at.time_since_epoch()).count();
        // Pairs a hang-up with the next dial: ATH at 1000 ms and a dial at 9003 ms give a pause of
        // 8003 ms. The first dial has no hang-up before it and is passed over.
        if (e.kind == emu::Event::Kind::Hangup && e.detail == "ATH") {
            hangupAt = ms;
        } else if (e.kind == emu::Event::Kind::Dial && hangupAt >= 0) {
            pauses.push_back(ms - hangupAt);
            printf("pause %2zu: %.1f ms\n", pauses.size(), pauses.back());
            hangupAt = -1;
        }
    }
    // Any other count means that a hang-up or a dial went unpaired, so the figures would not cover
    // the whole broadcast.
    if (pauses.size() != size_t(calls - 1)) {
        fprintf(stderr, "expected %d pauses, found %zu\n", calls - 1, pauses.size());
        return 1;
    }
    std::vector<double> sorted = pauses;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    // An even count averages the middle two: with 20 pauses, those at indexes 9 and 10 of the
    // sorted copy.
    const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
    // the pause furthest from the 8 s it should be
    const double worst = *std::max_element(pauses.begin(), pauses.end(), [](double a, double b) {
        // Compares distances, not lengths: 8025 ms is worse than 7990 ms, as 25 exceeds 10.
        return std::abs(a - 8000) < std::abs(b - 8000);
    });
    printf("calls=%d pause_ms_median=%.1f pause_ms_worst=%.1f\n", calls, median, worst);
    modem.stop();
    return 0;
}
