// The import over arbitrary bytes: no crash, the count never above the
// entries, both readings as their byte-at-a-time models say, and the chunked
// load equal to the plain one.
#include "reference.h"
#include "textfile/numberfile.h"
#include "textfile/numberlist.h"
#include "textfile/scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The bytes as a file, without touching the disk.
QString asFile(const std::uint8_t *data, std::size_t size)
{
    static const int fd = memfd_create("numbers", MFD_CLOEXEC);
    check(fd >= 0, "memfd_create");
    check(ftruncate(fd, 0) == 0, "ftruncate");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t k = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        check(k > 0, "pwrite");
        done += static_cast<std::size_t>(k);
    }
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace orlavo;
    const QString path = asFile(data, size);
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    auto &tuning = textfile_detail::loadTuning();
    const textfile_detail::LoadTuning saved = tuning;
    const textfile_detail::LoadTuning chunks{0, 1 + (size ? data[0] % 13u : 0u), 3};

    // An import over an earlier one that left 0 lines and no entries.
    qint32 total = 0;
    qint32 chunkedTotal = 0;
    bool refused = false;
    bool chunkedRefused = false;
    try {
        countLines(path, total);
    } catch (const ENumberFileRefused &) {
        refused = true;
    }
    tuning = chunks;
    try {
        countLines(path, chunkedTotal);
    } catch (const ENumberFileRefused &) {
        chunkedRefused = true;
    }
    tuning = saved;
    check(refused == chunkedRefused && total == chunkedTotal, "chunked count differs");
    if (refused) {
        // The import stops here, before it changes anything.
        check(total == 0, "a refusal changed the count");
        check(!orlavo::test::modelCount(bytes).has_value(), "refused a file without a NUL in its counted part");
        return 0;
    }
    NumberList list;
    list.loadFromFile(path);
    check(total <= list.count(), "TotalCount above the number of entries");

    check(orlavo::test::modelCount(bytes) == qint64{total}, "count reading differs from its rules");
    const QList<QByteArray> model = orlavo::test::modelList(bytes);
    check(model.size() == list.count(), "list reading count differs from its rules");
    for (qsizetype i = 0; i < list.count(); ++i)
        check(list.at(i) == model[i], "list reading entry differs from its rules");

    tuning = chunks;
    NumberList chunked;
    chunked.loadFromFile(path);
    tuning = saved;
    check(chunked.count() == list.count(), "chunked load: other count");
    for (qsizetype i = 0; i < list.count(); ++i)
        check(chunked.view(i) == list.view(i), "chunked load: other entry");
    return 0;
}
