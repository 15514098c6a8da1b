/*
 * Passes each event on to Qt inside the shared guard; a delivery that throws before the assignment
 * leaves the result false.
 */
#include "application.h"

#include "runtime/guard.h"

OrlavoApplication::OrlavoApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool OrlavoApplication::notify(QObject *receiver, QEvent *event)
{
    bool result = false;
    orlavo::guarded([&] { result = QApplication::notify(receiver, event); });
    return result;
}
