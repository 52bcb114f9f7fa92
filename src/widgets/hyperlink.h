// A label that opens its target (web address or mailto: link) with the desktop's handler.
#pragma once

#include <QLabel>
#include <QUrl>

namespace tessera {

class CHyperLink : public QLabel {
    Q_OBJECT
public:
    explicit CHyperLink(QWidget* parent = nullptr);

    void SetCaption(const QString& caption);
    void SetTarget(const QUrl& target);
    QUrl Target() const { return target_; }
    // Underlined always (default) or only while the mouse is over the link.
    void SetUnderlineOnHover(bool onHover);

signals:
    // Emitted before the target is opened; tests and callers may watch it.
    void linkActivatedUrl(const QUrl& url);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void UpdateFont();

    QUrl target_;
    bool underlineOnHover_ = false;
    bool hover_ = false;
};

}  // namespace tessera
