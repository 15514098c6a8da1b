/*
 * Uses fanotify permission events to let a callback allow or refuse opens and reads of one file.
 * The constructor sets up the group and the mark, then starts a thread that answers the events
 * until the destructor stops it. An operation on the file blocks in the kernel until that answer
 * is written.
 */
#include "filegate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace orlavo::test {

FileGate::FileGate(const QString &path, std::function<bool(Op, int)> allow) : m_allow(std::move(allow))
{
    // Permission events need a content class group. Non-blocking mode keeps read() from hanging
    // the thread when no event is left.
    m_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (m_fd < 0) {
        m_why = QStringLiteral("fanotify_init: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    if (fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM, AT_FDCWD,
                      QFile::encodeName(path).constData()) != 0) {
        m_why = QStringLiteral("fanotify_mark: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Started last, because run() uses m_fd; after a failed setup there is no thread to join.
    m_thread = std::thread([this] { run(); });
}

FileGate::~FileGate()
{
    // The thread must be finished before the descriptor it polls is closed. It sees the flag
    // within one poll timeout, about 20 ms.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // Closing the group lets any operation still waiting through.
    if (m_fd >= 0)
        ::close(m_fd);
}

// Runs on the gate's own thread, and so does m_allow. The callback must not touch the gated file,
// or it would wait for an answer that only this thread can give.
void FileGate::run()
{
    alignas(fanotify_event_metadata) char buf[4096];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        auto *meta = reinterpret_cast<fanotify_event_metadata *>(buf);
        // One read can return several events, and each needs its own answer.
        for (ssize_t len = n; FAN_EVENT_OK(meta, len); meta = FAN_EVENT_NEXT(meta, len)) {
            bool allowed = true;
            if (meta->mask & FAN_OPEN_PERM)
                allowed = m_allow(Op::Open, ++m_opens);
            else if (meta->mask & FAN_ACCESS_PERM)
                allowed = m_allow(Op::Read, ++m_reads);
            // The answer is matched to its event by the descriptor, so that is closed only after
            // the write.
            fanotify_response r{meta->fd, static_cast<__u32>(allowed ? FAN_ALLOW : FAN_DENY)};
            (void)!::write(m_fd, &r, sizeof r);
            if (meta->fd >= 0)
                ::close(meta->fd);
        }
    }
}

int openDescriptorsOf(const QString &path)
{
    // Resolved first, since the links under /proc/self/fd show real paths.
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == target)
            ++n;
    return n;
}

} // namespace orlavo::test
