/*
 * Runs the recorder window: a click picks a wave file in a dialog, hands its path to the one media
 * device, and starts recording or playback, and the stop button ends whichever is running.
 * WaveFileName and RecMode carry the choice from the start handlers to the stop handler. setBusy
 * switches the buttons so that recording and playback cannot be started from the window while one
 * is under way. Each click handler runs its body inside guarded, and failures of the device are
 * caught within it and shown as a message.
 */
#include "recorder.h"

#include "ui_recorder.h"

#include "media/mediaplayer.h"
#include "media/wavefile.h"
#include "runtime/guard.h"
#include "runtime/maker.h"

#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QStatusBar>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace orlavo;

QString WaveFileName;
QString RecMode;

namespace
{
const QString kWindowIcon = QStringLiteral(":/orlavo/icons/phone-red.png");
const QString kRecording = QStringLiteral("1");
const QString kPlaying = QStringLiteral("2");
const QString kDeviceFailed = QStringLiteral("媒体设备初始化失败！");
const QString kRecordingDone = QStringLiteral("自动应答声音录制完毕!");
const QString kPlaybackDone = QStringLiteral("自动应答声音播放完毕!");
const QString kSaveFailed = QStringLiteral("保存声音文件出错!");
const QString kError = QStringLiteral("错误");
const QString kInformation = QStringLiteral("信息");

// The glyph strip holds the normal image and then the disabled one.
QIcon stripIcon(const QString &path)
{
    const QPixmap strip(path);
    // A missing image gives an empty icon instead of a failure.
    if (strip.isNull())
        return {};
    // A 32 by 16 strip is split into two images of 16 by 16. One of 16 by 16 is taken whole, and
    // Qt derives the disabled look itself.
    const int w = strip.width() >= 2 * strip.height() ? strip.width() / 2 : strip.width();
    QIcon icon;
    icon.addPixmap(strip.copy(0, 0, w, strip.height()), QIcon::Normal);
    if (w < strip.width())
        icon.addPixmap(strip.copy(w, 0, w, strip.height()), QIcon::Disabled);
    return icon;
}

QString executableFolder()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

void setUpWaveDialog(FileDialogRequest &r, FileDialogRequest::Kind kind)
{
    r.kind = kind;
    r.filter = QStringLiteral("声音文件(*.wav)|*.wav");
    r.defaultSuffix = QStringLiteral("wav");
    r.fileName = QStringLiteral("hello.wav");
}
} // namespace

Trcform::Trcform(QWidget *parent) : Trcform(std::make_unique<MediaPlayer>(), parent) {}

Trcform::Trcform(std::unique_ptr<MediaDevice> player, QWidget *parent)
    : QDialog(parent), m_mediaPlayer1(std::move(player)), m_ui(new Ui::Trcform)
{
    m_ui->setupUi(this);
    // CustomizeWindowHint switches off the default title bar parts, so each wanted one has to be
    // named. Minimise and maximise buttons are left out.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    // Qt goes down the list to the first family it can find. A size in pixels does not follow the
    // screen's logical dots per inch.
    QFont f = font();
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                   QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN")});
    f.setPixelSize(12);
    setFont(f);
    if (QFile::exists(kWindowIcon))
        setWindowIcon(QIcon(kWindowIcon));

    const std::pair<QToolButton *, const char *> glyphs[] = {
        {m_ui->BtStart, ":/orlavo/glyphs/rec-start.png"},
        {m_ui->BtStop, ":/orlavo/glyphs/rec-stop.png"},
        {m_ui->BtRecord, ":/orlavo/glyphs/rec-play.png"},
        {m_ui->SpeedButton4, ":/orlavo/glyphs/rec-close.png"},
    };
    for (const auto &[button, path] : glyphs) {
        button->setIcon(stripIcon(QString::fromLatin1(path)));
        button->setIconSize(QSize(16, 16));
    }

    m_statusPanel0 = new QLabel(kMakerWebAddress, m_ui->StatusBar1);
    m_statusPanel0->setObjectName(QStringLiteral("StatusBar1Panel0"));
    m_statusPanel0->setFixedWidth(150);
    m_statusPanel1 = new QLabel(m_ui->StatusBar1);
    m_statusPanel1->setObjectName(QStringLiteral("StatusBar1Panel1"));
    m_statusPanel1->setFixedWidth(50);
    m_ui->StatusBar1->addWidget(m_statusPanel0);
    m_ui->StatusBar1->addWidget(m_statusPanel1);

    // Both dialogs share the filter, suffix and suggested name; only the save dialog gets a title
    // of its own and asks before overwriting.
    setUpWaveDialog(m_saveDialog1.request, FileDialogRequest::Kind::Save);
    m_saveDialog1.request.title = QStringLiteral("声音文件保存为");
    m_saveDialog1.request.overwritePrompt = true;
    setUpWaveDialog(m_openDialog1.request, FileDialogRequest::Kind::Open);

    connect(m_ui->BtStart, &QToolButton::clicked, this, &Trcform::BtStartClick);
    connect(m_ui->BtStop, &QToolButton::clicked, this, &Trcform::BtStopClick);
    connect(m_ui->BtRecord, &QToolButton::clicked, this, &Trcform::BtRecordClick);
    connect(m_ui->SpeedButton4, &QToolButton::clicked, this, &Trcform::SpeedButton4Click);
}

Trcform::~Trcform()
{
    // The Ui object only holds pointers. The widgets are children of the dialog and are deleted
    // with it.
    delete m_ui;
}

void Trcform::showEvent(QShowEvent *event)
{
    if (const QScreen *s = screen()) {
        // Runs at every show, so a window that the user moved is centred again the next time. The
        // frame's rectangle is used because move() places the frame, title bar included.
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
    QDialog::showEvent(event);
}

void Trcform::CreateWav(quint16 channels, quint16 bitsPerSample, qint32 sampleRate,
                        const QString &fileName)
{
    const QByteArray header = pcmWaveHeader(channels, bitsPerSample, quint32(sampleRate), 0);
    const QByteArray path = QFile::encodeName(fileName);
    // O_TRUNC empties an existing file at once, so its old content is gone even if the write below
    // fails.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        raiseInOutError(errno, fileName);
    qsizetype done = 0;
    // write may take fewer bytes than it was given; the loop goes on with the rest and repeats a
    // call that a signal interrupted.
    while (done < header.size()) {
        const ssize_t n = ::write(fd, header.constData() + done, size_t(header.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so a full disk is reported in its place. The code is
            // saved before close, which may overwrite errno.
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            raiseInOutError(err, fileName);
        }
        done += n;
    }
    // close can still report a write error that was held back, so its result counts as part of the
    // write.
    if (::close(fd) != 0)
        raiseInOutError(errno, fileName);
}

void Trcform::setBusy(bool busy)
{
    m_ui->BtStart->setEnabled(!busy);
    m_ui->BtRecord->setEnabled(!busy);
    m_ui->BtStop->setEnabled(busy);
}

void Trcform::BtStartClick()
{
    guarded([&] {
        m_saveDialog1.request.initialDir = executableFolder();
        // Cancelling returns before the globals are touched, so they keep the previous file and
        // mode.
        if (!m_saveDialog1.execute(this))
            return;
        // Set before anything can fail: after a failed start both globals already hold the new
        // choice.
        WaveFileName = m_saveDialog1.fileName();
        RecMode = kRecording;
        try {
            // The file must exist with its header before the device opens it by name. One channel
            // of 16 bits at 8000 Hz makes 16000 bytes per second of sound. If a later step fails,
            // this handler leaves the header-only file behind.
            CreateWav(1, 16, 8000, WaveFileName);
            m_mediaPlayer1->setDeviceType(MediaDevice::DeviceType::AutoSelect);
            m_mediaPlayer1->setFileName(WaveFileName);
            m_mediaPlayer1->open();
            m_mediaPlayer1->startRecording();
            setBusy(true);
        } catch (...) {
            // CreateWav, open and startRecording all end up here, so a file that cannot be written
            // shows the same message as a device that cannot be opened.
            setBusy(false);
            dialogs().messageBox(this, kDeviceFailed, kError, MessageIcon::Error);
        }
    });
}

void Trcform::BtStopClick()
{
    guarded([&] {
        try {
            m_mediaPlayer1->stop();
            // The recording is saved after the stop and while the device is still open. RecMode
            // still belongs to the running action, because the buttons that change it are disabled
            // meanwhile.
            if (RecMode == kRecording)
                m_mediaPlayer1->save();
            m_mediaPlayer1->close();
            if (RecMode == kRecording)
                dialogs().messageBox(this, kRecordingDone, kInformation, MessageIcon::Information);
            else
                dialogs().messageBox(this, kPlaybackDone, kInformation, MessageIcon::Information);
            // The buttons are switched back only once the messageBox call has returned, here and
            // in the failure branch.
            setBusy(false);
        } catch (...) {
            dialogs().messageBox(this, kSaveFailed, kError, MessageIcon::Error);
            setBusy(false);
        }
    });
}

void Trcform::BtRecordClick()
{
    guarded([&] {
        m_openDialog1.request.initialDir = executableFolder();
        if (!m_openDialog1.execute(this))
            return;
        WaveFileName = m_openDialog1.fileName();
        RecMode = kPlaying;
        try {
            m_mediaPlayer1->setDeviceType(MediaDevice::DeviceType::AutoSelect);
            m_mediaPlayer1->setFileName(WaveFileName);
            m_mediaPlayer1->open();
            m_mediaPlayer1->play();
            // Reached only when playback has started. After a failure the buttons are still in the
            // idle state that allowed this click, so the catch block need not reset them.
            setBusy(true);
        } catch (...) {
            dialogs().messageBox(this, kDeviceFailed, kError, MessageIcon::Error);
        }
    });
}

void Trcform::SpeedButton4Click()
{
    guarded([&] { close(); });
}
