/*
 * Starts the program on a virtual display and follows its windows by title through one run:
 * splash, main window, close, exit. XSession supplies the display, the window searches and a
 * private settings folder. The steps depend on their order, since both times come from one timer.
 */
#include "xsession.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <gtest/gtest.h>

using orlavo::e2e::XSession;

// The real program on a real (virtual) display: splash first, the main
// window two seconds later, and the settings written when it is closed.
TEST(Startup, SplashThenMainWindowThenSettingsOnClose)
{
    XSession x;
    if (!x.start())
        FAIL() << x.why().toStdString();
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(x.startProgram(QStringLiteral(ORLAVO_EXE)));

    // Both patterns are anchored: without the $ the splash pattern would also match the main
    // window's longer title, and the splash would seem never to go away.
    const QString splashName = QStringLiteral("^Orlavo电话广播$");
    const QString mainName = QStringLiteral("^Orlavo电话广播 V2.2$");
    const auto splash = x.waitForWindow(splashName, 5000);
    ASSERT_TRUE(splash) << "no splash";
    const qint64 splashAt = t.elapsed();
    EXPECT_TRUE(x.windows(mainName).isEmpty()) << "main window before the splash ended";
    QThread::msleep(300);
    x.screenshot(x.screenshotDir() + QStringLiteral("/splash.png"));

    const auto main = x.waitForWindow(mainName, 6000);
    ASSERT_TRUE(main) << "no main window";
    const qint64 mainAt = t.elapsed();
    fprintf(stderr, "splash seen at %lld ms, main window at %lld ms\n", static_cast<long long>(splashAt),
            static_cast<long long>(mainAt));
    // Measured from one sighting to the next, so a slow launch does not count. Splash at 400 ms
    // and main window at 2400 ms give 2000, which is within 1500 to 4000.
    EXPECT_GE(mainAt - splashAt, 1500);
    EXPECT_LE(mainAt - splashAt, 4000);
    EXPECT_TRUE(x.windows(splashName).isEmpty()) << "splash still shown";
    QThread::msleep(500);
    x.screenshot(x.screenshotDir() + QStringLiteral("/main-window.png"));

    x.run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), *main});
    x.run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), *main,
                                      QStringLiteral("alt+F4")});
    ASSERT_TRUE(x.waitForProgramExit(10000)) << "program did not end on close";
    EXPECT_EQ(x.program()->exitCode(), 0);
    // Read only after the exit, because closing is what writes the file.
    const QByteArray ini = orlavo::test::readFile(x.configDir() + QStringLiteral("/orlavo.ini"));
    EXPECT_TRUE(ini.startsWith("[config]\r\n")) << ini.constData();
    EXPECT_TRUE(ini.contains("\r\nwave="));
    EXPECT_TRUE(ini.contains("\r\nprefix="));
}
