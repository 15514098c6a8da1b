/*
 * Builds a fixed-size dialog of texts, pictures and links from its generated form, and supplies a
 * window font and a helper that turns a glyph strip into an icon. The constructor fills in
 * everything and hides the OK button, so the window is left through SpeedButton1 or its title bar.
 * CreateSplash goes through the same constructor, so both uses start out identical.
 */
#include "uAboutBox.h"

#include "ui_uAboutBox.h"

#include "runtime/guard.h"
#include "runtime/maker.h"

#include <QKeyEvent>
#include <QPixmap>

QFont orlavoWindowFont()
{
    QFont f;
    // Qt tries the families in this order, so the CJK fallbacks count only where the first names
    // are not installed.
    f.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                   QStringLiteral("Noto Serif CJK SC"), QStringLiteral("AR PL UMing CN"),
                   QStringLiteral("Noto Sans CJK SC")});
    f.setPixelSize(12);
    return f;
}

QIcon glyphIcon(const QString &resource)
{
    QIcon icon;
    const QPixmap pair(resource);
    if (pair.isNull())
        return icon;
    const int h = pair.height();
    // A 32x16 strip gives h = 16: columns 0..15 become the normal image and 16..31 the disabled
    // one. A 20x16 picture is too narrow for two squares and is used whole.
    if (pair.width() >= 2 * h) {
        icon.addPixmap(pair.copy(0, 0, h, h), QIcon::Normal);
        icon.addPixmap(pair.copy(h, 0, h, h), QIcon::Disabled);
    } else {
        icon.addPixmap(pair);
    }
    return icon;
}

TAboutBox::TAboutBox(QWidget *parent) : QDialog(parent), m_ui(new Ui::TAboutBox)
{
    m_ui->setupUi(this);
    setFont(orlavoWindowFont());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(298, 180);
    setWindowIcon(QIcon(QStringLiteral(":/orlavo/icons/about.png")));
    m_ui->ProgramIcon->setPixmap(QPixmap(QStringLiteral(":/orlavo/pictures/product.png")));
    m_ui->ProductName->setText(QStringLiteral("Orlavo工作室 版权所有"));
    m_ui->Copyright->setText(QStringLiteral("Copyright 2003-2026"));

    const QString web = orlavo::kMakerWebAddress;
    const QString second = orlavo::kMakerSecondWebAddress;
    m_ui->cwHyperLink2->setText(QStringLiteral("主页：www.example.com"));
    m_ui->cwHyperLink2->setAddress(second);
    m_ui->cwHyperLink1->setText(QStringLiteral("下载：www.example.org/orlavo"));
    m_ui->cwHyperLink1->setAddress(second);
    m_ui->cwHyperLink3->setText(QStringLiteral("QQ：10000001 10000002"));
    m_ui->cwHyperLink3->setAddress(second);
    m_ui->cwHyperLink5->setText(QStringLiteral("电话：010-5550-0100 0101"));
    m_ui->cwHyperLink5->setAddress(web);

    m_ui->SpeedButton1->setIcon(QIcon(QStringLiteral(":/orlavo/glyphs/about-button.png")));
    m_ui->SpeedButton1->setToolTip(QString());
    connect(m_ui->SpeedButton1, &QToolButton::clicked, this,
            [this] { orlavo::guarded([this] { SpeedButton1Click(m_ui->SpeedButton1); }); });
    m_ui->OKButton->setVisible(false);
}

TAboutBox::~TAboutBox()
{
    // The form object has no Qt parent and must be deleted here; the widgets it points to belong
    // to the dialog.
    delete m_ui;
}

TAboutBox *TAboutBox::CreateSplash(QWidget *owner)
{
    return new TAboutBox(owner);
}

void TAboutBox::SpeedButton1Click(QObject *)
{
    close();
}

void TAboutBox::keyPressEvent(QKeyEvent *e)
{
    // The OK button is invisible: Enter and Esc do nothing here.
    switch (e->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Passed on to QDialog, Escape would reject the dialog and close it.
        e->accept();
        return;
    default:
        QDialog::keyPressEvent(e);
    }
}
