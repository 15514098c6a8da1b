#pragma once
// A private X display for end-to-end tests: Xvfb, a window manager and a
// tray host, with the real program started on it and driven by xdotool.
#include <QColor>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>

namespace orlavo::e2e {

class XSession final {
public:
    XSession();
    ~XSession();
    // Starts Xvfb, openbox and trayer; false (with why()) when a tool is missing.
    bool start(bool withTray = true);
    const QString &why() const { return m_why; }
    QString display() const { return m_display; }

    // Runs a command on the display and returns its standard output.
    QString run(const QString &program, const QStringList &args, int timeoutMs = 10000) const;
    // xdotool search; the ids of the windows whose name matches the regex.
    QStringList windows(const QString &nameRegex, bool onlyVisible = true) const;
    // Waits until a window named so is visible; its id.
    std::optional<QString> waitForWindow(const QString &nameRegex, int timeoutMs) const;
    bool waitForNoWindow(const QString &nameRegex, int timeoutMs) const;
    // Screenshot of the whole screen into path (PNG).
    bool screenshot(const QString &path) const;
    QString screenshotDir() const;

    // Pixels of a screenshot region whose colour is close to c.
    int countPixels(const QString &png, const QRect &region, const QColor &c, int tolerance = 40) const;
    // Window geometry as "x y w h" from xdotool.
    QRect geometry(const QString &windowId) const;
    // True when the window manager lists the window (its taskbar entry).
    bool managed(const QString &windowId) const;
    void xdotool(const QStringList &args) const { run(QStringLiteral("xdotool"), args); }

    // The program under test.
    bool startProgram(const QString &exe, const QStringList &args = {});
    QProcess *program() { return m_program.get(); }
    QString configDir() const { return m_config.path(); }
    bool waitForProgramExit(int timeoutMs);

private:
    QProcessEnvironment env() const;
    QString m_display;
    QString m_why;
    std::unique_ptr<QProcess> m_xvfb, m_wm, m_tray, m_program;
    QTemporaryDir m_config;
};

} // namespace orlavo::e2e
