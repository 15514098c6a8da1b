#pragma once
// The call logic of one voice modem line: commands out, results and DLE
// events in, the audio of a message paced at real time. It owns no port:
// bytes come in through feed() and leave through output(), so tests can
// drive it from memory. It runs on the line's I/O thread.
#include "telephony/modemstream.h"
#include "telephony/telephonytypes.h"
#include "telephony/voiceformat.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace orlavo
{

class VoiceSource;

struct LineTiming {
    std::chrono::milliseconds request{30000}; // each command
    std::chrono::milliseconds connect{60000}; // dial to answer
    std::chrono::milliseconds lead{120};      // audio sent ahead of real time
    std::chrono::milliseconds tick{10};
    int ringbackGoneTenths = 45;   // +VRA: just over the 4 s pause of a ringback cadence
    int ringbackNeverSeconds = 10; // +VRN: calls that never ring back are taken as answered
};

class ModemEngine final : public QObject
{
    Q_OBJECT
public:
    enum class SetupError { NotSet = 0, VoiceNotSupported = 1, CallUnavail = 2 };

    explicit ModemEngine(QString lineName, QObject *parent = nullptr);
    ~ModemEngine() override;

    void setTiming(const LineTiming &timing) { m_timing = timing; }
    const LineTiming &timing() const { return m_timing; }
    void setInterruptWave(bool on) { m_interruptWave = on; }
    void setLineName(const QString &name) { m_lineName = name; }

    void feed(const QByteArray &bytes);
    // Sets the modem up for a voice call and dials the filtered digits:
    // callPlaced() once ATD is out, or setupFailed().
    void startCall(const QByteArray &digits);
    void play(std::shared_ptr<VoiceSource> source);
    void stopPlay();
    // Ends the call (message, ATH, AT+FCLASS=0); hungUp() when done.
    void hangUp();
    // The port is gone; every wait ends now.
    void lineLost(const QString &why);
    // A fresh port: forgets a lost one and half-read bytes.
    void lineOpened();
    void reportSetupFailure(const QString &text)
    {
        emit setupFailed(int(SetupError::NotSet), text);
    }

    bool idle() const;
    bool playing() const { return m_play != Play::None; }
    VoiceFormat format() const { return m_format; }
    int underrunsReported() const { return m_underruns; }

signals:
    void output(const QByteArray &bytes);
    void progress();
    void callPlaced();
    void setupFailed(int error, const QString &text);
    void connected();
    void key(char digit);
    void playOpened();
    void playDone();
    void playClosed();
    void callFailed(orlavo::CallFailure reason, const QString &text);
    void hungUp();

private:
    enum class Phase { Idle, Setup, Dialing, Connected, HangingUp };
    enum class Play { None, Starting, Streaming, Draining, Stopping };
    struct Reply {
        enum class Status { Ok, Refused, TimedOut, Lost } status = Status::Ok;
        ModemEvent::Result result = ModemEvent::Result::Ok;
        QByteArray line;
        QList<QByteArray> info;
    };
    using Handler = std::function<void(const Reply &)>;

    void command(const QByteArray &text, Handler done,
                 std::optional<std::chrono::milliseconds> bound = {});
    void awaitFinal(Handler done, std::chrono::milliseconds bound); // after bytes already sent
    void finishCommand(Reply reply);
    void onEvent(const ModemEvent &e);
    void onResult(const ModemEvent &e);
    void onDialResult(ModemEvent::Result r, const QByteArray &line);

    void setupStep(int step);
    void failSetup(SetupError error, const QString &text);
    void failCall(CallFailure reason, const QString &text);
    void farEndHungUp();
    void beginPlay(std::shared_ptr<VoiceSource> source);
    void tick();
    void abortPlay(bool doneNow);
    void endPlay();
    void runHangup();
    void runDeferred();
    QString refusal(const QByteArray &cmd, const Reply &r) const;

    QString m_lineName;
    LineTiming m_timing;
    ModemStream m_stream;
    Phase m_phase = Phase::Idle;
    Play m_play = Play::None;
    bool m_interruptWave = true;
    bool m_lost = false;
    QString m_lostText;

    // the command in flight
    struct Pending {
        QByteArray text;
        Handler done;
        QList<QByteArray> info;
    };
    std::optional<Pending> m_cmd;
    QTimer m_cmdTimer{this}; // parented: they move to the line thread with the engine

    // the call
    QByteArray m_digits;
    VoiceFormat m_format = VoiceFormat::Unsigned8;
    int m_vsm = 0;
    int m_vls = 1;
    bool m_sawRingback = false, m_sawBusy = false, m_sawDialTone = false;
    bool m_farEndGone = false;
    QTimer m_connectTimer{this};

    // the message
    std::shared_ptr<VoiceSource> m_source;
    std::shared_ptr<VoiceSource> m_next;
    bool m_doneSent = false;
    bool m_abortOnConnect = false;
    QElapsedTimer m_clock;
    qint64 m_sent = 0;
    QTimer m_tickTimer{this};
    std::vector<float> m_buffer;
    int m_underruns = 0;

    std::deque<std::function<void()>> m_deferred;
    bool m_hangupNotify = false;
};

} // namespace orlavo
