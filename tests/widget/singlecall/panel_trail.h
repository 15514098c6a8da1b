#pragma once
// The activity texts of status panel 4 in the order they appeared. A label
// has no change signal, so the panel is read by a fast poll and also right
// before and after the play and log steps, whose texts can be overwritten
// without the event loop running in between.
#include <QStringList>
#include <QTimer>

class TForm1;

namespace orlavo::test {

class PanelTrail final {
public:
    explicit PanelTrail(TForm1 *form);
    // Texts seen since construction; the one already shown then is left out.
    const QStringList &texts() const { return m_texts; }

private:
    void note();

    TForm1 *m_form;
    QString m_last;
    QStringList m_texts;
    QTimer m_poll;
};

} // namespace orlavo::test
