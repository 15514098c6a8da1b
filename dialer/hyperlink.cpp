/*
 * Pointer events set the hovered and visited flags, and each handler that changes one then calls
 * updateColor, which turns both into the text colour.
 */
#include "hyperlink.h"

#include "runtime/dialogs.h"
#include "runtime/guard.h"

#include <QMouseEvent>

HyperLink::HyperLink(QWidget *parent) : QLabel(parent)
{
    QFont f = font();
    f.setBold(true);
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(false);
    updateColor();
}

QColor HyperLink::currentColor() const
{
    // Hover outranks visited: a clicked link stays red under the pointer and shows magenta once it
    // leaves.
    if (m_hovered)
        return Qt::red;
    return m_visited ? Qt::magenta : Qt::blue;
}

void HyperLink::updateColor()
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, currentColor());
    setPalette(p);
}

void HyperLink::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(e);
        return;
    }
    // Set before the open, so the mark doesn't depend on its outcome; nothing clears it, not even
    // setAddress.
    m_visited = true;
    updateColor();
    orlavo::guarded([this] { orlavo::dialogs().openUrl(m_address); });
}

void HyperLink::enterEvent(QEnterEvent *e)
{
    m_hovered = true;
    updateColor();
    QLabel::enterEvent(e);
}

void HyperLink::leaveEvent(QEvent *e)
{
    m_hovered = false;
    updateColor();
    QLabel::leaveEvent(e);
}
