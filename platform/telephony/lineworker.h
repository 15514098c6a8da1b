#pragma once
// The serial port of the line in use and its engine, both living on the
// line's own thread: audio keeps flowing while the user-interface thread is
// busy. Every call into it is queued onto that thread.
#include "telephony/modemengine.h"

#include <QObject>
#include <QString>
#include <memory>

class QSerialPort;

namespace orlavo
{

class LineWorker final : public QObject
{
    Q_OBJECT
public:
    explicit LineWorker(QObject *parent = nullptr);
    ~LineWorker() override;

    ModemEngine *engine() const { return m_engine; }

    // Opens the port unless it is open, then sets up and dials.
    void call(const QString &port, const QByteArray &digits);
    // Hangs up, then closes the port; closed() when done.
    void hangUpAndClose();
    // For the device's end: hangs up within a short bound, blocking this thread.
    void shutdown();

signals:
    void closed();

private:
    void onPortError();
    void closePort();

    ModemEngine *m_engine;
    QSerialPort *m_port = nullptr;
    QString m_portPath;
    bool m_closeWhenHungUp = false;
};

} // namespace orlavo
