#pragma once
// The modal choice of a telephone line: the lines found, or a port path
// typed by hand (a modem on an unusual device node, a pseudo-terminal).
#include "telephony/lines.h"

#include <QDialog>
#include <optional>

class QDialogButtonBox;
class QLineEdit;
class QListWidget;

namespace orlavo
{

class TDeviceSelectionForm final : public QDialog
{
    Q_OBJECT
public:
    explicit TDeviceSelectionForm(const std::vector<LineInfo> &lines, QWidget *parent = nullptr);

    // The chosen port: the typed path when there is one, else the selected line.
    QString chosenPort() const;
    QListWidget *lineList() const { return m_list; }
    QLineEdit *pathEdit() const { return m_path; }
    QDialogButtonBox *buttons() const { return m_buttons; }

private:
    void updateOk();

    std::vector<LineInfo> m_lines;
    QListWidget *m_list;
    QLineEdit *m_path;
    QDialogButtonBox *m_buttons;
};

// The chooser the program uses: the form above, modal over the active window.
class DialogLineChooser final : public LineChooser
{
public:
    std::optional<QString> choose(const std::vector<LineInfo> &lines) override;
};

} // namespace orlavo
