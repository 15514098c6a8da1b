// Times the number list generator against `seq 0 N-1 > file` in the same
// folder and prints, last, "lines=... gen_s=... seq_s=... ratio=..." with
// ratio = seq_s / gen_s (medians over the runs).
//
// Before timing, the window itself writes a file for the same inputs (front
// "138", counts from 0, empty rear) over a smaller range; the generated file
// must begin with exactly those bytes, and the whole of it must equal lines
// formed one by one the plain way. A mismatch ends the program with status 1
// and without the last line.
#include "generator.h"
#include "qelkit.h"

#include "runtime/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace orlavo;
using Clock = std::chrono::steady_clock;

namespace {

// The line count is 64-bit because its upper limit, 2147483648, is one more than a qint32 can
// hold.
struct Options {
    qint64 lines = 100000000;
    int runs = 5;
    QString dir;
    qint64 windowLines = 1000000;
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "bench_generator: %s\n", what);
    std::exit(1);
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Takes a copy, so sorting leaves the caller's run order alone. The vector must not be empty,
// which parse() ensures by asking for at least one run. Four runs average v[1] and v[2].
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both ends are included, hence the minus one: 1 line is the range 0 to 0, and the largest count,
// 2147483648, ends at 2147483647, which still fits the qint32.
NumberRange benchRange(qint64 lines)
{
    NumberRange r;
    r.front = "138";
    r.first = 0;
    r.last = qint32(lines - 1);
    return r;
}

// The clock covers opening, writing and closing the file, as the other side's time also includes
// creating its file and ending its output.
double timeGenerator(const QString &path, const NumberRange &range)
{
    const auto start = Clock::now();
    OutputFile out(path);
    const WriteResult result = writeNumberLines(out.fd(), range);
    if (result.error != 0)
        fail(std::strerror(result.error));
    // Closed by hand so that the cost of closing falls inside the measured time.
    out.close();
    return seconds(Clock::now() - start);
}

// Sends the child's standard output straight into the file, so no byte passes through this process
// and adds to the time. Both bounds given to seq are included, so it writes exactly the requested
// number of lines.
double timeSeq(const QString &path, qint64 lines)
{
    const QByteArray native = QFile::encodeName(path);
    // Must live until the spawn, because argv holds only a pointer into it.
    const QByteArray last = QByteArray::number(lines - 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, native.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0666);
    char *argv[] = {const_cast<char *>("seq"), const_cast<char *>("0"),
                    const_cast<char *>(last.constData()), nullptr};
    // The names and file actions are prepared before this point, so only starting, running and
    // ending the child is timed.
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "seq", &actions, nullptr, argv, environ) != 0)
        fail("cannot start seq");
    int status = 0;
    // A signal can interrupt the wait. Without the retry, status would still be 0 and pass for a
    // successful exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double s = seconds(Clock::now() - start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("seq failed");
    return s;
}

// The file the window writes for front "138", 0 .. lines-1, empty rear.
QByteArray windowOutput(const QString &path, qint64 lines)
{
    // The window asks for its file through dialogs(), so the scripted answer must be in place
    // before the click.
    ScriptedDialogs d;
    ScopedDialogs scope(&d);
    d.fileAnswers.push_back(path);
    TqelForm form;
    // The fields are found by object name, so a name changed in the form has to be changed here
    // too.
    form.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("138"));
    form.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QStringLiteral("0"));
    form.findChild<QLineEdit *>(QStringLiteral("Edit3"))->setText(QString::number(lines - 1));
    form.findChild<QToolButton *>(QStringLiteral("SpeedButton1"))->click();
    // An exception in the click handler ends in the exception box and the click returns normally,
    // so the recorded boxes are the only sign of failure.
    if (!d.exceptions().isEmpty())
        fail(qPrintable(d.exceptions().constFirst()));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read the window's file");
    return f.readAll();
}

// Compares the generated file with the window's bytes and with lines made one by one.
void verify(const QString &path, const NumberRange &range, const QByteArray &fromWindow)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail("cannot read the generated file");
    // The cheap test comes first. For front "138" and 0 to 9 the right size is 10 lines of 3 + 1 +
    // 2 bytes, 60 in all.
    if (quint64(f.size()) != outputSize(range))
        fail("generated file has the wrong size");
    // The window's bytes can be a prefix because both sequences start at 0 and parse() keeps the
    // window's count no larger than the full one.
    if (f.read(fromWindow.size()) != fromWindow)
        fail("generated file differs from the window's output");
    // Goes back to the start, so the plain comparison covers the prefix as well.
    f.seek(0);
    std::vector<char> expected;
    // Counts in 64 bits, as the step past a last value of 2147483647 would overflow a qint32.
    qint64 count = range.first;
    const qint64 last = range.last;
    while (count <= last) {
        expected.clear();
        // Builds whole lines until the block reaches 1 MiB, so memory stays bounded for a file of
        // many gigabytes and no line is split between two blocks.
        for (; count <= last && expected.size() < (1 << 20); ++count) {
            // A 64-bit number needs at most 20 characters with its sign, so the conversion cannot
            // run out of room.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, count).ptr;
            expected.insert(expected.end(), range.front.begin(), range.front.end());
            expected.insert(expected.end(), digits, end);
            expected.insert(expected.end(), range.rear.begin(), range.rear.end());
            expected.push_back('\r');
            expected.push_back('\n');
        }
        const QByteArray got = f.read(qint64(expected.size()));
        // The sizes are compared first, which catches a short read and keeps memcmp inside the
        // bytes really read.
        if (size_t(got.size()) != expected.size() ||
            std::memcmp(got.constData(), expected.data(), expected.size()) != 0)
            fail("generated file differs from lines made one by one");
    }
    if (!f.atEnd())
        fail("generated file is longer than its lines");
}

// Exits with status 2 on an unknown option, a missing value or text that is no number; values out
// of range go to fail() and status 1.
Options parse(const QStringList &args)
{
    Options o;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option given last has no value, so it matches none of the branches that need one and
        // ends in the usage text.
        const bool hasValue = i + 1 < args.size();
        bool ok = true;
        if (a == QLatin1String("--lines") && hasValue)
            o.lines = args[++i].toLongLong(&ok);
        else if (a == QLatin1String("--runs") && hasValue)
            o.runs = args[++i].toInt(&ok);
        else if (a == QLatin1String("--dir") && hasValue)
            o.dir = args[++i];
        else if (a == QLatin1String("--window-lines") && hasValue)
            o.windowLines = args[++i].toLongLong(&ok);
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: bench_generator [--lines N] [--runs R] [--dir FOLDER] "
                         "[--window-lines N]\n");
            std::exit(2);
        }
    }
    // The last number is lines - 1 and must fit a qint32, which allows 2147483648 lines but not
    // one more.
    if (o.lines < 1 || o.lines > qint64(std::numeric_limits<qint32>::max()) + 1 || o.runs < 1)
        fail("lines must be 1 .. 2147483648 and runs at least 1");
    o.windowLines = std::clamp<qint64>(o.windowLines, 1, o.lines);
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Qt has already taken its own options out of this list, so they do not reach parse() as
    // unknown ones.
    const Options o = parse(app.arguments());

    // The folder is made under the chosen one, so both sides write to the same disk; it is removed
    // with its contents when main returns.
    QTemporaryDir scratch(QDir(o.dir.isEmpty() ? QDir::currentPath() : o.dir)
                              .filePath(QStringLiteral("bench_generator-XXXXXX")));
    if (!scratch.isValid())
        fail("cannot make a folder for the files");
    const QString genPath = scratch.filePath(QStringLiteral("generated.txt"));
    const QString seqPath = scratch.filePath(QStringLiteral("seq.txt"));
    const QString windowPath = scratch.filePath(QStringLiteral("window.txt"));
    const NumberRange range = benchRange(o.lines);
    std::printf("folder: %s\n", qPrintable(scratch.path()));

    // Done before any timing and kept in memory, so the window's file can go before the runs
    // begin.
    const QByteArray fromWindow = windowOutput(windowPath, o.windowLines);
    QFile::remove(windowPath);

    std::vector<double> gen, seq;
    for (int run = 1; run <= o.runs; ++run) {
        // Each side starts from no file and no dirty pages left by the other.
        QFile::remove(genPath);
        ::sync();
        gen.push_back(timeGenerator(genPath, range));
        QFile::remove(seqPath);
        ::sync();
        seq.push_back(timeSeq(seqPath, o.lines));
        std::printf("run %d: gen_s=%.3f seq_s=%.3f\n", run, gen.back(), seq.back());
        std::fflush(stdout);
    }
    // Frees the disk space of one copy before the long check; the generated file of the last run
    // is the one that gets verified.
    QFile::remove(seqPath);
    verify(genPath, range, fromWindow);
    QFile::remove(genPath);
    std::printf("verified: %lld lines, %llu bytes, first %lld as the window writes them\n",
                static_cast<long long>(o.lines),
                static_cast<unsigned long long>(outputSize(range)),
                static_cast<long long>(o.windowLines));

    // A ratio above 1 means the generator was faster: 3.0 s for seq against 2.0 s gives 1.50.
    const double g = median(gen), s = median(seq);
    std::printf("lines=%lld gen_s=%.3f seq_s=%.3f ratio=%.2f\n", static_cast<long long>(o.lines),
                g, s, s / g);
    return 0;
}
