/*
 * Routes the program's modal interactions to one replaceable Dialogs object. Callers go through
 * dialogs(), which yields the object installed by setDialogs() or else the built-in Qt one. The Qt
 * version opens real windows and blocks until they are closed, while the scripted version notes
 * each request, runs a callback and takes its answer from a queue. Both report a cancelled file
 * dialog or input as an empty optional, so FileDialog::execute() works the same over either.
 */
#include "dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

namespace orlavo {
namespace {
QtDialogs g_qtDialogs;
// Null means that no replacement is installed and g_qtDialogs answers.
Dialogs *g_dialogs = nullptr;
QString g_title;

QMessageBox::Icon toQt(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Error: return QMessageBox::Critical;
    case MessageIcon::Information: return QMessageBox::Information;
    case MessageIcon::Warning: return QMessageBox::Warning;
    case MessageIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

void showBox(QWidget *parent, const QString &text, const QString &caption, MessageIcon icon)
{
    QMessageBox box(toQt(icon), caption, text, QMessageBox::Ok, parent);
    box.exec();
}
} // namespace

Dialogs &dialogs()
{
    return g_dialogs ? *g_dialogs : static_cast<Dialogs &>(g_qtDialogs);
}

// Returns the raw override, which may be null. Passing that value back restores exactly the
// earlier state, so replacements can be nested if undone in reverse order.
Dialogs *setDialogs(Dialogs *d)
{
    Dialogs *prev = g_dialogs;
    g_dialogs = d;
    return prev;
}

// Refers to the stored title itself, so a caller that keeps the reference sees later changes.
const QString &applicationTitle()
{
    return g_title;
}

void setApplicationTitle(const QString &title)
{
    g_title = title;
}

QString exceptionBoxText(const QString &message)
{
    // The empty check comes first because back() needs at least one character. The comparison is
    // by character code: "Error 5" gains a full stop as '5' sorts above '.', and "Done." stays as
    // it is.
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

// Takes the parts in pairs of description and patterns. "Logs|*.txt;*.log|All|*.*" becomes "Logs
// (*.txt *.log);;All (*.*)". A last description without patterns is dropped.
QString qtFilter(const QString &pipeFilter)
{
    const QStringList parts = pipeFilter.split(u'|');
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        out << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return out.join(QStringLiteral(";;"));
}

std::optional<QString> QtDialogs::fileDialog(QWidget *parent, const FileDialogRequest &r)
{
    QFileDialog dlg(parent, r.title, r.initialDir, qtFilter(r.filter));
    dlg.setAcceptMode(r.kind == FileDialogRequest::Kind::Save ? QFileDialog::AcceptSave
                                                               : QFileDialog::AcceptOpen);
    dlg.setFileMode(r.kind == FileDialogRequest::Kind::Save ? QFileDialog::AnyFile
                                                             : QFileDialog::AnyFile);
    dlg.setDefaultSuffix(r.defaultSuffix);
    // Qt's option is the negative of the request's flag, hence the inversion.
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !r.overwritePrompt);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    if (!r.fileName.isEmpty())
        dlg.selectFile(r.fileName);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return std::nullopt;
    return dlg.selectedFiles().constFirst();
}

void QtDialogs::showMessage(QWidget *parent, const QString &text)
{
    showBox(parent, text, applicationTitle(), MessageIcon::None);
}

void QtDialogs::messageBox(QWidget *parent, const QString &text, const QString &caption,
                           MessageIcon icon)
{
    showBox(parent, text, caption, icon);
}

std::optional<QString> QtDialogs::inputQuery(QWidget *parent, const QString &caption,
                                             const QString &prompt, const QString &value,
                                             int maxLength)
{
    QInputDialog dlg(parent);
    dlg.setWindowTitle(caption);
    dlg.setLabelText(prompt);
    dlg.setTextValue(value);
    dlg.setInputMode(QInputDialog::TextInput);
    // QInputDialog has no setting for a maximum length, so it is applied to the line edit the
    // dialog builds for text input. Selecting everything lets typing replace the start value.
    if (auto *edit = dlg.findChild<QLineEdit *>()) {
        edit->setMaxLength(maxLength);
        edit->selectAll();
    }
    if (dlg.exec() != QDialog::Accepted)
        return std::nullopt;
    return dlg.textValue();
}

// No parent is passed in, so the box attaches to the window active at that moment; without one it
// stands alone.
void QtDialogs::exceptionBox(const QString &text)
{
    showBox(QApplication::activeWindow(), text, applicationTitle(), MessageIcon::Error);
}

void QtDialogs::openUrl(const QString &address)
{
    QDesktopServices::openUrl(QUrl(address));
}

// Stores the entry before calling onShow, so the handler already finds it in shown. The callers
// look at their answer queue only after this returns, which lets a handler add the answer for the
// very dialog being shown.
void ScriptedDialogs::record(Shown s)
{
    shown.push_back(s);
    if (onShow)
        onShow(shown.back());
}

std::optional<QString> ScriptedDialogs::fileDialog(QWidget *, const FileDialogRequest &request)
{
    // The pre-filled file name serves as the entry's text, and the full request is kept beside it.
    Shown s{Shown::Kind::File, request.fileName, request.title};
    s.file = request;
    record(s);
    if (fileAnswers.empty())
        return std::nullopt;
    // Answers are used up front to back. An entry may itself be empty, which scripts a cancel
    // followed by further answers.
    auto a = fileAnswers.front();
    fileAnswers.erase(fileAnswers.begin());
    return a;
}

void ScriptedDialogs::showMessage(QWidget *, const QString &text)
{
    record({Shown::Kind::Message, text, applicationTitle()});
}

void ScriptedDialogs::messageBox(QWidget *, const QString &text, const QString &caption,
                                 MessageIcon icon)
{
    record({Shown::Kind::Box, text, caption, icon});
}

std::optional<QString> ScriptedDialogs::inputQuery(QWidget *, const QString &caption,
                                                   const QString &prompt, const QString &value,
                                                   int maxLength)
{
    Shown s{Shown::Kind::Input, prompt, caption};
    s.maxLength = maxLength;
    s.value = value;
    record(s);
    if (inputAnswers.empty())
        return std::nullopt;
    auto a = inputAnswers.front();
    inputAnswers.erase(inputAnswers.begin());
    // Applies the limit that the line edit enforces in the real dialog: with a maximum of 3, a
    // scripted "abcd" comes back as "abc". A scripted cancel has no text to cut.
    if (a && a->size() > maxLength)
        a->truncate(maxLength);
    return a;
}

void ScriptedDialogs::exceptionBox(const QString &text)
{
    record({Shown::Kind::Exception, text, applicationTitle(), MessageIcon::Error});
}

void ScriptedDialogs::openUrl(const QString &address)
{
    record({Shown::Kind::Url, address});
}

// Keeps the order in which the entries were shown.
QStringList ScriptedDialogs::texts(Shown::Kind kind) const
{
    QStringList out;
    for (const auto &s : shown)
        if (s.kind == kind)
            out << s.text;
    return out;
}

// A cancel leaves the request untouched. A confirmed name is stored in it and so becomes the
// pre-filled name of the next showing.
bool FileDialog::execute(QWidget *parent)
{
    auto chosen = dialogs().fileDialog(parent, request);
    if (!chosen)
        return false;
    request.fileName = *chosen;
    return true;
}

} // namespace orlavo
