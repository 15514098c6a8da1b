// Import of a generated number list, both readings, against `wc -l` on the
// same file with a warm page cache; and the import's peak resident memory.
//   bench_import [lines]      (default 100000000)
#include "textfile/numberfile.h"
#include "textfile/numberlist.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// An odd number, so the median is a measured time and needs no averaging.
constexpr int kRuns = 5;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Picks the element at index size / 2, index 2 of five times. An empty vector is not allowed; main
// gets here only after all the rounds succeeded.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The remainder matches the wrap in generate(): entry 100000000 is 13800000000 again, like entry
// 0. The result has 11 digits, so 16 bytes hold it with its end mark.
std::string expectedLine(long long i)
{
    char b[16];
    std::snprintf(b, sizeof b, "138%08lld", i % 100000000);
    return b;
}

// Writes lines of exactly 13 bytes and returns false if opening, writing or closing fails. The
// fixed length lets the later checks work out where an entry lies in the file.
bool generate(const std::string &path, long long lines)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // The size is a multiple of 13, so whole lines fill the buffer exactly and the test for
    // equality below does hit.
    std::vector<char> buf(13 * 65536);
    char line[13] = {'1', '3', '8', '0', '0', '0', '0', '0', '0', '0', '0', '\r', '\n'};
    std::size_t used = 0;
    for (long long i = 0; i < lines; ++i) {
        // Copied before the number is advanced, so line i carries the number i.
        std::memcpy(buf.data() + used, line, 13);
        used += 13;
        if (used == buf.size()) {
            if (std::fwrite(buf.data(), 1, used, f) != used)
                return false;
            used = 0;
        }
        // A digit past '9' becomes '0' and carries to the left: 13800000199 turns into
        // 13800000200. The loop stops at index 3, so the leading 138 never changes and 99999999
        // wraps to 00000000.
        for (int d = 10; d >= 3; --d) { // next number, digit by digit
            if (++line[d] <= '9')
                break;
            line[d] = '0';
        }
    }
    // Writes what is left in the buffer; with nothing left, 0 written equals 0 used and counts as
    // success.
    const bool ok = std::fwrite(buf.data(), 1, used, f) == used;
    // The close comes first in the expression, so the file is closed even after a failed write,
    // and an error reported only on closing still counts.
    return std::fclose(f) == 0 && ok;
}

// Runs the import in a child so that its peak resident memory is its own.
// Returns false when the import failed or read the file wrongly.
bool importOnce(const std::string &path, long long lines, double &secs, double &peakMib)
{
    // After the fork the two processes share no memory, so the child's time comes back through
    // this pipe.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(pipefd[0]);
        int rc = 0;
        try {
            const QString qpath = QString::fromLocal8Bit(path.c_str());
            const auto t0 = Clock::now();
            qint32 total = 0;
            // Both readings are timed together, since the window's import makes the two of them
            // one after the other.
            orlavo::countLines(qpath, total);
            orlavo::NumberList list;
            list.loadFromFile(qpath);
            const double s = seconds(Clock::now() - t0);
            if (total != lines || list.count() != lines)
                rc = 3;
            // The entries around 4 GiB check the offsets' high halves.
            const long long past4g = (1LL << 32) / 13;
            // 2^32 / 13 is 330382099, and that entry starts 9 bytes before 4 GiB and runs across
            // it. In shorter lists, the default size included, the range test skips these entries.
            for (long long i : {0LL, lines / 3, lines / 2, past4g - 1, past4g, past4g + 1, lines - 1})
                if (i >= 0 && i < lines && list.view(i) != expectedLine(i))
                    rc = 4;
            if (write(pipefd[1], &s, sizeof s) != sizeof s)
                rc = 5;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "import failed: %s\n", e.what());
            rc = 2;
        }
        // Skips the exit handlers and the flushing of stdio, so text the parent had buffered at
        // the fork is not printed a second time.
        _exit(rc);
    }
    // With the parent's write end still open, a child that died without writing would leave the
    // read below waiting for ever.
    close(pipefd[1]);
    double s = -1;
    const bool got = read(pipefd[0], &s, sizeof s) == sizeof s;
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    // wait4 reports the usage of this one child; a total over all children would mix in the wc
    // processes.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) {
        std::fprintf(stderr, "import child failed (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    secs = s;
    peakMib = static_cast<double>(ru.ru_maxrss) / 1024.0; // ru_maxrss is in KiB
    return true;
}

// The time covers the start of the process as well as the counting. The count itself is thrown
// away, only the exit status matters.
bool wcOnce(const std::string &path, double &secs)
{
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        execlp("wc", "wc", "-l", path.c_str(), static_cast<char *>(nullptr));
        // Reached only if wc could not be started; the status makes the parent report a failure.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    secs = seconds(Clock::now() - t0);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is no number becomes 0 here and ends in the usage line.
    const long long lines = argc > 1 ? std::atoll(argv[1]) : 100000000LL;
    if (lines < 1) {
        std::fprintf(stderr, "usage: %s [lines]\n", argv[0]);
        return 2;
    }
    // Beside the program, so on the disk of the build, not on a memory file system.
    std::error_code ec;
    const auto here = std::filesystem::absolute(std::filesystem::path(argv[0])).parent_path();
    // mkdtemp replaces the X characters in place, so the string must be writable and is the real
    // folder name only afterwards.
    std::string dirTemplate = (here / "bench_import.XXXXXX").string();
    if (!mkdtemp(dirTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = dirTemplate;
    const std::string path = (dir / "numbers.txt").string();

    // Failures from here on are kept in rc and not returned at once, so the folder with its large
    // file is removed on those paths too.
    int rc = 0;
    const auto g0 = Clock::now();
    if (!generate(path, lines)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        rc = 1;
    }
    const double fileBytes = static_cast<double>(lines) * 13.0;
    if (rc == 0)
        std::printf("generated %lld lines, %.0f bytes in %.2f s: %s\n", lines, fileBytes,
                    seconds(Clock::now() - g0), path.c_str());

    std::vector<double> importTimes, wcTimes;
    double peak = 0;
    // One untimed round first, so that both start from a warm page cache.
    for (int round = 0; rc == 0 && round <= kRuns; ++round) {
        double w = 0, s = 0, mib = 0;
        // One failed measurement ends the whole run, since a median over fewer rounds would not be
        // comparable.
        if (!wcOnce(path, w) || !importOnce(path, lines, s, mib)) {
            rc = 1;
            break;
        }
        std::printf("round %d: wc_s=%.3f import_s=%.3f rss_mib=%.1f\n", round, w, s, mib);
        std::fflush(stdout);
        if (round == 0)
            continue;
        wcTimes.push_back(w);
        importTimes.push_back(s);
        peak = std::max(peak, mib);
    }
    // The form with an error code does not throw, so a failed removal leaves the result as it is.
    std::filesystem::remove_all(dir, ec);
    if (rc != 0)
        return rc;

    const double importS = median(importTimes);
    const double wcS = median(wcTimes);
    // Allows the file's bytes, 8 bytes a line and 64 MiB on top: for 100000000 lines, 2100000000
    // bytes or 2002.7 MiB, so 2066.7. The figure is printed beside the peak, not enforced.
    const double limit = (fileBytes + 8.0 * static_cast<double>(lines)) / (1024.0 * 1024.0) + 64.0;
    std::printf("lines=%lld import_s=%.3f wc_s=%.3f ratio=%.2f peak_rss_mib=%.1f limit_mib=%.1f\n", lines, importS,
                wcS, importS / wcS, peak, limit);
    return 0;
}
