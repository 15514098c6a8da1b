#include "Unit2.h"

#include "ui_Unit2.h"
#include "uAboutBox.h"

#include "runtime/dialogs.h"
#include "runtime/gbk.h"
#include "runtime/guard.h"
#include "runtime/maker.h"
#include "runtime/modal.h"
#include "settings/inifile.h"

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
#include <QWindow>

using namespace orlavo;

namespace {
const QByteArray kSection = QByteArrayLiteral("config");
const QByteArray kKeyWave = QByteArrayLiteral("wave");
const QByteArray kKeyPrefix = QByteArrayLiteral("prefix");
const QString kTitle = QStringLiteral("Orlavo电话广播 V2.2");
} // namespace

QString iniNameFor(const QString &exeFileName)
{
    const qsizetype n = exeFileName.size();
    if (n >= 4 && exeFileName[n - 4] == u'.')
        return exeFileName.left(n - 3) + QStringLiteral("ini");
    return exeFileName + QStringLiteral(".ini");
}

TForm1::TForm1(const TForm1Options &options, QWidget *parent)
    : QWidget(parent), m_ui(new Ui::TForm1), m_options(options)
{
    if (m_options.exePath.isEmpty())
        m_options.exePath = QCoreApplication::applicationFilePath();
    buildComponents();
    guarded([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    if (!m_destroyed) {
        m_destroyed = true;
        guarded([this] { FormDestroy(this); });
    }
    delete m_ui;
}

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
    m_ui->Image1->installEventFilter(this);

    m_ui->ListView1->setColumnWidth(0, 250);
    m_ui->ListView1->setColumnWidth(1, 250);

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

    for (QPushButton *b : {m_ui->Button1, m_ui->Button2, m_ui->Button3})
        b->setVisible(false);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(kBroadcastPause);
    Timer2->setTimerType(Qt::PreciseTimer);

    OpenDialog1 = new FileDialog;
    OpenDialog1->request.kind = FileDialogRequest::Kind::Open;
    OpenDialog1->request.defaultSuffix = QStringLiteral("txt");
    OpenDialog1->request.filter = QStringLiteral("Textfiles(*.txt)|*.txt|Allfiles(*.*)|*.*");

    OpenDialog2 = new FileDialog;
    OpenDialog2->request.kind = FileDialogRequest::Kind::Open;
    OpenDialog2->request.defaultSuffix = QStringLiteral("wav");
    OpenDialog2->request.filter = QStringLiteral("声音文件(*.wav)|*.wav");
    OpenDialog2->request.title = QStringLiteral("打开播放语音文件");
    OpenDialog2->request.fileName = QStringLiteral("varnis.wav");

    SaveDialog1 = new FileDialog;
    SaveDialog1->request.kind = FileDialogRequest::Kind::Save;
    SaveDialog1->request.defaultSuffix = QStringLiteral("txt");
    SaveDialog1->request.filter = QStringLiteral("Textfiles(*.txt)|*.txt|Allfiles(*.*)|*.*");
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
    N1->setEnabled(false);

    antTaskbarIcon1 = new QSystemTrayIcon(this);
    antTaskbarIcon1->setObjectName(QStringLiteral("antTaskbarIcon1"));
    antTaskbarIcon1->setIcon(windowIcon());
    antTaskbarIcon1->setToolTip(kTitle);
    antTaskbarIcon1->setContextMenu(PopupMenu1);
    connect(antTaskbarIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    guarded([this] { N1Click(antTaskbarIcon1); });
            });
    antTaskbarIcon1->show();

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

void TForm1::setPanelText(int panel, const QString &text)
{
    if (m_panels[panel]->text() != text)
        m_panels[panel]->setText(text);
}

void TForm1::ShowProgress()
{
    setPanelText(3, QString::number(DialIndex));
}

void TForm1::FormCreate(QObject *)
{
    QPalette tips = QToolTip::palette();
    tips.setColor(QPalette::ToolTipBase, QColor(0, 255, 0));
    tips.setColor(QPalette::ToolTipText, Qt::black);
    QToolTip::setPalette(tips);

    m_minimiseRouted = true;

    // Linux file names are case-sensitive: the folder keeps its letters.
    const QFileInfo exe(m_options.exePath);
    ExeDir = exe.absolutePath();
    if (!ExeDir.endsWith(u'/'))
        ExeDir += u'/';

    if (m_options.showSplash)
        showSplash();

    const QString wave = ExeDir + QStringLiteral("varnis.wav");
    if (QFileInfo(wave).isFile())
        DefaultWave = wave;

    ExeFileName = lowerAscii(exe.fileName());
    IniName = iniNameFor(ExeFileName);

    IniFile settings(IniName);
    m_ui->Edit5->setText(fromGbk(settings.readString(kSection, kKeyWave, toGbk(DefaultWave))));
    m_ui->Edit3->setText(fromGbk(settings.readString(kSection, kKeyPrefix, QByteArray())));
}

void TForm1::showSplash()
{
    SplashForm = TAboutBox::CreateSplash(nullptr);
    SplashForm->setAttribute(Qt::WA_DeleteOnClose, false);
    SplashForm->move(SplashForm->screen()->availableGeometry().center() - SplashForm->rect().center());
    SplashForm->show();
    SplashForm->raise();
    // An X11 window can only be painted once the server has mapped it; wait
    // for that (briefly), then hold everything as the splash always did.
    if (QWindow *w = SplashForm->windowHandle()) {
        QElapsedTimer t;
        t.start();
        while (!w->isExposed() && t.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    }
    SplashForm->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    QThread::msleep(static_cast<unsigned long>(m_options.splashHold.count()));
    SplashForm->repaint();
    SplashForm->close();
}

void TForm1::FormDestroy(QObject *)
{
    IniFile settings(IniName);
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
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    setVisible(true);
    raise();
    activateWindow();
}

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
    if (watched == m_ui->Image1 && e->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(e)->button() == Qt::LeftButton) {
        guarded([this] { N4Click(m_ui->Image1); });
        return true;
    }
    return QWidget::eventFilter(watched, e);
}
