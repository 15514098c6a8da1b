/*
 * Builds the dialog in which the operator picks a telephone line or types a port path, and wraps
 * it as a chooser that returns the port or nothing. One method works out the chosen port from the
 * two inputs; the OK button and the final result both rely on it, so they follow the same rule.
 * Each change of the selection or of the text runs that check again.
 */
#include "telephony/deviceselectionform.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace orlavo
{

// Keeps its own copy of the lines. The list items are added in the same order, so a row number is
// also an index into m_lines; sorting or filtering the list would break chosenPort().
TDeviceSelectionForm::TDeviceSelectionForm(const std::vector<LineInfo> &lines, QWidget *parent)
    : QDialog(parent), m_lines(lines), m_list(new QListWidget(this)), m_path(new QLineEdit(this)),
      m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setObjectName(QStringLiteral("TDeviceSelectionForm"));
    setWindowTitle(QStringLiteral("选择电话线路"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    auto *listLabel = new QLabel(lines.empty() ? QStringLiteral("没有找到可用的电话线路。")
                                               : QStringLiteral("请选择拨号用的电话线路："),
                                 this);
    listLabel->setBuddy(m_list);
    layout->addWidget(listLabel);
    m_list->setObjectName(QStringLiteral("LineList"));
    m_list->setAccessibleName(QStringLiteral("电话线路"));
    for (const LineInfo &line : lines) {
        // A line without a model name shows just its port. One without voice is marked in its text
        // but can still be picked.
        QString text = line.model.isEmpty() ? line.port
                                            : QStringLiteral("%1（%2）").arg(line.model, line.port);
        if (!line.voice)
            text += QStringLiteral(" - 不支持语音");
        m_list->addItem(text);
    }
    layout->addWidget(m_list);
    auto *pathLabel = new QLabel(QStringLiteral("或者输入串口设备路径："), this);
    pathLabel->setBuddy(m_path);
    layout->addWidget(pathLabel);
    m_path->setObjectName(QStringLiteral("PortPath"));
    m_path->setAccessibleName(QStringLiteral("串口设备路径"));
    m_path->setPlaceholderText(QStringLiteral("/dev/ttyACM0"));
    layout->addWidget(m_path);
    m_buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    m_buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    layout->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_list, &QListWidget::currentRowChanged, this, &TDeviceSelectionForm::updateOk);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(m_path, &QLineEdit::textChanged, this, &TDeviceSelectionForm::updateOk);
    if (!lines.empty())
        m_list->setCurrentRow(0);
    else
        m_path->setFocus(); // nothing to pick: the operator can only type a port
    // Needed for the empty list, where no selection signal has fired and OK would otherwise stay
    // enabled with nothing chosen.
    updateOk();
}

QString TDeviceSelectionForm::chosenPort() const
{
    // A path of blanks counts as not typed, so the selected row applies again.
    const QString typed = m_path->text().trimmed();
    if (!typed.isEmpty())
        return typed;
    const int row = m_list->currentRow();
    // currentRow() is -1 when nothing is selected.
    if (row >= 0 && row < int(m_lines.size()))
        return m_lines[size_t(row)].port;
    return {};
}

void TDeviceSelectionForm::updateOk()
{
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(!chosenPort().isEmpty());
}

std::optional<QString> DialogLineChooser::choose(const std::vector<LineInfo> &lines)
{
    TDeviceSelectionForm form(lines, QApplication::activeWindow());
    // A double click on an item accepts the dialog without going through the OK button, so the
    // port is checked here as well; an empty one counts as a cancel.
    if (form.exec() != QDialog::Accepted || form.chosenPort().isEmpty())
        return std::nullopt;
    return form.chosenPort();
}

} // namespace orlavo
