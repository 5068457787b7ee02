#pragma once
// Widgets live on the thread of the QApplication; debug builds check every entry point.

#include <QCoreApplication>
#include <QThread>
#include <cassert>

namespace mscan::ui {

inline bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace mscan::ui
