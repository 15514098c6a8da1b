#include "modal.h"

#include "exceptions.h"

namespace orlavo {

int showModal(QDialog *w)
{
    if (w->isVisible())
        throw EInvalidOperation(QStringLiteral("Cannot make a visible window modal"));
    // Window-modal keeps the tray icon and its menu usable while the dialog is open.
    if (w->parentWidget())
        w->setWindowModality(Qt::WindowModal);
    return w->exec();
}

} // namespace orlavo
