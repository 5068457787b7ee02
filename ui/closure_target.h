#pragma once
// Lets a closure serve as what a button, menu item or check box runs: connect the widget's
// signal to run(). Whoever makes one owns it; Look::button's are kept by Look::targets().

#include <QObject>
#include <functional>

namespace mscan {

class ClosureTarget final : public QObject {
    Q_OBJECT
public:
    explicit ClosureTarget(std::function<void()> f) : f(std::move(f)) {}

    const std::function<void()> f;

public slots:
    void run();
};

} // namespace mscan
