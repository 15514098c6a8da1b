#pragma once
// The about window. One instance is the about box proper, shown modally;
// CreateSplash makes a second, ownerless one for the start-up splash.
#include <QDialog>

namespace Ui {
class TAboutBox;
}

class TAboutBox final : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget *parent = nullptr);
    ~TAboutBox() override;
    static TAboutBox *CreateSplash(QWidget *owner = nullptr);

    Ui::TAboutBox *ui() const { return m_ui; }

public slots:
    void SpeedButton1Click(QObject *sender);

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    Ui::TAboutBox *m_ui;
};

// The font the program's windows ask for, with its CJK fallbacks.
QFont orlavoWindowFont();
// A two-picture glyph (normal | disabled) as an icon.
QIcon glyphIcon(const QString &resource);
