#pragma once
// Every modal interaction of the program passes through Dialogs: the file
// dialogs, message boxes, the input query, the exception box and the shell
// opening an address. The program installs QtDialogs; tests install
// ScriptedDialogs, which answers from a script and records what was shown.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace orlavo {

enum class MessageIcon { None, Error, Information, Warning };

struct FileDialogRequest {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QString title;         // empty: the desktop's own title
    QString filter;        // "Text files|*.txt|All files|*.*"
    QString defaultSuffix; // added to a name typed without one
    QString initialDir;
    QString fileName; // shown pre-filled
    bool overwritePrompt = false;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen path, or nothing when the operator cancelled.
    virtual std::optional<QString> fileDialog(QWidget *parent, const FileDialogRequest &request) = 0;
    // Text, OK, the application title as caption.
    virtual void showMessage(QWidget *parent, const QString &text) = 0;
    virtual void messageBox(QWidget *parent, const QString &text, const QString &caption,
                            MessageIcon icon) = 0;
    // The edited text on OK; nothing on Cancel, Escape or close.
    virtual std::optional<QString> inputQuery(QWidget *parent, const QString &caption,
                                              const QString &prompt, const QString &value,
                                              int maxLength) = 0;
    // text is already the box's text (full stop added where due).
    virtual void exceptionBox(const QString &text) = 0;
    // Hands an address to the desktop's default handler; failures are not reported.
    virtual void openUrl(const QString &address) = 0;
};

// The dialogs in force; QtDialogs unless a test installed its own.
Dialogs &dialogs();
// Installs d (not owned) and returns the previous one; nullptr restores QtDialogs.
Dialogs *setDialogs(Dialogs *d);

const QString &applicationTitle();
void setApplicationTitle(const QString &title);

// The text the exception box shows for message: a full stop is added when the
// last character sorts above '.', so "abc" and "出错！" get one, ")" and "!" do not.
QString exceptionBoxText(const QString &message);

// Converts "Desc|*.a|All|*.*" to Qt's "Desc (*.a);;All (*.*)".
QString qtFilter(const QString &pipeFilter);

class QtDialogs final : public Dialogs {
public:
    std::optional<QString> fileDialog(QWidget *parent, const FileDialogRequest &request) override;
    void showMessage(QWidget *parent, const QString &text) override;
    void messageBox(QWidget *parent, const QString &text, const QString &caption,
                    MessageIcon icon) override;
    std::optional<QString> inputQuery(QWidget *parent, const QString &caption,
                                      const QString &prompt, const QString &value,
                                      int maxLength) override;
    void exceptionBox(const QString &text) override;
    void openUrl(const QString &address) override;
};

// Answers from queues and records every showing. An empty queue answers
// "cancelled". onShow runs while the "modal" is up, so a test can act there
// the way other handlers run inside a real modal loop.
class ScriptedDialogs final : public Dialogs {
public:
    struct Shown {
        enum class Kind { File, Message, Box, Input, Exception, Url };
        Kind kind;
        QString text;    // message, prompt, exception text or address
        QString caption; // box caption, input caption
        MessageIcon icon = MessageIcon::None;
        FileDialogRequest file;
        int maxLength = 0;
        QString value; // input query start value
    };

    std::vector<std::optional<QString>> fileAnswers;
    std::vector<std::optional<QString>> inputAnswers;
    std::function<void(const Shown &)> onShow;
    std::vector<Shown> shown;

    std::optional<QString> fileDialog(QWidget *parent, const FileDialogRequest &request) override;
    void showMessage(QWidget *parent, const QString &text) override;
    void messageBox(QWidget *parent, const QString &text, const QString &caption,
                    MessageIcon icon) override;
    std::optional<QString> inputQuery(QWidget *parent, const QString &caption,
                                      const QString &prompt, const QString &value,
                                      int maxLength) override;
    void exceptionBox(const QString &text) override;
    void openUrl(const QString &address) override;

    // Shortcuts for assertions.
    QStringList texts(Shown::Kind kind) const;
    QStringList exceptions() const { return texts(Shown::Kind::Exception); }
    QStringList messages() const { return texts(Shown::Kind::Message); }
    QStringList urls() const { return texts(Shown::Kind::Url); }
    void clear() { shown.clear(); }

private:
    void record(Shown s);
};

// Installs a ScriptedDialogs for a scope.
class ScopedDialogs {
public:
    explicit ScopedDialogs(Dialogs *d) : m_prev(setDialogs(d)) {}
    ~ScopedDialogs() { setDialogs(m_prev); }
    ScopedDialogs(const ScopedDialogs &) = delete;
    ScopedDialogs &operator=(const ScopedDialogs &) = delete;

private:
    Dialogs *m_prev;
};

// The state of one file dialog component: its settings, and the file name it
// keeps from one showing to the next.
class FileDialog {
public:
    FileDialogRequest request;
    QString fileName() const { return request.fileName; }
    // True when a file was confirmed; fileName() then holds it.
    bool execute(QWidget *parent);
};

} // namespace orlavo
