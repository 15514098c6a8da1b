/*
 * Runs a throwaway X desktop out of child processes and answers questions about it by calling
 * command-line tools and parsing their output. start() must succeed first: it learns the display
 * number from Xvfb, and env() passes that number to the window manager, the tray, the tools and
 * the program under test. Waiting for windows is done by repeated searches, not by X events. The
 * destructor ends whatever is still running.
 */
#include "xsession.h"

#include <QDir>
#include <QImage>
#include <cstdlib>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

namespace orlavo::e2e {

XSession::XSession() = default;

XSession::~XSession()
{
    // Clients go before the server, with Xvfb last, so none loses its display while shutting down.
    // A pointer is null when start() stopped early, ran without a tray, or no program was started.
    // Each process gets 3 s to end by itself before it is killed.
    for (auto *p : {m_program.get(), m_tray.get(), m_wm.get(), m_xvfb.get()}) {
        if (p && p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(3000)) {
                p->kill();
                p->waitForFinished(2000);
            }
        }
    }
}

QProcessEnvironment XSession::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), m_display);
    // Settings go to the session's temporary folder, so a test neither reads nor changes those of
    // the user running it.
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Without this, a toolkit that prefers Wayland could open its window on the developer's own
    // desktop.
    e.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return e;
}

bool XSession::start(bool withTray)
{
    // Checked before anything is launched, so a missing tool leaves no process behind. trayer is
    // required even when withTray is false.
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "import", "trayer"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            m_why = QStringLiteral("missing tool: %1").arg(QLatin1String(tool));
            return false;
        }
    }
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    // -displayfd 1: Xvfb picks a free display and writes its number to stdout.
    m_xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                           QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                           QStringLiteral("tcp")});
    QElapsedTimer t;
    t.start();
    QByteArray out;
    // The newline shows that the number is complete; a single read may bring only part of it. Each
    // pass waits at most 200 ms, and the whole loop about 10 s.
    while (t.elapsed() < 10000 && !out.contains('\n')) {
        m_xvfb->waitForReadyRead(200);
        out += m_xvfb->readAllStandardOutput();
    }
    if (!out.contains('\n')) {
        m_why = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(m_xvfb->readAllStandardError());
        return false;
    }
    // Output "99\n" becomes ":99". From here on env() names a usable display, so no client may be
    // started earlier.
    m_display = u':' + QString::fromLatin1(out.trimmed());

    m_wm = std::make_unique<QProcess>();
    m_wm->setProcessEnvironment(env());
    m_wm->start(QStringLiteral("openbox"), {});
    QThread::msleep(500);
    if (withTray) {
        m_tray = std::make_unique<QProcess>();
        m_tray->setProcessEnvironment(env());
        m_tray->start(QStringLiteral("trayer"),
                      {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                       QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                       QStringLiteral("--width"), QStringLiteral("96"), QStringLiteral("--heighttype"),
                       QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("24"),
                       QStringLiteral("--SetDockType"), QStringLiteral("true"),
                       QStringLiteral("--transparent"), QStringLiteral("false"), QStringLiteral("--tint"),
                       QStringLiteral("0xcccccc")});
        QThread::msleep(700);
    }
    return true;
}

QString XSession::run(const QString &program, const QStringList &args, int timeoutMs) const
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(program, args);
    // A command that cannot start or runs too long is not reported as an error: the caller gets
    // whatever output there was, often none. The wait after kill lets the process end before p is
    // destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QStringList XSession::windows(const QString &nameRegex, bool onlyVisible) const
{
    QStringList args;
    if (onlyVisible)
        args << QStringLiteral("--onlyvisible");
    args << QStringLiteral("--name") << nameRegex;
    // Goes in front last, giving "search --onlyvisible --name REGEX": the subcommand has to
    // precede its options.
    args.prepend(QStringLiteral("search"));
    // No match prints nothing, and a plain split would turn that into one empty id that callers
    // take for a window.
    return run(QStringLiteral("xdotool"), args).split(u'\n', Qt::SkipEmptyParts);
}

std::optional<QString> XSession::waitForWindow(const QString &nameRegex, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    // The time is checked only between searches, so a slow xdotool can overrun timeoutMs, and a
    // timeout of 0 searches not at all. With several matches the first id listed is returned.
    while (t.elapsed() < timeoutMs) {
        const QStringList ids = windows(nameRegex);
        if (!ids.isEmpty())
            return ids.constFirst();
        QThread::msleep(50);
    }
    return std::nullopt;
}

bool XSession::waitForNoWindow(const QString &nameRegex, int timeoutMs) const
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (windows(nameRegex).isEmpty())
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString XSession::screenshotDir() const
{
    const QString dir = QString::fromLocal8Bit(qgetenv("ORLAVO_BINARY_DIR")) + QStringLiteral("/screenshots");
    // Creates missing parents too and accepts an existing folder, so callers can ask for the path
    // every time.
    QDir().mkpath(dir);
    return dir;
}

bool XSession::screenshot(const QString &path) const
{
    QProcess p;
    p.setProcessEnvironment(env());
    p.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    return p.waitForFinished(10000) && p.exitCode() == 0 && QFile::exists(path);
}

int XSession::countPixels(const QString &png, const QRect &region, const QColor &c,
                          int tolerance) const
{
    const QImage img(png);
    // -1 keeps an unreadable picture apart from a readable one with no matching pixel, which gives
    // 0.
    if (img.isNull())
        return -1;
    int n = 0;
    // Clipping keeps pixelColor inside the picture; a region wholly outside it leaves nothing to
    // loop over and counts 0.
    const QRect r = region.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            // Each channel is compared on its own. For red 200 and tolerance 60, a pixel's red may
            // be 140 to 255.
            if (std::abs(p.red() - c.red()) <= tolerance && std::abs(p.green() - c.green()) <= tolerance &&
                std::abs(p.blue() - c.blue()) <= tolerance)
                ++n;
        }
    return n;
}

QRect XSession::geometry(const QString &windowId) const
{
    // xwininfo gives the client area's true place on the screen.
    const QString out = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), windowId});
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString &raw : out.split(u'\n')) {
        const QString line = raw.trimmed();
        // Takes what follows the first colon, so "Width: 800" gives 800. Text that is no number
        // gives 0, harmless because only the four labels below use v. If none appears, the result
        // is an all-zero rectangle.
        const int v = line.section(u':', 1).trimmed().toInt();
        if (line.startsWith(QStringLiteral("Absolute upper-left X:")))
            x = v;
        else if (line.startsWith(QStringLiteral("Absolute upper-left Y:")))
            y = v;
        else if (line.startsWith(QStringLiteral("Width:")))
            w = v;
        else if (line.startsWith(QStringLiteral("Height:")))
            h = v;
    }
    return QRect(x, y, w, h);
}

bool XSession::managed(const QString &windowId) const
{
    const QString out = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
    // xdotool prints ids in decimal and xprop in hexadecimal: 20971523 has to be looked up as
    // 0x1400003.
    const QString hex = QStringLiteral("0x%1").arg(windowId.toULongLong(), 0, 16);
    return out.contains(hex);
}

bool XSession::startProgram(const QString &exe, const QStringList &args)
{
    m_program = std::make_unique<QProcess>();
    m_program->setProcessEnvironment(env());
    // The program's own output appears in the test log instead of being held in the QProcess.
    m_program->setProcessChannelMode(QProcess::ForwardedChannels);
    m_program->start(exe, args);
    // True means only that the process was launched; its windows come later, hence waitForWindow.
    return m_program->waitForStarted(5000);
}

bool XSession::waitForProgramExit(int timeoutMs)
{
    return m_program && m_program->waitForFinished(timeoutMs);
}

} // namespace orlavo::e2e
