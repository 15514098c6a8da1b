#pragma once
// The number list generator window. The operator types a front part, a start
// and an end count and a rear part, picks a file, and SpeedButton1 writes one
// line per count into it. The window keeps everything between showings; a
// run holds the user-interface thread until its file is closed.
#include "runtime/dialogs.h"

#include <QDialog>

namespace Ui {
class TqelForm;
}

class TqelForm final : public QDialog {
    Q_OBJECT
public:
    explicit TqelForm(QWidget *parent = nullptr);
    ~TqelForm() override;

    // The save dialog component, with the file name it keeps between runs.
    orlavo::FileDialog &saveDialog1() { return m_saveDialog1; }

public slots:
    void SpeedButton1Click();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showCount(quint64 lines);

    Ui::TqelForm *m_ui;
    orlavo::FileDialog m_saveDialog1;
};
