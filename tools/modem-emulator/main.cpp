// modem-emulator [--personality A|B] [--scenario FILE] [--link PATH] [--out DIR]
// Prints the pseudo-terminal's path and answers on it until SIGTERM or SIGINT.
#include "modem-emulator/emulator.h"

#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstring>

using namespace orlavo::emu;

static int usage()
{
    std::fprintf(
        stderr,
        "usage: modem-emulator [--personality A|B] [--scenario FILE] [--link PATH] [--out DIR]\n");
    return 2;
}

// Exit status is 2 for a bad command line, 1 when the scenario cannot be read or parsed or the
// modem cannot start, and 0 after a stop signal.
int main(int argc, char **argv)
{
    Personality personality = Personality::A;
    QString scenarioFile, link, out;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Options and values are taken in pairs, so a lone last word, such as "--link" without a
        // path, ends in the usage text.
        if (i + 1 >= argc)
            return usage();
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (!std::strcmp(a, "--personality")) {
            if (value == QLatin1String("A"))
                personality = Personality::A;
            else if (value == QLatin1String("B"))
                personality = Personality::B;
            else
                return usage();
        } else if (!std::strcmp(a, "--scenario")) {
            scenarioFile = value;
        } else if (!std::strcmp(a, "--link")) {
            link = value;
        } else if (!std::strcmp(a, "--out")) {
            out = value;
        } else {
            return usage();
        }
    }

    // Without a file this default stays in force: no numbers listed, and a fallback that answers
    // after 2000 ms of ringback.
    Scenario scenario;
    if (!scenarioFile.isEmpty()) {
        QFile f(scenarioFile);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "modem-emulator: cannot read %s: %s\n", qPrintable(scenarioFile),
                         qPrintable(f.errorString()));
            return 1;
        }
        QString error;
        scenario = Scenario::parse(f.readAll(), &error);
        // An empty scenario is also a valid result, so only the error text reveals a failed parse.
        if (!error.isEmpty()) {
            std::fprintf(stderr, "modem-emulator: %s: %s\n", qPrintable(scenarioFile),
                         qPrintable(error));
            return 1;
        }
    }

    // Block the stop signals before the emulator thread exists, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // A stop signal that arrives during start() stays pending and ends the sigwait below at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ModemEmulator modem(personality, std::move(scenario), out);
    modem.setLinkPath(link);
    QString error;
    if (!modem.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%s\n", qPrintable(modem.portPath()));
    // A piped stdout is fully buffered, so without the flush a parent process would wait for the
    // path while this one sleeps in sigwait.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    modem.stop();
    return 0;
}
