/*
 * Loads a list of phone numbers, dials them one by one, plays a message in each call and logs the
 * keys pressed. A broadcast is a loop carried by events: Button1Click dials, the connect notice
 * starts the message, its end adds a row, hangs up and starts Timer2, whose timeout clicks Button1
 * again. DialIndex is the position of the next number. m_calls ties a device call id to its number
 * until the call ends as a row or in m_failed. Handlers run inside guarded(), so throwing is a
 * normal way to refuse an action.
 */
#include "Unit2.h"

#include "ui_Unit2.h"
#include "uAboutBox.h"

#include "runtime/dialogs.h"
#include "runtime/gbk.h"
#include "runtime/guard.h"
#include "runtime/maker.h"
#include "runtime/modal.h"
#include "settings/inifile.h"
#include "textfile/numberfile.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace orlavo;

namespace {
// These names are the stored format: with another spelling, the values saved by earlier runs would
// no longer be found.
const QByteArray kSection = QByteArrayLiteral("config");
const QByteArray kKeyWave = QByteArrayLiteral("wave");
const QByteArray kKeyPrefix = QByteArrayLiteral("prefix");
const QString kTitle = QStringLiteral("Orlavo电话广播 V2.2");
} // namespace

namespace {
std::unique_ptr<FileDialog> makeFileDialog(FileDialogRequest::Kind kind, const QString &suffix,
                                           const QString &filter)
{
    auto d = std::make_unique<FileDialog>();
    d->request.kind = kind;
    d->request.defaultSuffix = suffix;
    d->request.filter = filter;
    return d;
}
} // namespace

// Replaces an extension of exactly three letters and otherwise appends: "orlavo.exe" has its dot
// at index 6 of 10 and becomes "orlavo.ini", while "orlavo" has none there and becomes
// "orlavo.ini" by appending.
QString iniNameFor(const QString &exeFileName)
{
    const qsizetype n = exeFileName.size();
    if (n >= 4 && exeFileName[n - 4] == u'.')
        return exeFileName.left(n - 3) + QStringLiteral("ini");
    return exeFileName + QStringLiteral(".ini");
}

// The widgets must exist before FormCreate fills them. Both an error there and its message stay
// inside the guard, so the window is still constructed.
TForm1::TForm1(const TForm1Options &options, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::TForm1), m_options(options)
{
    if (m_options.exePath.isEmpty())
        m_options.exePath = QCoreApplication::applicationFilePath();
    buildComponents();
    guarded([this] { FormCreate(this); });
}

// FormDestroy reads the edit fields to save them, so it has to run before m_ui is deleted; the
// flag keeps it from running twice.
TForm1::~TForm1()
{
    if (!m_destroyed) {
        m_destroyed = true;
        guarded([this] { FormDestroy(this); });
    }
    delete m_ui;
}

// Connects a button's click or an action's trigger to a handler and passes the sender along. A
// sender of another kind is left unconnected without notice.
void TForm1::bind(QObject *sender, void (TForm1::*handler)(QObject *))
{
    auto run = [this, sender, handler] { guarded([&] { (this->*handler)(sender); }); };
    if (auto *button = qobject_cast<QAbstractButton *>(sender))
        connect(button, &QAbstractButton::clicked, this, run);
    else if (auto *action = qobject_cast<QAction *>(sender))
        connect(action, &QAction::triggered, this, run);
}

void TForm1::buildComponents()
{
    m_ui->setupUi(this);
    setWindowTitle(kTitle);
    setFont(orlavoWindowFont());
    setWindowIcon(QIcon(QStringLiteral(":/orlavo/icons/phone-red.png")));
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(528, 344);

    const struct {
        QAbstractButton *button;
        const char *glyph;
    } glyphs[] = {
        {m_ui->SpeedButton1, "import"},       {m_ui->SpeedButton2, "start"},
        {m_ui->SpeedButton3, "stop"},         {m_ui->SpeedButton4, "export-feedback"},
        {m_ui->SpeedButton6, "export-undialed"}, {m_ui->SpeedButton9, "single-call"},
        {m_ui->BtStart, "recorder"},          {m_ui->BtStop, "generator"},
        {m_ui->SpeedButton7, "about"},
    };
    for (const auto &g : glyphs)
        g.button->setIcon(glyphIcon(QStringLiteral(":/orlavo/glyphs/%1.png").arg(QLatin1String(g.glyph))));

    m_ui->Image1->setPixmap(QPixmap(QStringLiteral(":/orlavo/pictures/banner.png")));
    m_ui->Image1->setCursor(Qt::PointingHandCursor);
    m_ui->Image1->setToolTip(kMakerWebAddress);
    // Clicks on the picture arrive in eventFilter, which passes them to N4Click.
    m_ui->Image1->installEventFilter(this);

    m_ui->ListView1->setColumnWidth(0, 250);
    m_ui->ListView1->setColumnWidth(1, 250);

    // A width of 0 marks the panel that takes up the remaining space. Panels 0 and 2 hold
    // captions, 1 the total, 3 the progress and 4 the status text.
    const int widths[5] = {40, 80, 40, 80, 0};
    for (int i = 0; i < 5; ++i) {
        auto *label = new QLabel(m_ui->StatusBar1);
        label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        label->setFrameShape(QFrame::Panel);
        label->setFrameShadow(QFrame::Sunken);
        label->setAccessibleName(QStringLiteral("状态栏 %1").arg(i));
        if (widths[i] > 0) {
            label->setFixedWidth(widths[i]);
            m_ui->StatusBar1->addWidget(label);
        } else {
            m_ui->StatusBar1->addWidget(label, 1);
        }
        m_panels[i] = label;
    }
    m_panels[0]->setText(QStringLiteral("总数："));
    m_panels[2]->setText(QStringLiteral("进程："));

    // These three carry the steps of a call and are clicked by code: Button1 dials, Button3 plays
    // the message, Button2 ends the call. A hidden button still reacts to click() as long as it is
    // enabled.
    for (QPushButton *b : {m_ui->Button1, m_ui->Button2, m_ui->Button3})
        b->setVisible(false);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(kBroadcastPause);
    // Qt's default coarse timer may be off by 5 percent, which would be 0.4 s in a pause of 8 s.
    Timer2->setTimerType(Qt::PreciseTimer);

    const QString textFiles = QStringLiteral("Textfiles(*.txt)|*.txt|Allfiles(*.*)|*.*");
    OpenDialog1 = makeFileDialog(FileDialogRequest::Kind::Open, QStringLiteral("txt"), textFiles);
    OpenDialog2 = makeFileDialog(FileDialogRequest::Kind::Open, QStringLiteral("wav"),
                                 QStringLiteral("声音文件(*.wav)|*.wav"));
    OpenDialog2->request.title = QStringLiteral("打开播放语音文件");
    OpenDialog2->request.fileName = QStringLiteral("varnis.wav");
    SaveDialog1 = makeFileDialog(FileDialogRequest::Kind::Save, QStringLiteral("txt"), textFiles);
    SaveDialog1->request.overwritePrompt = true;

    // The tray icon and its menu exist from the moment the window is loaded.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    N1 = PopupMenu1->addAction(QStringLiteral("显示主程序"));
    N2 = PopupMenu1->addAction(QStringLiteral("最小化显示"));
    N3 = PopupMenu1->addAction(QStringLiteral("联系开发商"));
    N4 = PopupMenu1->addAction(QStringLiteral("访问软件站"));
    N6 = PopupMenu1->addAction(QStringLiteral("关于本软件"));
    N5 = PopupMenu1->addAction(QStringLiteral("退出本程序"));
    N1->setObjectName(QStringLiteral("N1"));
    N2->setObjectName(QStringLiteral("N2"));
    N3->setObjectName(QStringLiteral("N3"));
    N4->setObjectName(QStringLiteral("N4"));
    N5->setObjectName(QStringLiteral("N5"));
    N6->setObjectName(QStringLiteral("N6"));
    // The window starts out shown, so there is nothing to show yet. N1Click and N2Click then keep
    // exactly one of the two entries enabled.
    N1->setEnabled(false);

    antTaskbarIcon1 = new QSystemTrayIcon(this);
    antTaskbarIcon1->setObjectName(QStringLiteral("antTaskbarIcon1"));
    antTaskbarIcon1->setIcon(windowIcon());
    antTaskbarIcon1->setToolTip(kTitle);
    antTaskbarIcon1->setContextMenu(PopupMenu1);
    connect(antTaskbarIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other reasons, such as the request for the context menu, must not bring the
                // window up.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    guarded([this] { N1Click(antTaskbarIcon1); });
            });
    antTaskbarIcon1->show();

    m_checkIcon = QIcon(QStringLiteral(":/orlavo/glyphs/check.png"));

    ApdTapiDevice1 = new TelephonyDevice(this);
    ApdTapiDevice1->setObjectName(QStringLiteral("ApdTapiDevice1"));
    connect(ApdTapiDevice1, &TelephonyDevice::tapiConnect, this,
            [this](quint64 id) { guarded([&] { ApdTapiDevice1TapiConnect(id); }); });
    connect(ApdTapiDevice1, &TelephonyDevice::tapiDtmf, this, [this](quint64 id, char d, int code) {
        guarded([&] { ApdTapiDevice1TapiDTMF(id, d, code); });
    });
    connect(ApdTapiDevice1, &TelephonyDevice::tapiWaveNotify, this,
            [this](quint64 id, TWaveMessage m) { guarded([&] { ApdTapiDevice1TapiWaveNotify(id, m); }); });
    connect(ApdTapiDevice1, &TelephonyDevice::tapiFail, this,
            [this](quint64 id, CallFailure r, const QString &t) {
                guarded([&] { ApdTapiDevice1TapiFail(id, r, t); });
            });
    connect(Timer2, &QTimer::timeout, this, [this] { guarded([this] { Timer2Timer(Timer2); }); });

    bind(m_ui->SpeedButton1, &TForm1::SpeedButton1Click);
    // A second button for the same import. Starting a broadcast disables SpeedButton1 but not this
    // one, so the list can change between two dial steps.
    bind(m_ui->SpeedButton8, &TForm1::SpeedButton1Click);
    bind(m_ui->SpeedButton11, &TForm1::SpeedButton11Click);
    bind(m_ui->SpeedButton2, &TForm1::SpeedButton2Click);
    bind(m_ui->SpeedButton3, &TForm1::SpeedButton3Click);
    bind(m_ui->Button1, &TForm1::Button1Click);
    bind(m_ui->Button2, &TForm1::Button2Click);
    bind(m_ui->Button3, &TForm1::Button3Click);
    bind(m_ui->SpeedButton9, &TForm1::SpeedButton9Click);
    bind(m_ui->SpeedButton4, &TForm1::SpeedButton4Click);
    bind(m_ui->SpeedButton6, &TForm1::SpeedButton6Click);
    bind(m_ui->BtStart, &TForm1::BtStartClick);
    bind(m_ui->BtStop, &TForm1::BtStopClick);
    bind(m_ui->SpeedButton7, &TForm1::SpeedButton7Click);
    bind(N1, &TForm1::N1Click);
    bind(N2, &TForm1::N2Click);
    bind(N3, &TForm1::N3Click);
    bind(N4, &TForm1::N4Click);
    bind(N5, &TForm1::N5Click);
    bind(N6, &TForm1::N6Click);
}

// Stores the pointers without taking ownership; runProgram deletes the windows. A null pointer
// leaves the matching button without effect.
void TForm1::setToolWindows(QDialog *aboutBox, QDialog *recorder, QDialog *generator)
{
    m_aboutBox = aboutBox;
    m_recorder = recorder;
    m_generator = generator;
}

QString TForm1::panelText(int panel) const
{
    return m_panels[panel]->text();
}

// Skips an unchanged text, which spares the label a needless update. The panel must be 0 to 4.
void TForm1::setPanelText(int panel, const QString &text)
{
    if (m_panels[panel]->text() != text)
        m_panels[panel]->setText(text);
}

// DialIndex is raised before each dial, so it shows how many numbers have been taken from the
// list, the current one included.
void TForm1::ShowProgress()
{
    setPanelText(3, QString::number(DialIndex));
}

void TForm1::FormCreate(QObject *)
{
    // The palette belongs to QToolTip and so applies to the tips of the whole program, not just
    // this window.
    QPalette tips = QToolTip::palette();
    tips.setColor(QPalette::ToolTipBase, QColor(0, 255, 0));
    tips.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(tips);

    // Until this is set, changeEvent treats a minimise as an ordinary one, so nothing is hidden to
    // the tray during construction.
    m_minimiseRouted = true;

    // Linux file names are case-sensitive: the folder keeps its letters.
    const QFileInfo exe(m_options.exePath);
    ExeDir = exe.absolutePath();
    // Qt gives the folder without a slash at its end except for the root: "/opt/orlavo" needs one,
    // "/" already has it.
    if (!ExeDir.endsWith(u'/'))
        ExeDir += u'/';

    if (m_options.showSplash)
        showSplash();

    // Without this file DefaultWave stays empty, and so does the message field if the settings
    // name none either.
    const QString wave = ExeDir + QStringLiteral("varnis.wav");
    if (QFileInfo(wave).isFile())
        DefaultWave = wave;

    // Only the name without its folder is lowered and turned into the settings name, so IniName
    // holds no path.
    ExeFileName = lowerAscii(exe.fileName());
    IniName = iniNameFor(ExeFileName);

    IniFile settings(IniName);
    // The settings hold GBK bytes. The default is encoded as well, so that one decoding fits both
    // a stored value and the default.
    m_ui->Edit5->setText(fromGbk(settings.readString(kSection, kKeyWave, toGbk(DefaultWave))));
    m_ui->Edit3->setText(fromGbk(settings.readString(kSection, kKeyPrefix, QByteArray())));
}

void TForm1::showSplash()
{
    SplashForm = TAboutBox::CreateSplash(nullptr);
    // Closing only hides the splash, as SplashForm goes on pointing to the object.
    SplashForm->setAttribute(Qt::WA_DeleteOnClose, false);
    SplashForm->move(SplashForm->screen()->availableGeometry().center() - SplashForm->rect().center());
    SplashForm->show();
    SplashForm->raise();
    // An X11 window can only be painted once the server has mapped it; wait
    // for that (briefly), then hold everything as the splash always did.
    if (QWindow *w = SplashForm->windowHandle()) {
        QElapsedTimer t;
        t.start();
        // Ends on exposure or after 1 s, whichever comes first. User input is held back, so no
        // click is handled while the main window is still being set up.
        while (!w->isExposed() && t.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    }
    SplashForm->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Blocks the thread, so no paint event is handled meanwhile; the splash must be fully drawn
    // before this line.
    QThread::msleep(static_cast<unsigned long>(m_options.splashHold.count()));
    SplashForm->repaint();
    SplashForm->close();
}

void TForm1::FormDestroy(QObject *)
{
    NumberList.clear();
    IniFile settings(IniName);
    // Written in the same GBK form in which FormCreate reads it back.
    settings.writeString(kSection, kKeyWave, toGbk(m_ui->Edit5->text()));
    settings.writeString(kSection, kKeyPrefix, toGbk(m_ui->Edit3->text()));
}

void TForm1::BtStartClick(QObject *)
{
    if (m_recorder)
        showModal(m_recorder);
}

void TForm1::BtStopClick(QObject *)
{
    if (m_generator)
        showModal(m_generator);
}

void TForm1::SpeedButton7Click(QObject *)
{
    if (m_aboutBox)
        showModal(m_aboutBox);
}

void TForm1::N1Click(QObject *)
{
    N1->setEnabled(false);
    N2->setEnabled(true);
    // The minimised state is cleared before the window is shown, as it would otherwise come back
    // minimised.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    setVisible(true);
    raise();
    activateWindow();
}

// The program keeps running with no visible window because runProgram turns off quitting on the
// last closed window; the tray icon brings it back through N1Click.
void TForm1::N2Click(QObject *)
{
    N1->setEnabled(true);
    N2->setEnabled(false);
    setVisible(false);
}

void TForm1::N3Click(QObject *)
{
    dialogs().openUrl(QStringLiteral("mailto:") + kMakerMailAddress);
}

void TForm1::N4Click(QObject *)
{
    dialogs().openUrl(kMakerWebAddress);
}

void TForm1::N5Click(QObject *)
{
    // Goes through closeEvent, which is where the program is told to quit.
    close();
}

void TForm1::N6Click(QObject *)
{
    if (m_aboutBox)
        showModal(m_aboutBox);
}

void TForm1::changeEvent(QEvent *e)
{
    QWidget::changeEvent(e);
    // Minimising hides the window to the tray; without a tray it stays an
    // ordinary minimised window, so the operator always has a way back.
    if (e->type() == QEvent::WindowStateChange && m_minimiseRouted && isMinimized() &&
        QSystemTrayIcon::isSystemTrayAvailable()) {
        // Queued, so the window is hidden after this state change has been handled and not in the
        // middle of it.
        QMetaObject::invokeMethod(
            this, [this] { guarded([this] { N2Click(this); }); }, Qt::QueuedConnection);
    }
}

void TForm1::closeEvent(QCloseEvent *e)
{
    e->accept();
    // The main window ends the program, whatever else is open.
    QCoreApplication::quit();
}

bool TForm1::eventFilter(QObject *watched, QEvent *e)
{
    // Only a left press opens the address and is consumed; all other events go on to the picture
    // as usual.
    if (watched == m_ui->Image1 && e->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
        guarded([this] { N4Click(m_ui->Image1); });
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

// ---- Number list import and message file choice ----

void TForm1::SpeedButton1Click(QObject *)
{
    // A cancelled dialog leaves the old list, its rows and the counts untouched.
    if (!OpenDialog1->execute(this))
        return;
    // Redraws the area under the dialog at once, because counting and loading a long list keep the
    // event loop waiting.
    repaint();
    const QString path = OpenDialog1->fileName();
    // Lowered for display only; the file is opened by the path as chosen.
    m_ui->Edit8->setText(lowerAscii(path));
    // The total comes from a reading of its own and is shown before the slower load.
    // numbersNotDialed takes the smaller of this and the list's own count.
    countLines(path, TotalCount);
    setPanelText(1, QString::number(TotalCount));
    NumberList.clear();
    NumberList.loadFromFile(path);
    // SpeedButton2Click refuses to start while rows are present, so this is what permits the next
    // broadcast.
    m_ui->ListView1->clear();
    m_failed.clear();
    // A new list outside a broadcast has had nothing dialed from it yet.
    if (m_ui->SpeedButton2->isEnabled())
        m_dialedFromList = false;
}

void TForm1::SpeedButton11Click(QObject *)
{
    OpenDialog2->request.initialDir = ExeDir;
    if (!OpenDialog2->execute(this))
        return;
    // Kept as chosen: a lowered path may name no file on a case-sensitive disk.
    m_ui->Edit5->setText(OpenDialog2->fileName());
}

// ---- Broadcast control ----

namespace {

// Cuts blanks and control bytes off both ends: " 5550100\t" becomes "5550100", and a line of
// blanks becomes empty. The cast matters where char is signed, as GBK bytes from 128 up would be
// negative there and be cut off too.
QByteArray trimControl(const QByteArray &line)
{
    qsizetype b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= 32)
        --e;
    return line.mid(b, e - b);
}

bool isMessageFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// Causes that would refuse every further number of the broadcast alike.
bool repeatsForEveryNumber(const Exception &e)
{
    // For these, Button1Click ends the broadcast; any other Exception costs one number and the
    // next follows after the pause.
    return dynamic_cast<const EPortNotAssigned *>(&e) || dynamic_cast<const ETapiNotSet *>(&e) ||
           dynamic_cast<const ETapiNoSelect *>(&e) ||
           dynamic_cast<const ETapiVoiceNotSupported *>(&e) ||
           dynamic_cast<const EStringListError *>(&e);
}

// Each text ends in three dots, which the single call's handler cuts off again, so a new text has
// to end the same way.
QString failureStatus(CallFailure reason)
{
    switch (reason) {
    case CallFailure::Busy: return QStringLiteral("对方占线...");
    case CallFailure::NoAnswer: return QStringLiteral("无人接听...");
    case CallFailure::NoDialTone: return QStringLiteral("没有拨号音...");
    case CallFailure::PortLost: return QStringLiteral("调制解调器断开...");
    case CallFailure::Failed: break;
    }
    return QStringLiteral("呼叫失败...");
}

} // namespace

// Shows its own message and returns false instead of throwing, so callers simply leave. Any
// exception while voice is switched on is taken as missing voice support.
bool TForm1::readyToCall()
{
    try {
        ApdTapiDevice1->setEnableVoice(true);
    } catch (...) {
        dialogs().showMessage(this, QStringLiteral("Modem不支持语音或未安装语音驱动程序"));
        return false;
    }
    if (!isMessageFile(m_ui->Edit5->text())) {
        dialogs().showMessage(this, QStringLiteral("请设置好自动广播提示语音文件！"));
        return false;
    }
    return true;
}

void TForm1::SpeedButton2Click(QObject *)
{
    if (NumberList.count() == 0)
        throw Exception(QStringLiteral("请先导入电话号码列表"));
    // Rows left from the last broadcast would mix with the new results, so the list has to be
    // imported again first.
    if (m_ui->ListView1->topLevelItemCount() > 0)
        throw Exception(QStringLiteral("请重新导入电话号码列表"));
    if (!readyToCall())
        return;
    m_ui->SpeedButton1->setEnabled(false);
    // The disabled start button is also the mark of a running broadcast, which the import, the
    // dial step and the single call read. It is set before the first dial, since that can already
    // fail.
    m_ui->SpeedButton2->setEnabled(false);
    m_ui->SpeedButton3->setEnabled(true);
    StopRequested = false;
    DialIndex = 0;
    m_failed.clear();
    m_dialedFromList = true;
    setPanelText(4, QStringLiteral("拨打电话..."));
    ApdTapiDevice1->setSoundCardPlayback(false);
    ApdTapiDevice1->setInterruptWave(true);
    ShowProgress();
    // The click runs Button1Click before it returns, so all the state above has to be ready by
    // now.
    m_ui->Button1->click();
}

void TForm1::Button1Click(QObject *)
{
    try {
        dialStepBody();
    } catch (const Exception &e) {
        showException(e.message());
        // The broadcast must not stall on a refused number: either the next
        // one follows after the pause, or the broadcast ends saying why.
        if (m_ui->SpeedButton2->isEnabled())
            return;
        // A number refused by placeCall is already in m_failed and DialIndex has moved past it, so
        // continuing means the next number and not another try.
        if (repeatsForEveryNumber(e)) {
            endBranch(QStringLiteral("广播中止：") + e.message());
        } else {
            setPanelText(4, QStringLiteral("呼叫失败..."));
            Timer2->start();
        }
    }
}

// Dials at most one number. With TotalCount 2, the first step dials index 0 and returns at 1 < 2;
// the second dials index 1 and goes on to the end text while that call is still on the line. When
// that call ends, the timer brings one more step, which dials nothing and ends the broadcast
// again.
void TForm1::dialStepBody()
{
    if (DialIndex < TotalCount && !StopRequested) {
        CurrentNumber = trimControl(NumberList.at(DialIndex));
        DialString = toGbk(m_ui->Edit3->text()) + CurrentNumber;
        // Raised before the dial, so a number whose dial throws is not taken again and the
        // progress already includes it.
        DialIndex = DialIndex + 1;
        ShowProgress();
        repaint();
        // Keys from the previous call must not end up in this number's row.
        DtmfDigits.clear();
        // Copies, because the members can change while the dial waits in its nested loop.
        const qint32 index = DialIndex - 1;
        const QByteArray number = CurrentNumber;
        placeCall(DialString, {CallInfo::Kind::Broadcast, number, index});
    }
    // The dial waited in a nested loop: stop, a re-import or edits may have come in.
    if (DialIndex < TotalCount && !StopRequested)
        return;
    endBranch(StopRequested ? QStringLiteral("用户终止广播！") : QStringLiteral("广播全部结束！"));
}

// Registers the call under the device's id, with the bare number and not the dialed string, which
// has the prefix. If the dial throws, m_calls stays unchanged and the caller gets the exception.
void TForm1::placeCall(const QByteArray &dialString, const CallInfo &info)
{
    quint64 id = 0;
    try {
        id = ApdTapiDevice1->dial(dialString);
    } catch (...) {
        // A broadcast number counted as dialed must land somewhere: with the failed calls.
        if (info.kind == CallInfo::Kind::Broadcast)
            m_failed.push_back({info.dialIndex, info.number});
        throw;
    }
    // The device holds a call's notices until its dial has returned, so the
    // call is known here before any of them arrives.
    m_calls[id] = info;
}

// Only resets the buttons and the status and does not hang up, since after the last number that
// call is usually still in progress.
void TForm1::endBranch(const QString &text)
{
    setPanelText(4, text);
    repaint();
    m_ui->SpeedButton1->setEnabled(true);
    m_ui->SpeedButton2->setEnabled(true);
    m_ui->SpeedButton3->setEnabled(false);
}

void TForm1::SpeedButton3Click(QObject *)
{
    // Only leaves a mark: the current call runs to its end, and the next dial step sees the mark
    // and ends the broadcast.
    StopRequested = true;
}

void TForm1::Timer2Timer(QObject *)
{
    // Makes the timer fire once for each finished call; otherwise it would dial again during a
    // call longer than the pause.
    Timer2->stop();
    m_ui->Button1->click();
}

// ---- Call progress and result list ----

void TForm1::ApdTapiDevice1TapiConnect(quint64 callId)
{
    // A click carries no argument, so the call id travels in this member. The click is handled
    // before it returns, and Button3Click takes its own copy first.
    m_noticeCall = callId;
    m_ui->Button3->click();
}

void TForm1::Button3Click(QObject *)
{
    const quint64 callId = m_noticeCall;
    setPanelText(4, QStringLiteral("播放语音..."));
    const QString message = m_ui->Edit5->text();
    try {
        ApdTapiDevice1->playWaveFile(message);
    } catch (const Exception &e) {
        showException(e.message());
        // No message, so no end-of-message notice: end the call here.
        auto it = m_calls.find(callId);
        // An id that is not registered takes the other branch, where failBroadcastCall ignores it.
        if (it != m_calls.end() && it->second.kind == CallInfo::Kind::Single)
            endSingleCall(QStringLiteral("播放语音失败！"));
        else
            failBroadcastCall(callId, QStringLiteral("播放语音失败..."));
    }
}

void TForm1::ApdTapiDevice1TapiDTMF(quint64, char digit, int)
{
    // Collects the keys in order and drops zero and blank: '1', ' ', '2' give "12". The id is not
    // needed, because only one call is on the line at a time.
    if (digit != '\0' && digit != ' ')
        DtmfDigits.append(digit);
}

void TForm1::ApdTapiDevice1TapiWaveNotify(quint64 callId, TWaveMessage msg)
{
    // Of the wave notices only the end of playback moves the broadcast on; reacting to the others
    // too would end a call twice.
    if (msg != TWaveMessage::waPlayDone)
        return;
    setPanelText(4, QStringLiteral("语音结束..."));
    m_noticeCall = callId;
    m_ui->Button2->click();
}

void TForm1::Button2Click(QObject *)
{
    // If the id is not registered, the disabled SpeedButton9 tells a single call, as it is off for
    // just as long as one is in progress.
    const auto it = m_calls.find(m_noticeCall);
    const bool single = it != m_calls.end() ? it->second.kind == CallInfo::Kind::Single
                                            : !m_ui->SpeedButton9->isEnabled();
    if (single) {
        // Removed before the hang-up, because cancelCall() can deliver notices from inside, and a
        // failure notice for this call must then find nothing.
        if (it != m_calls.end())
            m_calls.erase(it);
        setPanelText(4, QStringLiteral("电话拨打结束！"));
        m_ui->SpeedButton9->setEnabled(true);
        ApdTapiDevice1->cancelCall();
        return;
    }
    // The last dialed number stands in for an unregistered call; DialIndex has already moved on,
    // hence the minus one. A registered call uses its own record, which does not shift with the
    // members.
    QByteArray number = CurrentNumber;
    qint32 dialIndex = DialIndex - 1;
    if (it != m_calls.end()) {
        number = it->second.number;
        dialIndex = it->second.dialIndex;
        m_calls.erase(it);
    }
    QTreeWidget *list = m_ui->ListView1;
    // Drawing is held back until the row is complete and scrolled to, so it is painted once.
    list->setUpdatesEnabled(false);
    auto *item = new QTreeWidgetItem(list);
    item->setText(0, fromGbk(number));
    item->setText(1, fromGbk(DtmfDigits));
    item->setIcon(0, m_checkIcon);
    // The list position and the raw bytes are kept beside the shown text; the export uses them to
    // restore the order and to write the number unchanged.
    item->setData(0, Qt::UserRole, dialIndex);
    item->setData(0, Qt::UserRole + 1, number);
    list->scrollToItem(item, QAbstractItemView::EnsureVisible);
    list->setUpdatesEnabled(true);
    ShowProgress();
    // The hang-up comes before the timer starts, so the pause is counted from the end of the call.
    ApdTapiDevice1->cancelCall();
    Timer2->start();
}

void TForm1::failBroadcastCall(quint64 callId, const QString &status)
{
    auto it = m_calls.find(callId);
    // A call is removed on its first failure, so a second notice for it ends here and it is
    // neither listed twice nor restarts the timer.
    if (it == m_calls.end())
        return;
    m_failed.push_back({it->second.dialIndex, it->second.number});
    m_calls.erase(it);
    setPanelText(4, status);
    ApdTapiDevice1->cancelCall();
    Timer2->start();
}

// Drops the single calls from m_calls and keeps the broadcast ones. erase() returns the next
// position, so the loop must not step on after it.
void TForm1::endSingleCall(const QString &status)
{
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (it->second.kind == CallInfo::Kind::Single)
            it = m_calls.erase(it);
        else
            ++it;
    }
    setPanelText(4, status);
    m_ui->SpeedButton9->setEnabled(true);
    ApdTapiDevice1->cancelCall();
}

void TForm1::ApdTapiDevice1TapiFail(quint64 callId, CallFailure reason, const QString &)
{
    const auto it = m_calls.find(callId);
    if (it == m_calls.end())
        return;
    if (it->second.kind == CallInfo::Kind::Single) {
        QString status = failureStatus(reason);
        // Takes off the three dots, so that "对方占线..." becomes "对方占线，电话拨打结束！" in the status panel.
        status.chop(3);
        endSingleCall(status + QStringLiteral("，电话拨打结束！"));
    } else {
        failBroadcastCall(callId, failureStatus(reason));
    }
}

// ---- Single call ----

void TForm1::SpeedButton9Click(QObject *)
{
    if (!readyToCall())
        return;
    // No single call may start during a broadcast, because hanging up first would cut off the
    // number in progress.
    if (!m_ui->SpeedButton2->isEnabled())
        return;
    CurrentNumber.clear();
    const auto typed = dialogs().inputQuery(this, QStringLiteral("对方电话号码"),
                                            QStringLiteral("请输入电话号码        "),
                                            fromGbk(CurrentNumber), 255);
    // Cancelling leaves the line, the status and the button as they were; nothing has been hung up
    // yet.
    if (!typed)
        return;
    CurrentNumber = toGbk(*typed);
    setPanelText(4, QStringLiteral("拨打电话..."));
    m_ui->SpeedButton9->setEnabled(false);
    repaint();
    ApdTapiDevice1->setSoundCardPlayback(false);
    ApdTapiDevice1->setInterruptWave(true);

    // A broadcast's last call may still be on the line: it is hung up here.
    // If its message had begun, its end notice logs its row inside the
    // hang-up; a call that never got that far counts as failed.
    std::vector<quint64> held;
    // Ids are collected instead of iterators, because the hang-up can run handlers that erase
    // entries from m_calls.
    for (const auto &[id, info] : m_calls)
        if (info.kind == CallInfo::Kind::Broadcast)
            held.push_back(id);
    ApdTapiDevice1->cancelCall();
    for (quint64 id : held) {
        auto it = m_calls.find(id);
        if (it != m_calls.end()) {
            m_failed.push_back({it->second.dialIndex, it->second.number});
            m_calls.erase(it);
        }
    }

    // Cleared only after the hang-up, since the row logged for the held call still takes its keys
    // from here.
    DtmfDigits.clear();
    const QByteArray dial = toGbk(m_ui->Edit3->text()) + CurrentNumber;
    try {
        // A single call has no place in the list, hence -1; placeCall and endSingleCall keep it
        // out of m_failed.
        placeCall(dial, {CallInfo::Kind::Single, CurrentNumber, -1});
    } catch (const Exception &e) {
        showException(e.message());
        setPanelText(4, QStringLiteral("电话拨打失败！"));
        m_ui->SpeedButton9->setEnabled(true);
    }
}

// ---- Exports ----

std::vector<QByteArray> TForm1::numbersWithoutFeedback() const
{
    // Joins the rows without keys and the failed calls, then sorts by list position: rows 0 and 3
    // with a failed 1 come out as 0, 1, 3.
    std::vector<std::pair<qint32, QByteArray>> picked;
    QTreeWidget *list = m_ui->ListView1;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        if (item->text(1).isEmpty())
            picked.emplace_back(item->data(0, Qt::UserRole).toInt(),
                                item->data(0, Qt::UserRole + 1).toByteArray());
    }
    for (const auto &f : m_failed)
        picked.emplace_back(f.dialIndex, f.number);
    // Stable, so entries with the same position keep the order in which they were gathered.
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<QByteArray> out;
    out.reserve(picked.size());
    for (auto &p : picked)
        out.push_back(std::move(p.second));
    return out;
}

// Starts at DialIndex once this list has been dialed from: of 10 numbers with DialIndex at 4,
// those at 4 to 9 are returned. For a newly imported list DialIndex still holds the old
// broadcast's value, so the start is 0.
std::vector<QByteArray> TForm1::numbersNotDialed() const
{
    std::vector<QByteArray> out;
    // The two counts come from separate readings of the file, and the smaller one keeps at()
    // within the list.
    const qint32 end = std::min<qint64>(TotalCount, NumberList.count());
    for (qint32 i = m_dialedFromList ? std::max(DialIndex, 0) : 0; i < end; ++i)
        out.push_back(NumberList.at(i));
    return out;
}

void TForm1::SpeedButton4Click(QObject *)
{
    exportNumbers(numbersWithoutFeedback());
}

void TForm1::SpeedButton6Click(QObject *)
{
    exportNumbers(numbersNotDialed());
}

void TForm1::exportNumbers(const std::vector<QByteArray> &numbers)
{
    // Checked before the dialog, so an empty result neither asks for a name nor truncates an
    // existing file.
    if (numbers.empty()) {
        dialogs().showMessage(this, QStringLiteral("没有可导出的电话号码"));
        return;
    }
    if (!SaveDialog1->execute(this))
        return;
    const QString path = SaveDialog1->fileName();
    const QByteArray native = QFile::encodeName(path);
    // An existing file is emptied here; the save dialog has been set to ask before overwriting.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        raiseInOutError(errno, path);
    QByteArray out;
    for (const QByteArray &n : numbers)
        out += n + "\r\n";
    qsizetype done = 0;
    while (done < out.size()) {
        // A write may take only part of the bytes, so the loop continues from what is done, and an
        // interrupted call is simply repeated.
        const ssize_t w = ::write(fd, out.constData() + done, size_t(out.size() - done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because closing the file can change errno.
            const int err = errno;
            ::close(fd);
            raiseInOutError(err, path);
        }
        done += w;
    }
    // Some file systems report a failed write only on closing, so the export counts as done only
    // after this succeeds.
    if (::close(fd) != 0)
        raiseInOutError(errno, path);
}
