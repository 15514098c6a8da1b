/*
 * Joins one serial port to the modem engine: bytes from the port are fed to the engine, and the
 * engine's output is written to the port. The port is opened by the first call and kept for later
 * calls on the same path. It closes when a requested hang-up completes, when another path is
 * called, when the line is lost or at shutdown.
 */
#include "telephony/lineworker.h"

#include <QEventLoop>
#include <QSerialPort>
#include <QTimer>

namespace orlavo
{

LineWorker::LineWorker(QObject *parent)
    : QObject(parent), m_engine(new ModemEngine(QString(), this))
{
    connect(m_engine, &ModemEngine::output, this, [this](const QByteArray &bytes) {
        if (m_port && m_port->isOpen())
            m_port->write(bytes);
    });
    // The engine also reports hang-ups that nobody asked to follow with a close; the port then
    // stays open for the next call.
    connect(m_engine, &ModemEngine::hungUp, this, [this] {
        if (!m_closeWhenHungUp)
            return;
        m_closeWhenHungUp = false;
        closePort();
        emit closed();
    });
}

LineWorker::~LineWorker() = default;

void LineWorker::call(const QString &portName, const QByteArray &digits)
{
    if (m_port && m_portPath != portName && m_port->isOpen())
        closePort();
    if (!m_port || !m_port->isOpen()) {
        closePort();
        m_port = new QSerialPort(this);
        m_port->setPortName(portName);
        m_portPath = portName;
        m_engine->setLineName(portName);
        if (!m_port->open(QIODevice::ReadWrite)) {
            // The text must be fetched first, because closePort() sets m_port to null.
            const QString why = m_port->errorString();
            closePort();
            m_engine->reportSetupFailure(QStringLiteral("无法打开串口 %1：%2").arg(portName, why));
            return;
        }
        m_port->setBaudRate(QSerialPort::Baud115200);
        m_port->setDataBits(QSerialPort::Data8);
        m_port->setParity(QSerialPort::NoParity);
        m_port->setStopBits(QSerialPort::OneStop);
        // the modem holds us back when its buffer is full, where the port has the wires
        if (!m_port->setFlowControl(QSerialPort::HardwareControl))
            m_port->setFlowControl(QSerialPort::NoFlowControl);
        // Clears the error that a refused flow control setting leaves behind. The error handler is
        // connected only after this, so setup trouble is not taken for a lost line.
        m_port->clearError();
        connect(m_port, &QSerialPort::readyRead, this, [this] {
            if (m_port)
                m_engine->feed(m_port->readAll());
        });
        connect(m_port, &QSerialPort::errorOccurred, this, &LineWorker::onPortError);
        m_engine->lineOpened();
    }
    m_engine->startCall(digits);
}

void LineWorker::onPortError()
{
    if (!m_port)
        return;
    const QSerialPort::SerialPortError error = m_port->error();
    // a refused setting or a wait that ran out is not a lost line
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError
        || error == QSerialPort::UnsupportedOperationError || error == QSerialPort::NotOpenError)
        return;
    const QString why = QStringLiteral("线路 %1 已断开：%2").arg(m_portPath, m_port->errorString());
    m_port->clearError();
    // Waits for the event loop, so the port is not closed inside its own error signal. The message
    // is captured because the port is gone when the engine gets it.
    QTimer::singleShot(0, this, [this, why] {
        closePort();
        m_engine->lineLost(why);
    });
}

void LineWorker::closePort()
{
    if (!m_port)
        return;
    m_port->disconnect(this);
    if (m_port->isOpen())
        m_port->close();
    // Deletion is deferred because this can run inside a signal of the port, as when fed bytes
    // make the engine report a hang-up.
    m_port->deleteLater();
    m_port = nullptr;
}

void LineWorker::hangUpAndClose()
{
    // Set before the call, so that a hungUp emitted during hangUp() already finds it.
    m_closeWhenHungUp = true;
    m_engine->hangUp();
}

// Blocks in a local event loop until the hang-up completes or time runs out: twice the request
// time, at most 4000 ms, so 1500 ms gives 3000 and 3000 ms gives 4000. It must be the last use of
// the worker, since call() and hangUpAndClose() need the engine deleted here.
void LineWorker::shutdown()
{
    if (m_port && m_port->isOpen()) {
        QEventLoop loop;
        connect(m_engine, &ModemEngine::hungUp, &loop, &QEventLoop::quit);
        QTimer::singleShot(
            std::min(m_engine->timing().request * 2, std::chrono::milliseconds(4000)), &loop,
            &QEventLoop::quit);
        m_closeWhenHungUp = false;
        m_engine->hangUp();
        // If the engine is already idle, hungUp may have passed and the loop would run until the
        // timer.
        if (!m_engine->idle())
            loop.exec();
        // Checked again because a port error handled in the loop can have closed the port.
        if (m_port)
            m_port->waitForBytesWritten(200);
    }
    closePort();
    delete m_engine;
    m_engine = nullptr;
}

} // namespace orlavo
