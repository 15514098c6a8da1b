#pragma once
// The main window: the operator's whole workplace. Its handlers keep the
// names of the components they serve, so the form can be followed from
// component to handler.
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QDialog;
class TAboutBox;

namespace Ui {
class TForm1;
}

namespace orlavo {
class FileDialog;
}

inline constexpr std::chrono::milliseconds kSplashHold{2000};
inline constexpr std::chrono::milliseconds kBroadcastPause{8000};

struct TForm1Options {
    QString exePath;                             // empty: this executable
    std::chrono::milliseconds splashHold = kSplashHold;
    bool showSplash = true;
};

class TForm1 final : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(const TForm1Options &options = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    // The windows the toolbar and the tray menu show modally.
    void setToolWindows(QDialog *aboutBox, QDialog *recorder, QDialog *generator);

    Ui::TForm1 *ui() const { return m_ui; }
    QString panelText(int panel) const;
    void setPanelText(int panel, const QString &text);

    // State the handlers share.
    QString ExeDir;
    QString ExeFileName;
    QString IniName;
    QString DefaultWave;
    qint32 DialIndex = 0;

    QTimer *Timer2 = nullptr;
    orlavo::FileDialog *OpenDialog1 = nullptr;
    orlavo::FileDialog *OpenDialog2 = nullptr;
    orlavo::FileDialog *SaveDialog1 = nullptr;
    QSystemTrayIcon *antTaskbarIcon1 = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *N1 = nullptr;
    QAction *N2 = nullptr;
    QAction *N3 = nullptr;
    QAction *N4 = nullptr;
    QAction *N5 = nullptr;
    QAction *N6 = nullptr;
    TAboutBox *SplashForm = nullptr;

    void ShowProgress();

public slots:
    void FormCreate(QObject *sender);
    void FormDestroy(QObject *sender);
    void BtStartClick(QObject *sender);
    void BtStopClick(QObject *sender);
    void SpeedButton7Click(QObject *sender);
    void N1Click(QObject *sender);
    void N2Click(QObject *sender);
    void N3Click(QObject *sender);
    void N4Click(QObject *sender);
    void N5Click(QObject *sender);
    void N6Click(QObject *sender);

protected:
    void changeEvent(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void buildComponents();
    void bind(QObject *sender, void (TForm1::*handler)(QObject *));
    void showSplash();

    Ui::TForm1 *m_ui;
    TForm1Options m_options;
    QLabel *m_panels[5] = {};
    QPointer<QDialog> m_aboutBox;
    QPointer<QDialog> m_recorder;
    QPointer<QDialog> m_generator;
    bool m_minimiseRouted = false;
    bool m_destroyed = false;
};

// The settings file's name for an executable file name: "caller.exe" gives
// "caller.ini"; a name without a three-letter extension gets ".ini" added.
QString iniNameFor(const QString &exeFileName);
