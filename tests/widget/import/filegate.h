#pragma once
// Refuses chosen opens or reads of one file from outside the process under
// test, the way another program or a failing disk would, at a moment the
// code under test cannot see coming. Needs fanotify permission events
// (root, or CAP_SYS_ADMIN); available() says whether they could be had.
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace orlavo::test {

class FileGate final {
public:
    enum class Op { Open, Read };
    // allow(op, n) decides the n-th (from 1) operation of that kind.
    FileGate(const QString &path, std::function<bool(Op, int)> allow);
    ~FileGate();
    FileGate(const FileGate &) = delete;
    FileGate &operator=(const FileGate &) = delete;

    bool available() const { return m_fd >= 0; }
    QString why() const { return m_why; }

private:
    void run();

    int m_fd = -1;
    QString m_why;
    std::function<bool(Op, int)> m_allow;
    int m_opens = 0;
    int m_reads = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// How many descriptors of this process name path.
int openDescriptorsOf(const QString &path);

} // namespace orlavo::test
