/*
 * Keeps a list of a label's successive texts: the timer and the button signals all lead to one
 * comparison with the last text seen, so an unchanged text adds nothing.
 */
#include "panel_trail.h"

#include "Unit2.h"
#include "ui_Unit2.h"

namespace orlavo::test {

PanelTrail::PanelTrail(TForm1 *form) : m_form(form), m_last(form->panelText(4))
{
    for (QPushButton *step : {form->ui()->Button2, form->ui()->Button3}) {
        // pressed comes before the step's handler, clicked (connected later) after it
        QObject::connect(step, &QAbstractButton::pressed, &m_poll, [this] { note(); });
        QObject::connect(step, &QAbstractButton::clicked, &m_poll, [this] { note(); });
    }
    // With m_poll as context, destroying it drops the connections that capture this.
    QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { note(); });
    m_poll.start(1);
}

void PanelTrail::note()
{
    const QString now = m_form->panelText(4);
    if (now == m_last)
        return;
    m_last = now;
    m_texts << now;
}

} // namespace orlavo::test
