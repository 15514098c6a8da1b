/*
 * Builds the application object, then the main window and its three tool windows, runs the event
 * loop and deletes the windows in reverse order of creation. The application object has to come
 * first, because Qt allows no widget before it. Form1 gets plain pointers to the tool windows, so
 * they stay owned here.
 */
#include "program.h"

#include "application.h"

#include "Unit2.h"
#include "uAboutBox.h"
#include "qelkit.h"
#include "recorder.h"
#include "runtime/dialogs.h"

#include <QScreen>

TForm1 *Form1 = nullptr;
TAboutBox *AboutBox = nullptr;
QDialog *rcform = nullptr;
QDialog *qelForm = nullptr;

int runProgram(int argc, char **argv)
{
    OrlavoApplication app(argc, argv);
    const QString title = QStringLiteral("Orlavo电话广播 V2.2");
    orlavo::setApplicationTitle(title);
    QApplication::setApplicationName(QStringLiteral("orlavo"));
    QApplication::setDesktopFileName(QStringLiteral("orlavo"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/orlavo/icons/phone-red.png")));
    // The main window ends the program; hidden to the tray it must not.
    QApplication::setQuitOnLastWindowClosed(false);

    Form1 = new TForm1;
    AboutBox = new TAboutBox(Form1);
    rcform = new Trcform(Form1);
    qelForm = new TqelForm(Form1);
    Form1->setToolWindows(AboutBox, rcform, qelForm);

    // Centres the window on the usable area: on 1920 by 1040 at the origin, a 528 by 344 window
    // moves to (959,519) - (263,171) = (696,348).
    if (QScreen *screen = Form1->screen())
        Form1->move(screen->availableGeometry().center() - Form1->rect().center());
    Form1->show();
    const int rc = app.exec();

    // The main window goes last; its destruction writes the settings.
    delete qelForm;
    delete rcform;
    delete AboutBox;
    delete Form1;
    return rc;
}
