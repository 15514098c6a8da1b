#pragma once
// Where telephone lines come from (the seam between discovery and the
// device) and who picks one when there is no single obvious line.
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <vector>

namespace orlavo
{

struct LineInfo {
    QString port;       // path of the serial port, e.g. /dev/ttyACM0
    QString model;      // what the modem calls itself
    bool voice = false; // offers class 8
    bool operator==(const LineInfo &) const = default;
};

// Both calls may block for their probe bounds; the device runs them off the
// user-interface thread.
class LineProvider
{
public:
    virtual ~LineProvider() = default;
    virtual std::vector<LineInfo> discover() = 0;
    // A port named by hand; nullopt when no modem answers there.
    virtual std::optional<LineInfo> probe(const QString &port) = 0;
};

// Probes serial ports: the ones given, or else every port Qt lists.
class SerialLineProvider final : public LineProvider
{
public:
    explicit SerialLineProvider(QStringList ports = {},
                                std::chrono::milliseconds bound = std::chrono::milliseconds(1500));
    std::vector<LineInfo> discover() override;
    std::optional<LineInfo> probe(const QString &port) override;

private:
    QStringList m_ports;
    std::chrono::milliseconds m_bound;
};

// Lines known beforehand, taken as they are.
class FixedLineProvider final : public LineProvider
{
public:
    explicit FixedLineProvider(std::vector<LineInfo> lines) : m_lines(std::move(lines)) {}
    std::vector<LineInfo> discover() override { return m_lines; }
    std::optional<LineInfo> probe(const QString &port) override;

private:
    std::vector<LineInfo> m_lines;
};

class LineChooser
{
public:
    virtual ~LineChooser() = default;
    // The port chosen (one of lines, or a path typed by hand); nullopt when cancelled.
    virtual std::optional<QString> choose(const std::vector<LineInfo> &lines) = 0;
};

// Answers AT, AT+FCLASS=?, AT+GMM / ATI3 on one port, each within bound.
std::optional<LineInfo> probeSerialPort(const QString &port, std::chrono::milliseconds bound);

} // namespace orlavo
