#include "platform/qt_main_queue.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace mscan {

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    // A timer belongs to the thread that starts it, and callers may be on any thread: the timer
    // is started from the main loop. A precise timer keeps a 3-second deadline within
    // milliseconds (a coarse one may be 5 % late).
    QObject* context = context_.get();
    post([context, delay, task = std::move(task)]() mutable {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(task));
    });
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

} // namespace mscan
