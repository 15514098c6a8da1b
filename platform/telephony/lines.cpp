/*
 * Finds modems by sending AT commands to serial ports and turning the answers into LineInfo
 * records. Each port is opened, questioned and closed again within one probe, so it is free for
 * the later call. Discovery runs the probes on parallel threads and gathers the results in port
 * order; a port named by hand is probed on the caller's thread.
 */
#include "telephony/lines.h"

#include "telephony/modemstream.h"
#include "telephony/voiceformat.h"

#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>
#include <memory>

namespace orlavo
{

namespace
{
// One command; the lines it answered and whether it ended in OK.
bool ask(QSerialPort &port, const QByteArray &cmd, std::chrono::milliseconds bound,
         QList<QByteArray> *info)
{
    // One deadline covers the write and all reads, so a modem that keeps sending text cannot
    // stretch the wait.
    QDeadlineTimer deadline(bound);
    port.write(cmd + '\r');
    port.waitForBytesWritten(int(deadline.remainingTime()));
    ModemStream stream;
    std::vector<ModemEvent> events;
    while (!deadline.hasExpired()) {
        // The deadline can run out between the loop test and this line; the minimum of 1 ms keeps
        // the wait short and positive. A timeout just returns to the loop test.
        if (!port.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) {
            if (port.error() != QSerialPort::NoError && port.error() != QSerialPort::TimeoutError)
                return false;
            continue;
        }
        const QByteArray bytes = port.readAll();
        events.clear();
        stream.feed(bytes.constData(), bytes.size(), events);
        for (const ModemEvent &e : events) {
            if (e.kind != ModemEvent::Kind::Result)
                continue;
            if (e.result == ModemEvent::Result::Text) {
                // The modem may echo the command, and the echo is not part of its answer.
                if (info && e.line != cmd)
                    info->append(e.line);
                continue;
            }
            return e.result == ModemEvent::Result::Ok;
        }
    }
    return false;
}
} // namespace

// Each command gets the full bound. A silent port fails at the first AT, but one that answers AT
// and then falls silent can take about four bounds, or 6 seconds at 1500 ms.
std::optional<LineInfo> probeSerialPort(const QString &portName, std::chrono::milliseconds bound)
{
    QSerialPort port;
    port.setPortName(portName);
    if (!port.open(QIODevice::ReadWrite))
        return std::nullopt;
    port.setBaudRate(QSerialPort::Baud115200);
    if (!ask(port, "AT", bound, nullptr))
        return std::nullopt;
    LineInfo line;
    line.port = portName;
    QList<QByteArray> classes;
    line.voice = ask(port, "AT+FCLASS=?", bound, &classes) && offersVoiceClass(classes);
    QList<QByteArray> model;
    if (!ask(port, "AT+GMM", bound, &model) || model.isEmpty()) {
        // Lines left from a failed AT+GMM must not be taken for the model. The result of ATI3 is
        // not checked, as the model may stay empty.
        model.clear();
        ask(port, "ATI3", bound, &model);
    }
    line.model = model.isEmpty() ? QString() : QString::fromLatin1(model.first()).trimmed();
    return line;
}

SerialLineProvider::SerialLineProvider(QStringList ports, std::chrono::milliseconds bound)
    : m_ports(std::move(ports)), m_bound(bound)
{
}

std::vector<LineInfo> SerialLineProvider::discover()
{
    QStringList ports = m_ports;
    if (ports.isEmpty()) {
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
            ports.append(info.systemLocation());
    }
    // in parallel, so many silent ports cost one bound, not one each
    std::vector<std::optional<LineInfo>> found(size_t(ports.size()));
    // Each thread writes only its own slot of found, which was sized beforehand and must not be
    // resized while they run.
    std::vector<std::unique_ptr<QThread>> probes;
    for (qsizetype i = 0; i < ports.size(); ++i) {
        probes.emplace_back(QThread::create(
            [&found, i, p = ports[i], b = m_bound] { found[size_t(i)] = probeSerialPort(p, b); }));
        probes.back()->start();
    }
    std::vector<LineInfo> lines;
    for (size_t i = 0; i < probes.size(); ++i) {
        // The wait must come before the slot is read and before the QThread object is destroyed.
        probes[i]->wait();
        if (found[i])
            lines.push_back(*found[i]);
    }
    return lines;
}

std::optional<LineInfo> SerialLineProvider::probe(const QString &port)
{
    return probeSerialPort(port, m_bound);
}

// Compares the path exactly and opens no port.
std::optional<LineInfo> FixedLineProvider::probe(const QString &port)
{
    for (const LineInfo &l : m_lines) {
        if (l.port == port)
            return l;
    }
    return std::nullopt;
}

} // namespace orlavo
