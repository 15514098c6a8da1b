#pragma once
// The count reading of a number list file: how many of its lines the
// broadcast may dial.
#include "runtime/exceptions.h"

#include <QString>

namespace orlavo {

// A number list file that the import turns away, leaving the imported count
// and list as they were.
class ENumberFileRefused final : public Exception {
public:
    using Exception::Exception;
};

// Counts the lines as the run-time's text-file reading does: a line ends at
// an LF (a CR before it belongs to the line end; any other CR is a byte of
// the line), the last line also at the end of the file; the reading ends
// when no byte is left or when a line begins with a Ctrl+Z.
// - Cannot open: EInOutError by errno; totalCount unchanged.
// - A read fails: EInOutError by errno; totalCount = the lines read before
//   the failure; the file is closed.
// - A NUL byte before the end of the reading: ENumberFileRefused (the list
//   reading would stop there and hold fewer entries than counted);
//   totalCount unchanged.
// Otherwise totalCount = the lines counted (at most the largest qint32).
void countLines(const QString &path, qint32 &totalCount);

} // namespace orlavo
