#pragma once
// The main window: the operator's whole workplace. Its handlers keep the
// names of the components they serve, so the form can be followed from
// component to handler.
#include <QByteArray>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "telephony/telephonydevice.h"
#include "textfile/numberlist.h"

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
    orlavo::NumberList NumberList;
    qint32 TotalCount = 0;
    bool StopRequested = false;
    QByteArray CurrentNumber;
    QByteArray DialString;
    QByteArray DtmfDigits;

    orlavo::TelephonyDevice *ApdTapiDevice1 = nullptr;

    QTimer *Timer2 = nullptr;
    std::unique_ptr<orlavo::FileDialog> OpenDialog1;
    std::unique_ptr<orlavo::FileDialog> OpenDialog2;
    std::unique_ptr<orlavo::FileDialog> SaveDialog1;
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

    void SpeedButton1Click(QObject *sender);
    void SpeedButton11Click(QObject *sender);
    void SpeedButton2Click(QObject *sender);
    void Button1Click(QObject *sender);
    void SpeedButton3Click(QObject *sender);
    void Timer2Timer(QObject *sender);
    void ApdTapiDevice1TapiConnect(quint64 callId);
    void Button3Click(QObject *sender);
    void ApdTapiDevice1TapiDTMF(quint64 callId, char digit, int errorCode);
    void ApdTapiDevice1TapiWaveNotify(quint64 callId, orlavo::TWaveMessage msg);
    void ApdTapiDevice1TapiFail(quint64 callId, orlavo::CallFailure reason, const QString &text);
    void Button2Click(QObject *sender);
    void SpeedButton9Click(QObject *sender);
    void SpeedButton4Click(QObject *sender);
    void SpeedButton6Click(QObject *sender);

public:
    // A dialed number that got no row: busy, unanswered, failed, refused.
    struct FailedCall {
        qint32 dialIndex;
        QByteArray number;
    };
    const std::vector<FailedCall> &failedCalls() const { return m_failed; }
    // The numbers the two exports would write, in the order they are written.
    std::vector<QByteArray> numbersWithoutFeedback() const;
    std::vector<QByteArray> numbersNotDialed() const;

protected:
    void changeEvent(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void buildComponents();
    void bind(QObject *sender, void (TForm1::*handler)(QObject *));
    void showSplash();
    // The voice switch and the message-file check that start and single call make.
    bool readyToCall();
    void dialStepBody();
    void endBranch(const QString &text);
    void failBroadcastCall(quint64 callId, const QString &status);
    void endSingleCall(const QString &status);
    void exportNumbers(const std::vector<QByteArray> &numbers);

    // Each call keeps its kind and its number from its dial on, so a notice
    // is acted on for the call it came from, not for whatever runs now.
    struct CallInfo {
        enum class Kind { Broadcast, Single };
        Kind kind;
        QByteArray number;
        qint32 dialIndex = -1;
    };
    void placeCall(const QByteArray &dialString, const CallInfo &info);
    std::map<quint64, CallInfo> m_calls;
    std::vector<FailedCall> m_failed;
    bool m_dialedFromList = false; // a broadcast has dialed from the list now imported
    quint64 m_noticeCall = 0; // the call whose notice runs the log step now

    Ui::TForm1 *m_ui;
    TForm1Options m_options;
    QLabel *m_panels[5] = {};
    QPointer<QDialog> m_aboutBox;
    QPointer<QDialog> m_recorder;
    QPointer<QDialog> m_generator;
    QIcon m_checkIcon;
    bool m_minimiseRouted = false;
    bool m_destroyed = false;
};

// The settings file's name for an executable file name: "caller.exe" gives
// "caller.ini"; a name without a three-letter extension gets ".ini" added.
QString iniNameFor(const QString &exeFileName);
