#pragma once
#include <QDialog>

namespace orlavo {
// Shows w modally and returns its result. A window that is already visible
// cannot be made modal: raises EInvalidOperation, as the old class library did.
int showModal(QDialog *w);
} // namespace orlavo
