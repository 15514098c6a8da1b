#pragma once
// Byte-at-a-time models of the two readings, written straight from their
// rules, to hold the fast readings against.
#include <QByteArray>
#include <QList>
#include <optional>

namespace orlavo::test {

// Lines of the count reading; nullopt when it meets a NUL and refuses.
inline std::optional<qint64> modelCount(const QByteArray &b)
{
    qint64 lines = 0;
    qsizetype i = 0;
    while (i < b.size() && b[i] != '\x1a') {
        while (i < b.size() && b[i] != '\n') {
            if (b[i] == '\0')
                return std::nullopt;
            ++i;
        }
        if (i < b.size())
            ++i;
        ++lines;
    }
    return lines;
}

inline QList<QByteArray> modelList(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray t = nul < 0 ? bytes : bytes.left(nul);
    QList<QByteArray> out;
    qsizetype start = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] != '\r' && t[i] != '\n')
            continue;
        out << t.mid(start, i - start);
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < t.size())
        out << t.mid(start);
    return out;
}

} // namespace orlavo::test
