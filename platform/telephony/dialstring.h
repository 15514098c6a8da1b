#pragma once
#include <QByteArray>

namespace orlavo
{

// Reduces a dial string to what may follow ATD: V.250 dial characters only,
// so that a number list line can never carry a second command to the modem.
// Separators are dropped; any other byte raises ETapiCallUnavail naming it.
QByteArray filterDialString(const QByteArray &dialString);

} // namespace orlavo
