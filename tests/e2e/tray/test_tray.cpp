#include "xsession.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QImage>
#include <functional>
#include <QThread>
#include <gtest/gtest.h>

using orlavo::e2e::XSession;

namespace {

const QString kMainName = QStringLiteral("^Orlavo电话广播 V2.2$");
const QString kSplashName = QStringLiteral("^Orlavo电话广播$");
// trayer sits at the top right corner: 96 x 24.
const QRect kTray(1024 - 96, 0, 96, 24);
const QColor kIconRed(200, 30, 30);
const QColor kLime(0, 255, 0);

class Tray : public ::testing::Test {
protected:
    XSession x;
    QString shot(const QString &name)
    {
        QThread::msleep(400);
        const QString path = x.screenshotDir() + u'/' + name;
        x.screenshot(path);
        return path;
    }
    void trayClick(int button)
    {
        x.xdotool({QStringLiteral("mousemove"), QString::number(m_icon.x()), QString::number(m_icon.y())});
        QThread::msleep(150);
        x.xdotool({QStringLiteral("click"), QString::number(button)});
        QThread::msleep(400);
    }
    // Finds the icon in the tray by its red pixels.
    bool locateIcon(const QString &png)
    {
        const QImage img(png);
        for (int xx = kTray.left(); xx <= kTray.right(); ++xx)
            for (int yy = kTray.top(); yy <= kTray.bottom(); ++yy) {
                const QColor p = img.pixelColor(xx, yy);
                if (p.red() > 150 && p.green() < 90 && p.blue() < 90) {
                    m_icon = QPoint(xx + 3, yy + 3);
                    return true;
                }
            }
        return false;
    }
    // Takes screenshots until pred holds for one of them (the desktop is slow under load).
    bool pollShot(const QString &name, const std::function<bool(const QString &)> &pred, int ms)
    {
        QElapsedTimer t;
        t.start();
        const QString path = x.screenshotDir() + u'/' + name;
        do {
            if (x.screenshot(path) && pred(path))
                return true;
            QThread::msleep(150);
        } while (t.elapsed() < ms);
        return false;
    }
    QPoint m_icon;
};

TEST_F(Tray, HideToTheTrayAndComeBack)
{
    ASSERT_TRUE(x.start()) << x.why().toStdString();
    ASSERT_TRUE(x.startProgram(QStringLiteral(ORLAVO_EXE)));
    ASSERT_TRUE(x.waitForWindow(kSplashName, 5000));
    // The icon is in the tray while the splash is still up.
    QString during;
    ASSERT_TRUE(pollShot(QStringLiteral("tray-during-splash.png"), [&](const QString &png) {
        during = png;
        return x.countPixels(png, kTray, kIconRed, 60) > 4;
    }, 1500)) << "no icon in the tray during the splash";
    EXPECT_FALSE(x.windows(kSplashName).isEmpty());
    ASSERT_TRUE(locateIcon(during));

    const auto main = x.waitForWindow(kMainName, 6000);
    ASSERT_TRUE(main);
    QThread::msleep(500);
    const QRect before = x.geometry(*main);
    EXPECT_TRUE(x.managed(*main));

    // Resting on the icon shows its tip on the lime hint colour.
    x.xdotool({QStringLiteral("mousemove"), QString::number(m_icon.x() - 2), QString::number(m_icon.y())});
    x.xdotool({QStringLiteral("mousemove"), QString::number(m_icon.x()), QString::number(m_icon.y())});
    EXPECT_TRUE(pollShot(QStringLiteral("tray-tip.png"), [&](const QString &png) {
        return x.countPixels(png, QRect(600, 0, 424, 120), kLime, 30) > 200;
    }, 5000)) << "no tip on the lime hint colour";

    // A click while shown changes nothing.
    trayClick(1);
    EXPECT_FALSE(x.windows(kMainName).isEmpty());

    // Minimising hides window and taskbar entry.
    x.xdotool({QStringLiteral("windowminimize"), *main});
    ASSERT_TRUE(x.waitForNoWindow(kMainName, 3000)) << "still visible after minimise";
    EXPECT_FALSE(x.managed(*main));
    shot(QStringLiteral("tray-hidden.png"));

    // A click on the icon brings it back where it was.
    trayClick(1);
    const auto back = x.waitForWindow(kMainName, 3000);
    ASSERT_TRUE(back);
    QThread::msleep(400);
    EXPECT_EQ(x.geometry(*back), before);
    EXPECT_TRUE(x.managed(*back));

    // The menu: its first enabled item is now "最小化显示".
    trayClick(3);
    shot(QStringLiteral("tray-menu.png"));
    x.xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")});
    ASSERT_TRUE(x.waitForNoWindow(kMainName, 3000)) << "menu hide did not hide";
    // Hidden: "显示主程序" is enabled and first.
    trayClick(3);
    x.xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")});
    ASSERT_TRUE(x.waitForWindow(kMainName, 3000)) << "menu show did not show";

    // About from the toolbar, then about from the tray menu is refused; then exit.
    const QRect g = x.geometry(*main);
    x.xdotool({QStringLiteral("mousemove"), QString::number(g.x() + 462), QString::number(g.y() + 25)});
    x.xdotool({QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(x.waitForWindow(kSplashName, 3000)) << "about window did not open";
    trayClick(3);
    // Up wraps to the last item, "退出本程序"; one more Up is "关于本软件".
    x.xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return")});
    QThread::msleep(800);
    const QString refused = shot(QStringLiteral("tray-about-refused.png"));
    EXPECT_GE(x.windows(kMainName).size(), 2) << "no exception box";
    EXPECT_EQ(x.windows(kSplashName).size(), 1);
    x.xdotool({QStringLiteral("key"), QStringLiteral("Return")}); // closes the box
    QThread::msleep(400);

    trayClick(3);
    x.xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")});
    ASSERT_TRUE(x.waitForProgramExit(10000)) << "exit did not end the program";
    const QByteArray ini = orlavo::test::readFile(x.configDir() + QStringLiteral("/orlavo.ini"));
    EXPECT_TRUE(ini.startsWith("[config]\r\nwave=")) << ini.constData();
}

} // namespace

namespace {

// Without any tray the program still runs, and minimising leaves an ordinary
// minimised window with its taskbar entry: the operator always has a way back.
TEST(NoTray, MinimiseKeepsTheTaskbarEntry)
{
    XSession x;
    ASSERT_TRUE(x.start(false)) << x.why().toStdString();
    ASSERT_TRUE(x.startProgram(QStringLiteral(ORLAVO_EXE)));
    const auto main = x.waitForWindow(kMainName, 8000);
    ASSERT_TRUE(main);
    QThread::msleep(500);
    x.xdotool({QStringLiteral("windowminimize"), *main});
    QThread::msleep(1000);
    EXPECT_TRUE(x.managed(*main)) << "the minimised window lost its taskbar entry";
    x.xdotool({QStringLiteral("windowactivate"), *main});
    EXPECT_TRUE(x.waitForWindow(kMainName, 3000)) << "could not bring it back";
    EXPECT_EQ(x.program()->state(), QProcess::Running);
}

} // namespace
