#pragma once
#include <QApplication>

// Last line of defence: an exception that slipped past a handler's guard is
// shown in the exception box instead of crossing Qt's event loop.
class OrlavoApplication final : public QApplication {
public:
    OrlavoApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};
