#pragma once
// A label drawn as a link that keeps an address of its own: a left press
// opens the address, whatever the caption says.
#include <QLabel>

class HyperLink final : public QLabel {
    Q_OBJECT
public:
    explicit HyperLink(QWidget *parent = nullptr);
    void setAddress(const QString &address) { m_address = address; }
    const QString &address() const { return m_address; }
    bool visited() const { return m_visited; }
    bool hovered() const { return m_hovered; }
    QColor currentColor() const;

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void enterEvent(QEnterEvent *e) override;
    void leaveEvent(QEvent *e) override;

private:
    void updateColor();
    QString m_address;
    bool m_visited = false;
    bool m_hovered = false;
};
