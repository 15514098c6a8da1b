#include "qelkit.h"

#include "generator.h"
#include "ui_qelkit.h"

#include "runtime/gbk.h"
#include "runtime/guard.h"

#include <QFile>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <limits>

using namespace orlavo;

namespace {
const QString kGlyph = QStringLiteral(":/orlavo/glyphs/generate.png");
// The program's phone with the generator's badge; the plain phone if that is missing.
const QString kWindowIcons[] = {QStringLiteral(":/orlavo/icons/generator.png"),
                                QStringLiteral(":/orlavo/icons/phone-red.png")};

// The glyph strip holds the normal image and then the disabled one.
QIcon stripIcon(const QString &path, int size)
{
    const QPixmap strip(path);
    if (strip.isNull())
        return {};
    QIcon icon;
    icon.addPixmap(strip.copy(0, 0, size, size), QIcon::Normal);
    if (strip.width() >= 2 * size)
        icon.addPixmap(strip.copy(size, 0, size, size), QIcon::Disabled);
    return icon;
}
} // namespace

TqelForm::TqelForm(QWidget *parent) : QDialog(parent), m_ui(new Ui::TqelForm)
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The client area that, with a usual frame, gives the 481 x 238 window.
    setFixedSize(size());

    QFont f = font();
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                   QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN")});
    f.setPixelSize(12);
    setFont(f);
    for (const QString &icon : kWindowIcons) {
        if (QFile::exists(icon)) {
            setWindowIcon(QIcon(icon));
            break;
        }
    }

    m_ui->SpeedButton1->setIcon(stripIcon(kGlyph, 16));
    m_ui->SpeedButton1->setIconSize(QSize(16, 16));
    for (QLineEdit *edit : {m_ui->Edit1, m_ui->Edit2, m_ui->Edit3, m_ui->Edit4})
        edit->setMaxLength(std::numeric_limits<int>::max());

    FileDialogRequest &r = m_saveDialog1.request;
    r.kind = FileDialogRequest::Kind::Save;
    r.title = QStringLiteral("电话号码列表文件保存为");
    r.filter = QStringLiteral("Text files|*.txt|All files|*.*");
    r.defaultSuffix = QStringLiteral("txt");
    r.overwritePrompt = true;

    connect(m_ui->SpeedButton1, &QToolButton::clicked, this, &TqelForm::SpeedButton1Click);
}

TqelForm::~TqelForm()
{
    delete m_ui;
}

void TqelForm::showEvent(QShowEvent *event)
{
    if (const QScreen *s = screen()) {
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
    QDialog::showEvent(event);
}

void TqelForm::keyPressEvent(QKeyEvent *event)
{
    // Only the close box and the system menu close this window; a dialog
    // would otherwise take Escape as "cancel".
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TqelForm::showCount(quint64 lines)
{
    QLabel *label = m_ui->Label2;
    const QRect before = label->geometry();
    label->setText(QString::number(lines));
    label->adjustSize();
    // Painted at once: the run handles no events until it ends. A shorter
    // text leaves old digits beside the label, which the window paints over.
    if (label->geometry().contains(before))
        label->repaint();
    else
        repaint(before.united(label->geometry()));
}

void TqelForm::SpeedButton1Click()
{
    guarded([&] {
        if (!m_saveDialog1.execute(this))
            return;
        repaint();
        OutputFile out(m_saveDialog1.fileName());
        NumberRange range;
        range.first = strToInt(m_ui->Edit2->text());
        range.last = strToInt(m_ui->Edit3->text());
        // Read once: nothing can change the two parts while the run holds the thread.
        range.front = toGbk(m_ui->Edit1->text());
        range.rear = toGbk(m_ui->Edit4->text());
        const WriteResult result = writeNumberLines(out.fd(), range, [this](quint64 lines) {
            if (lines > 0)
                showCount(lines);
        });
        if (result.lines > 0)
            showCount(result.lines);
        if (result.error != 0)
            raiseInOutError(result.error, out.path());
        out.close();
    });
}
