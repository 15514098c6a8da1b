/*
 * Runs one voice call as a state machine driven by the modem's replies. Bytes fed in become
 * events, which either answer the pending command or, with none pending, move the call on. One
 * state follows the call and a second follows the message played inside it; requests that cannot
 * start yet wait in m_deferred. An answer, a timeout and a lost port all end a pending wait
 * through finishCommand(), whose handler takes the next step. There is one slot for a pending
 * command, so a new one may start only after the last has finished.
 */
#include "telephony/modemengine.h"

#include "telephony/voicesource.h"

#include <algorithm>

namespace orlavo
{

namespace
{
using Result = ModemEvent::Result;
using namespace std::chrono_literals;

// Text lines are gathered as the command's info; each other result ends the wait.
bool isFinal(Result r)
{
    return r != Result::Text;
}

QByteArray dlePair(char c)
{
    // The empty array makes both + signs append. kDle + c alone would be integer addition: 0x10 +
    // 0x03 is the number 0x13, not two bytes.
    return QByteArray{} + ModemStream::kDle + c;
}
} // namespace

ModemEngine::ModemEngine(QString lineName, QObject *parent)
    : QObject(parent), m_lineName(std::move(lineName))
{
    // Parented, so that they move to the line's thread with the engine.
    m_cmdTimer.setParent(this);
    m_connectTimer.setParent(this);
    m_tickTimer.setParent(this);
    m_cmdTimer.setSingleShot(true);
    // A timeout becomes a Reply, so the waiting handler gets it the same way as an answer from the
    // modem.
    connect(&m_cmdTimer, &QTimer::timeout, this, [this] {
        Reply r;
        r.status = Reply::Status::TimedOut;
        finishCommand(r);
    });
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_phase != Phase::Dialing)
            return;
        if (m_sawBusy)
            failCall(CallFailure::Busy, QStringLiteral("对方忙"));
        else if (m_sawDialTone && !m_sawRingback)
            failCall(CallFailure::NoDialTone, QStringLiteral("没有拨号音"));
        else
            failCall(CallFailure::NoAnswer, QStringLiteral("无人接听"));
    });
    m_tickTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_tickTimer, &QTimer::timeout, this, &ModemEngine::tick);
}

ModemEngine::~ModemEngine() = default;

bool ModemEngine::idle() const
{
    return m_phase == Phase::Idle && !m_cmd && m_play == Play::None;
}

void ModemEngine::feed(const QByteArray &bytes)
{
    std::vector<ModemEvent> events;
    // The whole chunk is parsed before the first event is acted on, so a handler that resets
    // m_stream cannot disturb the parsing of these bytes.
    m_stream.feed(bytes.constData(), bytes.size(), events);
    for (const ModemEvent &e : events)
        onEvent(e);
}

// Precondition: nothing is pending, because m_cmd is overwritten here. done runs exactly once for
// a pending command, from finishCommand().
void ModemEngine::command(const QByteArray &text, Handler done,
                          std::optional<std::chrono::milliseconds> bound)
{
    // On a lost port the handler runs at once, inside this call. A chain such as ATH followed by
    // AT+FCLASS=0 therefore still runs to its end and leaves the engine idle.
    if (m_lost) {
        Reply r;
        r.status = Reply::Status::Lost;
        done(r);
        return;
    }
    // Stored before the bytes go out, so an answer fed back from within a slot of output() already
    // finds its command.
    m_cmd = Pending{text, std::move(done), {}};
    m_cmdTimer.start(bound.value_or(m_timing.request));
    emit output(text + '\r');
}

// Waits for a result without sending a command line. The text stays empty, so no line is taken for
// an echo.
void ModemEngine::awaitFinal(Handler done, std::chrono::milliseconds bound)
{
    if (m_lost) {
        Reply r;
        r.status = Reply::Status::Lost;
        done(r);
        return;
    }
    m_cmd = Pending{QByteArray(), std::move(done), {}};
    m_cmdTimer.start(bound);
}

// Ends the pending wait, whatever the cause. The timer's own timeout, onResult() and lineLost()
// meet here.
void ModemEngine::finishCommand(Reply reply)
{
    if (!m_cmd)
        return;
    m_cmdTimer.stop();
    // The slot is emptied before the handler runs, because handlers usually issue the next command
    // and would otherwise have it wiped. The local copy keeps the handler alive while it runs.
    Pending p = std::move(*m_cmd);
    m_cmd.reset();
    reply.info = p.info;
    emit progress();
    p.done(reply);
    runDeferred();
}

void ModemEngine::onEvent(const ModemEvent &e)
{
    switch (e.kind) {
    case ModemEvent::Kind::Result:
        onResult(e);
        return;
    case ModemEvent::Kind::Key:
        if (m_phase != Phase::Connected)
            return;
        emit key(e.code);
        // With false, playDone() is not sent here but comes from endPlay(), once the modem has
        // answered the abort or the wait has run out.
        if (m_interruptWave &&
            (m_play == Play::Starting || m_play == Play::Streaming || m_play == Play::Draining))
            abortPlay(false);
        return;
    case ModemEvent::Kind::Dle:
        break;
    }
    switch (m_phase) {
    case Phase::Dialing:
        if (e.code == 'r')
            m_sawRingback = true;
        else if (e.code == 'b')
            m_sawBusy = true;
        else if (e.code == 'd')
            m_sawDialTone = true;
        break;
    case Phase::Connected:
        if (e.code == 'b' || e.code == 'l')
            farEndHungUp();
        else if (e.code == 'u')
            ++m_underruns;
        break;
    default:
        break;
    }
}

void ModemEngine::onResult(const ModemEvent &e)
{
    // A pending command takes the result first. Only with none pending is a line read as the
    // outcome of dialling or as the end of a connected call.
    if (m_cmd) {
        if (!isFinal(e.result)) {
            if (e.line != m_cmd->text) // the echo before ATE0 takes effect
                m_cmd->info.append(e.line);
            return;
        }
        Reply r;
        r.status = e.result == Result::Ok || e.result == Result::Connect || e.result == Result::Vcon
                       ? Reply::Status::Ok
                       : Reply::Status::Refused;
        r.result = e.result;
        r.line = e.line;
        // Set before the handler runs: if that handler ends a message and another is waiting,
        // play() then closes the new one at once and does not send AT+VTX.
        if (e.result == Result::NoCarrier && m_phase == Phase::Connected)
            m_farEndGone = true;
        finishCommand(r);
        return;
    }
    if (m_phase == Phase::Dialing) {
        onDialResult(e.result, e.line);
    } else if (m_phase == Phase::Connected && e.result == Result::NoCarrier) {
        farEndHungUp();
    }
}

// OK and CONNECT count as an answered call just as VCON does. A failure goes through failCall(),
// which also starts the hang-up.
void ModemEngine::onDialResult(ModemEvent::Result r, const QByteArray &line)
{
    switch (r) {
    case Result::Vcon:
    case Result::Ok:
    case Result::Connect:
        m_connectTimer.stop();
        m_phase = Phase::Connected;
        emit connected();
        return;
    case Result::Busy:
        failCall(CallFailure::Busy, QStringLiteral("对方忙"));
        return;
    case Result::NoAnswer:
        failCall(CallFailure::NoAnswer, QStringLiteral("无人接听"));
        return;
    case Result::NoDialTone:
        failCall(CallFailure::NoDialTone, QStringLiteral("没有拨号音"));
        return;
    case Result::NoCarrier:
    case Result::Error:
        // A busy tone heard earlier says more than the bare NO CARRIER or ERROR, so it decides the
        // reason.
        if (m_sawBusy)
            failCall(CallFailure::Busy, QStringLiteral("对方忙"));
        else
            failCall(CallFailure::Failed,
                     QStringLiteral("呼叫失败（%1）").arg(QString::fromLatin1(line)));
        return;
    case Result::Text:
        return;
    }
}

QString ModemEngine::refusal(const QByteArray &cmd, const Reply &r) const
{
    switch (r.status) {
    case Reply::Status::TimedOut:
        // The interval outlives the timer's stop, so it still holds the bound of the command that
        // ran out: 30000 ms is shown as 30.
        return QStringLiteral("调制解调器 %1 对命令 %2 无应答（等待了 %3 秒）。")
            .arg(m_lineName, QString::fromLatin1(cmd))
            .arg(double(m_cmdTimer.interval()) / 1000.0);
    case Reply::Status::Lost:
        return m_lostText;
    case Reply::Status::Refused:
    case Reply::Status::Ok:
        break;
    }
    return QStringLiteral("调制解调器 %1 拒绝了命令 %2（回答 %3）。")
        .arg(m_lineName, QString::fromLatin1(cmd), QString::fromLatin1(r.line));
}

void ModemEngine::startCall(const QByteArray &digits)
{
    // These are the opposite of the conditions under which runDeferred() takes an entry out, so a
    // call taken from the queue is not put straight back.
    if (m_phase == Phase::Setup || m_phase == Phase::HangingUp || m_cmd || m_play != Play::None) {
        m_deferred.push_back([this, digits] { startCall(digits); });
        return;
    }
    if (m_phase != Phase::Idle) {
        failSetup(SetupError::CallUnavail,
                  QStringLiteral("线路 %1 上的呼叫尚未结束。").arg(m_lineName));
        return;
    }
    m_digits = digits;
    m_sawRingback = m_sawBusy = m_sawDialTone = false;
    m_farEndGone = false;
    m_phase = Phase::Setup;
    setupStep(0);
}

void ModemEngine::failSetup(SetupError error, const QString &text)
{
    // Idle before the signal, so a slot that asks for another call right away is not held back by
    // the set-up that just failed.
    m_phase = Phase::Idle;
    emit setupFailed(int(error), text);
}

// The set-up dialogue, one command after the other; any refusal ends it.
void ModemEngine::setupStep(int step)
{
    // Sends one command and goes on to step + 1 on success. A check that returns false must have
    // called failSetup() itself, since nothing more happens after it.
    auto next = [this, step](const QByteArray &cmd, std::function<bool(const Reply &)> check = {}) {
        command(cmd, [this, step, cmd, check](const Reply &r) {
            if (r.status != Reply::Status::Ok) {
                // a modem that says no refuses the call; one that says nothing is not a usable line
                failSetup(r.status == Reply::Status::Refused ? SetupError::CallUnavail : SetupError::NotSet,
                          refusal(cmd, r));
                return;
            }
            if (check && !check(r))
                return;
            setupStep(step + 1);
        });
    };
    switch (step) {
    case 0:
        next("ATZ");
        return;
    case 1:
        next("ATE0");
        return;
    case 2:
        next("AT+FCLASS=?", [this](const Reply &r) {
            if (offersVoiceClass(r.info))
                return true;
            failSetup(SetupError::VoiceNotSupported,
                      QStringLiteral("线路 %1 不支持语音（调制解调器没有语音方式 +FCLASS=8）。")
                          .arg(m_lineName));
            return false;
        });
        return;
    case 3:
        // modems fall back to class 0 after every hang-up
        next("AT+FCLASS=8");
        return;
    case 4:
        next("AT+VSM=?", [this](const Reply &r) {
            const auto choice = chooseVsm(r.info);
            if (!choice) {
                failSetup(SetupError::VoiceNotSupported,
                          QStringLiteral("线路 %1 没有可用的语音格式（+VSM 中没有 8 位线性、16 "
                                         "位线性、μ律或 A 律）。")
                              .arg(m_lineName));
                return false;
            }
            m_vsm = choice->method;
            m_format = choice->format;
            return true;
        });
        return;
    case 5:
        next("AT+VSM=" + QByteArray::number(m_vsm) + ",8000");
        return;
    case 6:
        next("AT+VLS=?", [this](const Reply &r) {
            const auto line = chooseTelephoneLine(r.info);
            if (!line) {
                failSetup(SetupError::VoiceNotSupported,
                          QStringLiteral("线路 %1 的调制解调器不能接到电话线上（+VLS 中没有“T”）。")
                              .arg(m_lineName));
                return false;
            }
            m_vls = *line;
            return true;
        });
        return;
    case 7:
        next("AT+VLS=" + QByteArray::number(m_vls));
        return;
    case 8:
    case 9: {
        // Timers some modems lack: the call still works, only the answer guess is the modem's own.
        const QByteArray cmd = step == 8
                                   ? "AT+VRA=" + QByteArray::number(m_timing.ringbackGoneTenths)
                                   : "AT+VRN=" + QByteArray::number(m_timing.ringbackNeverSeconds);
        command(cmd, [this, step, cmd](const Reply &r) {
            if (r.status == Reply::Status::TimedOut || r.status == Reply::Status::Lost) {
                failSetup(SetupError::NotSet, refusal(cmd, r));
                return;
            }
            setupStep(step + 1);
        });
        return;
    }
    default:
        // ATD does not go through command(): with m_cmd empty its result reaches onDialResult(),
        // and the wait is m_connectTimer's 60 s by default and not the shorter request bound. The
        // phase changes before the output so that a result finds it in place.
        m_phase = Phase::Dialing;
        m_connectTimer.start(m_timing.connect);
        emit output("ATD" + m_digits + '\r');
        emit callPlaced();
        return;
    }
}

// The hang-up started here reports hungUp() only if hangUp() has been called as well.
void ModemEngine::failCall(CallFailure reason, const QString &text)
{
    m_connectTimer.stop();
    emit callFailed(reason, text);
    runHangup();
}

// The call stays in Connected until hangUp() is called. Only the message is stopped, and
// m_farEndGone makes later ones end as soon as they start.
void ModemEngine::farEndHungUp()
{
    m_farEndGone = true;
    if (m_play != Play::None)
        abortPlay(true);
}

void ModemEngine::play(std::shared_ptr<VoiceSource> source)
{
    if (m_lost || m_phase != Phase::Connected || m_farEndGone) {
        // nothing to play into: the message ends as it starts
        emit playDone();
        emit playClosed();
        return;
    }
    // The running message must be aborted and answered first; endPlay() then starts the one in
    // m_next. A newer request replaces the one waiting there.
    if (m_play != Play::None) {
        m_next = std::move(source);
        abortPlay(true);
        return;
    }
    beginPlay(std::move(source));
}

void ModemEngine::stopPlay()
{
    m_next.reset();
    if (m_play != Play::None)
        abortPlay(true);
}

// No audio goes out before the modem has accepted AT+VTX. An abort during that time is only noted
// in m_abortOnConnect and carried out once the answer is in.
void ModemEngine::beginPlay(std::shared_ptr<VoiceSource> source)
{
    m_source = std::move(source);
    m_play = Play::Starting;
    m_doneSent = false;
    m_abortOnConnect = false;
    command("AT+VTX", [this](const Reply &r) {
        if (r.status != Reply::Status::Ok) {
            endPlay();
            return;
        }
        emit playOpened();
        m_play = Play::Streaming;
        m_sent = 0;
        m_clock.start();
        if (m_abortOnConnect) {
            abortPlay(true);
            return;
        }
        tick();
        // A short message may have been sent whole by the first tick(), which has then moved on to
        // Draining and needs no timer.
        if (m_play == Play::Streaming)
            m_tickTimer.start(m_timing.tick);
    });
}

// Sends what real time plus the lead asks for; the clock, not the timer's
// regularity, decides how much, so a late tick catches up at once.
void ModemEngine::tick()
{
    if (m_play != Play::Streaming || !m_source)
        return;
    const qint64 elapsedNs = m_clock.nsecsElapsed();
    const qint64 leadNs = std::chrono::nanoseconds(m_timing.lead).count();
    // At 8000 samples a second and a lead of 120 ms, the first call gives 960 samples; 10 ms later
    // due is 1040, so 80 more are sent.
    const qint64 due = (elapsedNs + leadNs) * VoiceSource::kRate / 1000000000;
    qint64 want = due - m_sent;
    if (want <= 0)
        return;
    // At most one second of audio in one go. What is left over stays in due - m_sent and follows
    // on the next ticks.
    want = std::min<qint64>(want, VoiceSource::kRate);
    m_buffer.resize(size_t(want));
    const qsizetype got = m_source->read(m_buffer.data(), want);
    if (got > 0) {
        QByteArray raw;
        raw.reserve(got * bytesPerSample(m_format));
        encodeSamples(m_buffer.data(), got, m_format, raw);
        QByteArray shielded;
        shielded.reserve(raw.size() + raw.size() / 64 + 2);
        shieldDle(raw, shielded);
        m_sent += got;
        // A short read also counts as the end, so the closing pair goes out with the last samples.
        // When nothing at all was read, it goes out alone.
        if (got < want || m_source->atEnd())
            shielded += dlePair(ModemStream::kEtx);
        emit output(shielded);
    } else {
        emit output(dlePair(ModemStream::kEtx));
    }
    if (got < want || m_source->atEnd()) {
        m_tickTimer.stop();
        m_play = Play::Draining;
        // Audio already sent but not yet played. With 2000 ms sent and 1900 ms gone, 100 ms
        // remain, and the modem gets that on top of the normal request time before the wait runs
        // out. Without it a long lead would eat into the time to answer.
        const qint64 heldMs =
            std::max<qint64>(0, m_sent * 1000 / VoiceSource::kRate - m_clock.elapsed());
        awaitFinal(
            [this](const Reply &r) {
                if (r.result == Result::NoCarrier)
                    m_farEndGone = true;
                endPlay();
            },
            std::chrono::milliseconds(heldMs) + m_timing.request);
    }
}

// Asks for the end of the message; endPlay() completes it later. Calling it again while Stopping
// changes nothing except that doneNow has no effect there, so repeated stops send one abort.
void ModemEngine::abortPlay(bool doneNow)
{
    // the finished notice never comes before the opened one
    if (doneNow && !m_doneSent && (m_play == Play::Streaming || m_play == Play::Draining)) {
        m_doneSent = true;
        emit playDone();
    }
    switch (m_play) {
    case Play::None:
    case Play::Stopping:
        return;
    case Play::Starting:
        m_abortOnConnect = true;
        return;
    case Play::Streaming:
        m_tickTimer.stop();
        m_play = Play::Stopping;
        emit output(dlePair(ModemStream::kCan));
        awaitFinal([this](const Reply &) { endPlay(); }, m_timing.request);
        return;
    case Play::Draining:
        // the wait for the end of the played-out data now waits for the abort
        m_play = Play::Stopping;
        emit output(dlePair(ModemStream::kCan));
        // The pending wait from tick() is kept, and its handler still calls endPlay(). Only its
        // time starts afresh.
        if (m_cmd)
            m_cmdTimer.start(m_timing.request);
        return;
    }
}

// The one place where a message is closed. m_doneSent keeps playDone() from being sent twice when
// abortPlay() has already sent it.
void ModemEngine::endPlay()
{
    m_tickTimer.stop();
    m_play = Play::None;
    m_source.reset();
    if (!m_doneSent) {
        m_doneSent = true;
        emit playDone();
    }
    emit playClosed();
    if (m_next) {
        // Emptied before play() is called, because play() may itself store a new source in m_next.
        auto next = std::move(m_next);
        m_next.reset();
        play(std::move(next));
    }
    // A hang-up that found a message playing stopped at runHangup() and is resumed here.
    if (m_play == Play::None && m_phase == Phase::HangingUp && !m_cmd)
        runHangup();
}

void ModemEngine::hangUp()
{
    m_next.reset();
    m_hangupNotify = true;
    switch (m_phase) {
    case Phase::Idle:
        if (!m_cmd && m_play == Play::None) {
            m_hangupNotify = false;
            emit hungUp();
        }
        return;
    case Phase::Setup:
        // The set-up dialogue is not cut in the middle. The queued request runs after it:
        // following a failed set-up it finds Idle and reports at once, following a successful one
        // it finds Dialing and hangs up. It sets the notify flag again itself.
        m_deferred.push_back([this] { hangUp(); });
        m_hangupNotify = false;
        return;
    case Phase::HangingUp:
        return; // notified when the running hang-up ends
    case Phase::Dialing:
    case Phase::Connected:
        runHangup();
        return;
    }
}

// Stops the message, then ATH and AT+FCLASS=0; bounded by each command's wait.
void ModemEngine::runHangup()
{
    m_phase = Phase::HangingUp;
    m_connectTimer.stop();
    if (m_play != Play::None) {
        abortPlay(true);
        return; // endPlay() comes back here
    }
    // failCall() emits callFailed() before it comes here. If a directly connected slot called
    // hangUp(), ATH is already pending and must not be sent twice.
    if (m_cmd)
        return;
    // Both replies are ignored, so a refusal or a timeout cannot keep the engine from returning to
    // Idle.
    command("ATH", [this](const Reply &) {
        command("AT+FCLASS=0", [this](const Reply &) {
            m_phase = Phase::Idle;
            m_farEndGone = false;
            if (m_hangupNotify) {
                m_hangupNotify = false;
                emit hungUp();
            }
        });
    });
}

void ModemEngine::runDeferred()
{
    // Tested again before each entry, since the last one may have started a call or a hang-up. The
    // entry is removed before it runs because it may queue new work.
    while (!m_deferred.empty() && !m_cmd && m_phase != Phase::Setup &&
           m_phase != Phase::HangingUp && m_play == Play::None) {
        auto fn = std::move(m_deferred.front());
        m_deferred.pop_front();
        fn();
    }
}

void ModemEngine::lineOpened()
{
    m_lost = false;
    m_lostText.clear();
    m_stream.reset();
}

void ModemEngine::lineLost(const QString &why)
{
    if (m_lost)
        return;
    // Set before the pending handler runs, so that any command it issues fails at once and is not
    // written to a port that is gone.
    m_lost = true;
    m_lostText = why;
    m_tickTimer.stop();
    m_connectTimer.stop();
    // Remembered now because the handler below may change the phase, and callFailed() is due only
    // for a call that was dialling or connected.
    const Phase phase = m_phase;
    if (m_cmd) {
        Reply r;
        r.status = Reply::Status::Lost;
        finishCommand(r);
    }
    if (m_play != Play::None)
        endPlay();
    if (phase == Phase::Dialing || phase == Phase::Connected) {
        m_phase = Phase::Idle;
        emit callFailed(CallFailure::PortLost, why);
    }
    m_phase = Phase::Idle;
    if (m_hangupNotify) {
        m_hangupNotify = false;
        emit hungUp();
    }
    runDeferred(); // a call waiting its turn fails now, with the reason
}

} // namespace orlavo
