#pragma once
// Answers the modal dialogs that come up while a test runs, the way a user would: each dialog is
// handed to the answer once its own event loop runs.

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>
#include <functional>

namespace mscan {

class ModalDriver final : public QObject {
public:
    explicit ModalDriver(std::function<void(QDialog*)> answer) : answer_(std::move(answer)) {
        qApp->installEventFilter(this);
    }
    ~ModalDriver() override { qApp->removeEventFilter(this); }

    int answered() const { return answered_; }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(target);
        if (event->type() == QEvent::Show && dialog && dialog->isWindow()) {
            QTimer::singleShot(0, dialog, [this, dialog] {
                ++answered_;
                answer_(dialog);
            });
        }
        return false;
    }

private:
    std::function<void(QDialog*)> answer_;
    int answered_ = 0;
};

} // namespace mscan
