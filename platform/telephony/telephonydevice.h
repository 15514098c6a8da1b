#pragma once
// The telephony device of the main window: places voice calls on a modem
// line, plays a message into the call, reports keys and call progress.
// Its line runs on a thread of its own (see LineWorker); every notice
// arrives here as a queued signal and leaves on the user-interface thread.
#include "telephony/lines.h"
#include "telephony/modemengine.h"
#include "telephony/telephonytypes.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace orlavo
{

class LineWorker;
class SoundCardPlayer;

class TelephonyDevice final : public QObject
{
    Q_OBJECT
public:
    explicit TelephonyDevice(QObject *parent = nullptr);
    ~TelephonyDevice() override;

    void setLineProvider(std::shared_ptr<LineProvider> provider);
    void setLineChooser(std::shared_ptr<LineChooser> chooser);
    // The line chosen in this run, if any.
    std::optional<LineInfo> selectedLine() const { return m_line; }

    bool enableVoice() const { return m_enableVoice; }
    void setEnableVoice(bool on);
    bool soundCardPlayback() const { return m_soundCard; }
    void setSoundCardPlayback(bool on) { m_soundCard = on; }
    bool interruptWave() const { return m_interruptWave; }
    void setInterruptWave(bool on);

    quint64 dial(const QByteArray &dialString);
    void cancelCall();
    void playWaveFile(const QString &path);
    bool callActive() const { return m_callActive; }

    void setTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds connect);
    void setLineTiming(const LineTiming &timing);
    const LineTiming &lineTiming() const { return m_timing; }

signals:
    void tapiConnect(quint64 callId);
    void tapiDtmf(quint64 callId, char digit, int errorCode);
    void tapiWaveNotify(quint64 callId, orlavo::TWaveMessage msg);
    void tapiFail(quint64 callId, orlavo::CallFailure reason, const QString &text);

private:
    struct Wait;
    bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds bound);
    void wake();
    void notice(std::function<void()> emitIt);
    LineInfo chooseLine();
    void onKey(char digit);
    void onCallFailed(CallFailure reason, const QString &text);
    void closeLine();
    void soundCardFinished(quint64 generation);
    void stopSoundCard();

    std::shared_ptr<LineProvider> m_provider;
    std::shared_ptr<LineChooser> m_chooser;
    std::optional<LineInfo> m_line;
    LineTiming m_timing;
    bool m_enableVoice = false;
    bool m_soundCard = false;
    bool m_interruptWave = true;

    QThread *m_thread;
    LineWorker *m_worker;
    bool m_lineOpen = false;
    bool m_dialing = false;
    bool m_closing = false;
    bool m_callActive = false;
    bool m_connected = false;
    quint64 m_callId = 0;
    quint64 m_lastCallId = 0;
    quint64 m_closedCount = 0;
    bool m_placed = false;
    std::optional<std::pair<int, QString>> m_setupError;
    std::vector<std::function<void()>> m_held;
    std::vector<Wait *> m_waits;
    quint64 m_generation =
        0; // bumped by cancelCall: a dial waiting under it learns it was cancelled

    std::unique_ptr<SoundCardPlayer> m_card;
    bool m_cardPlaying = false;
    quint64 m_cardGeneration = 0;
};

} // namespace orlavo
