#include "guard.h"

namespace orlavo {

void showException(const QString &message)
{
    // The box itself must not throw out of a handler either.
    try {
        dialogs().exceptionBox(exceptionBoxText(message));
    } catch (...) {
    }
}

} // namespace orlavo
