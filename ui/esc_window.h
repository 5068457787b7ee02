#pragma once
// A top-level window of the application. A closable one has a close control and closes on
// Escape exactly as on a click of that control; one made not closable has neither and refuses
// the window system's requests to close, so only the program closes it. Every close that goes
// ahead emits willClose() first (the window registry follows it). Closing only hides the
// window; its owner deletes it.

#include <QWidget>

namespace mscan {

class EscWindow final : public QWidget {
    Q_OBJECT
public:
    explicit EscWindow(bool closable = true);

    bool closable() const { return closable_; }

signals:
    void willClose();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    const bool closable_;
};

} // namespace mscan
