#pragma once
// The imported numbers: one entry per line of the list reading of a number
// list file. A hundred million lines must fit, so the text stays in one
// buffer and each entry costs one 32-bit offset, not a string of its own.
#include "textfile/region.h"

#include <QByteArray>
#include <QString>
#include <string_view>
#include <utility>
#include <vector>

namespace orlavo {

class NumberList final {
public:
    NumberList() = default;
    NumberList(NumberList &&) noexcept = default;
    NumberList &operator=(NumberList &&) noexcept = default;
    NumberList(const NumberList &) = delete;
    NumberList &operator=(const NumberList &) = delete;

    qsizetype count() const noexcept { return m_count; }
    // The entry's bytes without their line end. Throws EStringListError
    // "List index out of bounds (i)" outside 0 .. count() - 1.
    QByteArray at(qsizetype i) const;
    // The same bytes without a copy; valid until the next clear or load.
    std::string_view view(qsizetype i) const;

    void clear() noexcept;
    // Replaces the entries with the lines of the file, read whole: the text
    // ends at its first NUL; a line ends at CR LF, at a lone CR or at an LF;
    // a last line without a line end counts, a line end at the very end adds
    // no line. Cannot open: EFOpenError "Cannot open file <path>", entries
    // kept. A failed read: EInOutError, entries cleared.
    void loadFromFile(const QString &path);

private:
    std::size_t offset(qsizetype i) const noexcept;
    void checkIndex(qsizetype i) const;

    textfile_detail::Region m_text;
    textfile_detail::Region m_offsets; // count + 1 low halves of line starts
    // (first line index, high half) wherever the high half of a start changes;
    // empty while the whole text lies below 4 GiB.
    std::vector<std::pair<qsizetype, quint32>> m_high;
    qsizetype m_count = 0;
};

} // namespace orlavo
