/*
 * Offers blocking dial and hang-up calls to one thread while the modem work runs on another.
 * Requests are queued to the line worker, and its signals come back to this thread, where they
 * update the call state and wake whoever waits. The waits run nested event loops, so other methods
 * can be entered meanwhile; m_dialing, m_closing and the generation counters keep those entries
 * apart. Messages go either into the call or to the sound card, with the same three notices.
 */
#include "telephony/telephonydevice.h"

#include "runtime/exceptions.h"
#include "telephony/deviceselectionform.h"
#include "telephony/dialstring.h"
#include "telephony/lineworker.h"
#include "telephony/soundcard.h"
#include "telephony/voicesource.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <exception>

namespace orlavo
{

namespace
{
using namespace std::chrono_literals;

// Runs a blocking call (port probing) on a thread of its own while this
// thread's events go on.
template <typename F> auto runAside(F f) -> decltype(f())
{
    using R = decltype(f());
    std::optional<R> result;
    std::exception_ptr error;
    QEventLoop loop;
    QThread *thread = QThread::create([&] {
        try {
            result = f();
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Connected before the start. The signal comes from the other thread and is queued to the
    // loop, so even a call that ends before exec() still ends the loop.
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // After this the thread no longer runs, so result and error can be read without a lock.
    thread->wait();
    delete thread;
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
} // namespace

// Lives on the stack of waitUntil(); m_waits holds a pointer to it only while that loop runs.
struct TelephonyDevice::Wait {
    QEventLoop *loop;
    std::function<bool()> done;
    QTimer *guard;
};

TelephonyDevice::TelephonyDevice(QObject *parent)
    : QObject(parent), m_provider(std::make_shared<SerialLineProvider>()), m_thread(new QThread),
      m_worker(new LineWorker), m_card(std::make_unique<SoundCardPlayer>())
{
    qRegisterMetaType<orlavo::CallFailure>();
    qRegisterMetaType<orlavo::TWaveMessage>();
    m_thread->setObjectName(QStringLiteral("telephony line"));
    // The worker was created without a parent, as an object with one cannot be moved to another
    // thread. It is deleted when the thread finishes.
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::TimeCriticalPriority);

    ModemEngine *engine = m_worker->engine();
    connect(engine, &ModemEngine::progress, this, [this] {
        // Each finished command starts the guards afresh, so a wait is bounded per command and not
        // for the whole dialogue.
        for (Wait *w : m_waits)
            w->guard->start();
    });
    connect(engine, &ModemEngine::callPlaced, this, [this] {
        // Set here and not in dial(), so that a failure arriving right behind this signal finds an
        // active call to clear.
        if (m_dialing) {
            m_placed = true;
            m_callActive = true;
        }
        wake();
    });
    connect(engine, &ModemEngine::setupFailed, this, [this](int error, const QString &text) {
        m_setupError = std::make_pair(error, text);
        wake();
    });
    connect(engine, &ModemEngine::connected, this, [this] {
        if (m_callActive && !m_connected) {
            m_connected = true;
            // The id is taken now, as the notice may be held and sent later.
            notice([this, id = m_callId] { emit tapiConnect(id); });
        }
    });
    connect(engine, &ModemEngine::key, this, &TelephonyDevice::onKey);
    connect(engine, &ModemEngine::playOpened, this, [this] {
        notice([this, id = m_callId] { emit tapiWaveNotify(id, TWaveMessage::waPlayOpen); });
    });
    connect(engine, &ModemEngine::playDone, this, [this] {
        notice([this, id = m_callId] { emit tapiWaveNotify(id, TWaveMessage::waPlayDone); });
    });
    connect(engine, &ModemEngine::playClosed, this, [this] {
        notice([this, id = m_callId] { emit tapiWaveNotify(id, TWaveMessage::waPlayClose); });
    });
    connect(engine, &ModemEngine::callFailed, this, &TelephonyDevice::onCallFailed);
    connect(m_worker, &LineWorker::closed, this, [this] {
        ++m_closedCount;
        m_lineOpen = false;
        wake();
    });
}

TelephonyDevice::~TelephonyDevice()
{
    // Order matters: the player's callback uses this object, so its thread is joined first. Then
    // the signals are cut, and the worker hangs up while its thread still runs to take the
    // blocking call.
    m_card->stop();
    disconnect(m_worker->engine(), nullptr, this, nullptr);
    disconnect(m_worker, nullptr, this, nullptr);
    // the line is never left off-hook
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void TelephonyDevice::setLineProvider(std::shared_ptr<LineProvider> provider)
{
    m_provider = std::move(provider);
}

void TelephonyDevice::setLineChooser(std::shared_ptr<LineChooser> chooser)
{
    m_chooser = std::move(chooser);
}

void TelephonyDevice::setEnableVoice(bool on)
{
    // Can only be checked once a line has been chosen; before that, dial() makes the same check.
    if (on && m_line && !m_line->voice) {
        m_enableVoice = false;
        throw ETapiVoiceNotSupported(
            QStringLiteral("电话线路 %1 不支持语音，无法播放语音留言。").arg(m_line->port));
    }
    m_enableVoice = on;
}

void TelephonyDevice::setInterruptWave(bool on)
{
    m_interruptWave = on;
    // The engine lives on the line's thread, so its copy is set there. The one kept here serves
    // messages on the sound card.
    QMetaObject::invokeMethod(m_worker, [w = m_worker, on] { w->engine()->setInterruptWave(on); });
}

void TelephonyDevice::setTimeouts(std::chrono::milliseconds request,
                                  std::chrono::milliseconds connect)
{
    LineTiming t = m_timing;
    t.request = request;
    t.connect = connect;
    setLineTiming(t);
}

void TelephonyDevice::setLineTiming(const LineTiming &timing)
{
    m_timing = timing;
    QMetaObject::invokeMethod(m_worker, [w = m_worker, timing] { w->engine()->setTiming(timing); });
}

// Returns whether the condition holds at the end, so false means the time ran out. Events go on
// during the wait and may call back into this object.
bool TelephonyDevice::waitUntil(const std::function<bool()> &done, std::chrono::milliseconds bound)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    Wait wait{&loop, done, &guard};
    m_waits.push_back(&wait);
    guard.start(bound);
    loop.exec();
    std::erase(m_waits, &wait);
    return done();
}

void TelephonyDevice::wake()
{
    for (Wait *w : m_waits) {
        // With nested waits an outer loop returns only after the inner ones have, even if it is
        // told to quit first.
        if (w->done())
            w->loop->quit();
    }
}

// While dial() has not returned, notices wait: its caller learns of the call
// before it hears of the connect.
void TelephonyDevice::notice(std::function<void()> emitIt)
{
    if (m_dialing)
        m_held.push_back(std::move(emitIt));
    else
        emitIt();
}

LineInfo TelephonyDevice::chooseLine()
{
    // A copy keeps the provider alive if setLineProvider() is called while the probing lets events
    // through.
    auto provider = m_provider;
    const std::vector<LineInfo> lines = runAside([provider] { return provider->discover(); });
    std::vector<LineInfo> voice;
    for (const LineInfo &l : lines) {
        if (l.voice)
            voice.push_back(l);
    }
    // A single voice line is taken without asking, even among several others. With two voice
    // lines, or none among several lines, the user chooses.
    if (voice.size() == 1)
        return voice.front();
    if (voice.empty() && lines.size() == 1)
        return lines.front(); // the voice check then says why it cannot be used
    if (!m_chooser)
        m_chooser = std::make_shared<DialogLineChooser>();
    const std::optional<QString> port = m_chooser->choose(lines);
    if (!port)
        throw ETapiNoSelect(QStringLiteral("没有选择电话线路，无法拨号。"));
    for (const LineInfo &l : lines) {
        if (l.port == *port)
            return l;
    }
    // The chosen port was not among those found, so it is probed on its own.
    const QString path = *port;
    const std::optional<LineInfo> probed =
        runAside([provider, path] { return provider->probe(path); });
    if (!probed)
        throw ETapiNotSet(
            QStringLiteral("串口 %1 上没有调制解调器应答，不能用作电话线路。").arg(path));
    return *probed;
}

quint64 TelephonyDevice::dial(const QByteArray &dialString)
{
    if (!m_provider)
        throw EPortNotAssigned(QStringLiteral("电话设备没有指定线路（串口），无法拨号。"));
    if (m_callActive || m_dialing || m_closing)
        throw ETapiBusy(QStringLiteral("电话线路正忙：上一个呼叫还没有挂断。"));
    const QByteArray digits = filterDialString(dialString);

    m_dialing = true;
    m_held.clear();
    // Runs on each way out, throws included, so notices held by a failed dial are dropped.
    auto endDialing = qScopeGuard([this] {
        m_dialing = false;
        m_held.clear();
    });
    if (!m_line)
        m_line = chooseLine();
    if (m_enableVoice && !m_line->voice) {
        m_enableVoice = false;
        throw ETapiVoiceNotSupported(
            QStringLiteral("电话线路 %1 不支持语音，无法播放语音留言。").arg(m_line->port));
    }

    // cancelCall() raises the counter, which tells the wait below that this call was given up.
    const quint64 generation = m_generation;
    m_placed = false;
    m_setupError.reset();
    m_connected = false;
    m_callId = ++m_lastCallId;
    m_lineOpen = true;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, port = m_line->port, digits] { w->call(port, digits); });
    // With a request time of 30 s this is 32 s after the last progress, so the engine's own
    // timeout normally reports first, with its reason.
    waitUntil([&] { return m_placed || m_setupError || m_generation != generation; },
              m_timing.request + 2s);

    // Tested before m_placed, since a call may be placed and then cancelled. cancelCall() has
    // already closed the line.
    if (m_generation != generation) {
        m_callActive = false;
        throw ETapiCallUnavail(QStringLiteral("呼叫在拨号时被取消。"));
    }
    if (!m_placed) {
        m_callActive = false;
        // Copied before closeLine(), whose wait lets events in that could replace it.
        const auto error = m_setupError;
        closeLine();
        if (!error)
            throw ETapiNotSet(QStringLiteral("电话线路 %1 没有应答。").arg(m_line->port));
        switch (ModemEngine::SetupError(error->first)) {
        case ModemEngine::SetupError::VoiceNotSupported:
            // The line is remembered as one without voice, so the next attempt to enable voice
            // fails without another set-up.
            m_line->voice = false;
            m_enableVoice = false;
            throw ETapiVoiceNotSupported(error->second);
        case ModemEngine::SetupError::CallUnavail:
            throw ETapiCallUnavail(error->second);
        case ModemEngine::SetupError::NotSet:
            break;
        }
        throw ETapiNotSet(error->second);
    }
    // m_callActive came with callPlaced; a failure notice since then has cleared it
    auto held = std::move(m_held);
    m_held.clear();
    if (!held.empty()) {
        // Queued, so that the notices are sent from the event loop once dial() has returned the
        // id.
        QMetaObject::invokeMethod(
            this,
            [held = std::move(held)] {
                for (const auto &emitIt : held)
                    emitIt();
            },
            Qt::QueuedConnection);
    }
    return m_callId;
}

void TelephonyDevice::closeLine()
{
    if (!m_lineOpen)
        return;
    // Taken before the request is queued, so a quick closed() is still counted. m_closing keeps
    // dial() and cancelCall() from being entered during the wait.
    const quint64 target = m_closedCount + 1;
    m_closing = true;
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->hangUpAndClose(); });
    // ATH and AT+FCLASS=0 after the message's end: three requests at most
    waitUntil([&] { return m_closedCount >= target; }, m_timing.request * 3 + 2s);
    m_closing = false;
    m_lineOpen = false;
}

void TelephonyDevice::cancelCall()
{
    if (m_closing)
        return;
    ++m_generation;
    stopSoundCard();
    closeLine();
    m_callActive = false;
    m_connected = false;
    // Last, when the state is settled: a dial() that is still waiting now sees the new generation
    // and throws.
    wake();
}

void TelephonyDevice::playWaveFile(const QString &path)
{
    auto source = std::make_shared<VoiceSource>(path);
    if (m_soundCard) {
        stopSoundCard();
        // Identifies this message, so that a finish still queued from an earlier one is ignored.
        const quint64 generation = ++m_cardGeneration;
        m_card->start(source, [this, generation] {
            // The callback comes on the player's thread. It is passed to this one, where joining
            // the player is possible.
            QMetaObject::invokeMethod(
                this, [this, generation] { soundCardFinished(generation); }, Qt::QueuedConnection);
        });
        // Set only after start(), which may throw; the flag then stays false.
        m_cardPlaying = true;
        emit tapiWaveNotify(m_callId, TWaveMessage::waPlayOpen);
        return;
    }
    if (!m_callActive || !m_connected)
        throw ETapiWaveFail(QStringLiteral("没有接通的通话，不能播放语音文件 %1。").arg(path));
    QMetaObject::invokeMethod(m_worker, [w = m_worker, source] { w->engine()->play(source); });
}

void TelephonyDevice::onKey(char digit)
{
    if (!m_callActive)
        return;
    notice([this, id = m_callId, digit] { emit tapiDtmf(id, digit, 0); });
    if (m_interruptWave && m_cardPlaying)
        stopSoundCard();
}

void TelephonyDevice::onCallFailed(CallFailure reason, const QString &text)
{
    // Done even without an active call: with no port left, closeLine() has no hang-up to wait for.
    // After other failures the line stays open and can be dialled again or closed.
    if (reason == CallFailure::PortLost)
        m_lineOpen = false;
    if (!m_callActive)
        return;
    m_callActive = false;
    m_connected = false;
    notice([this, id = m_callId, reason, text] { emit tapiFail(id, reason, text); });
}

void TelephonyDevice::soundCardFinished(quint64 generation)
{
    if (generation != m_cardGeneration || !m_cardPlaying)
        return;
    // Playing is over, but the thread object must still be joined before it can be used again.
    m_card->stop();
    m_cardPlaying = false;
    emit tapiWaveNotify(m_callId, TWaveMessage::waPlayDone);
    emit tapiWaveNotify(m_callId, TWaveMessage::waPlayClose);
}

void TelephonyDevice::stopSoundCard()
{
    if (!m_cardPlaying)
        return;
    // Raised before stop(), because the ending thread still queues its finish. That one now
    // carries an old number, so done and close are sent once.
    ++m_cardGeneration;
    m_card->stop();
    m_cardPlaying = false;
    emit tapiWaveNotify(m_callId, TWaveMessage::waPlayDone);
    emit tapiWaveNotify(m_callId, TWaveMessage::waPlayClose);
}

} // namespace orlavo
