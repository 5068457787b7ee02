/*
 * Checks how the program's windows look and close, and how the registry finds and releases them.
 * The tests make windows through makeWindow(), show them with showAndWait(), then close them by
 * Escape, by a close event like the window system's, or by close() from code. The willClose signal
 * is counted to tell a close that happened from one that was refused. In the registry test a
 * closed window is first dropped from the lookup and deleted later, so processDeferredDeletes()
 * has to run before a pointer is expected to be null.
 */
#include "ui/esc_window.h"
#include "ui/look.h"
#include "ui/window_registry.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

namespace mscan {
namespace {

std::unique_ptr<EscWindow> makeWindow(const QString& title, bool closable = true, int width = 0) {
    return Look::window(
        title, Look::label(QStringLiteral("Текст на прозореца"), false, 13, std::nullopt, width), closable);
}

// A failed ASSERT_TRUE returns from this helper only, and the calling test goes on with its
// failure recorded. The wait matters to the callers, since key presses and windowHandle() need a
// window that is really there.
void showAndWait(QWidget* window) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
}

// What the window system sends when the user clicks the close control (or presses Alt+F4).
void closeFromWindowSystem(QWidget* window) {
    QCloseEvent event;
    // An event made in code counts as sent by the program. The spontaneous mark makes it look like
    // the user's, the difference by which a window made not closable refuses this event but still
    // obeys close(). It goes to the native window, as a real one would, so the widget must have
    // been shown first.
    QSpontaneKeyEvent::setSpontaneous(&event);
    QCoreApplication::sendEvent(window->windowHandle(), &event);
}

// Deletes now what deleteLater() has queued. No event loop runs in these tests to do it, so
// without this call the closed windows would live on and the null checks would fail.
void processDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(LookWindow, TitledCentredNotShownAtLeastItsStartSizeAndNotResizable) {
    auto small = makeWindow(QStringLiteral("Данни за диагностика"));
    EXPECT_EQ(small->windowTitle(), QStringLiteral("Данни за диагностика"));
    EXPECT_FALSE(small->isVisible());
    EXPECT_EQ(small->size(), QSize(400, 200));
    // Equal limits leave no room for resizing.
    EXPECT_EQ(small->minimumSize(), small->maximumSize());
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so a rounded half pixel in each direction must not fail the test.
    EXPECT_LE((small->geometry().center() - screen.center()).manhattanLength(), 2);

    // Larger content: the window follows it, with the margins around.
    auto large = makeWindow(QStringLiteral("Какво е новото"), true, 700);
    EXPECT_EQ(large->width(), 700 + 36);
}

TEST(LookWindow, ClosableWindowHasACloseControlAndClosesOnEscape) {
    auto window = makeWindow(QStringLiteral("За програмата"));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    QSignalSpy closing(window.get(), &EscWindow::willClose);
    showAndWait(window.get());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closing.count(), 1);

    // Shown again, the close control closes it the same way.
    showAndWait(window.get());
    closeFromWindowSystem(window.get());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closing.count(), 2);
}

TEST(LookWindow, WindowMadeNotClosableHasNoCloseControlAndIgnoresEscape) {
    auto window = makeWindow(QStringLiteral("Лицензионно споразумение"), false);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
    QSignalSpy closing(window.get(), &EscWindow::willClose);
    showAndWait(window.get());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    closeFromWindowSystem(window.get());
    EXPECT_TRUE(window->isVisible());
    // The signal belongs to closes that go through: neither refused attempt above may send it,
    // while close() below brings the count to one.
    EXPECT_EQ(closing.count(), 0);
    // The program itself can still close it.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(closing.count(), 1);
}

TEST(WindowRegistry, FindsOpenWindowsByTitleAndLetsGoOfThemByIdentityOnClose) {
    const QString title = QStringLiteral("Какво е новото");
    EXPECT_EQ(Windows::existing(title), nullptr);
    // keep() takes over the window, and a QPointer turns null by itself when its object is
    // deleted, so the test can watch that moment without owning anything.
    QPointer<EscWindow> first = Windows::keep(makeWindow(title));
    QPointer<EscWindow> second = Windows::keep(makeWindow(title));
    QPointer<EscWindow> other = Windows::keep(makeWindow(QStringLiteral("За програмата")));
    showAndWait(first);
    showAndWait(second);
    EXPECT_EQ(Windows::existing(title), first.data());
    // Part of a title is no match.
    EXPECT_EQ(Windows::existing(QStringLiteral("За")), nullptr);

    // Closing the first, with Escape, leaves the second with the same title.
    QTest::keyClick(first, Qt::Key_Escape);
    // Already true before the deferred deletion runs: closing alone takes the window out of the
    // registry, so a closed window awaiting deletion is not handed out. Had it been dropped by
    // title, the second would be gone too.
    EXPECT_EQ(Windows::existing(title), second.data());
    processDeferredDeletes();
    EXPECT_TRUE(first.isNull());

    closeFromWindowSystem(second);
    other->close();
    EXPECT_EQ(Windows::existing(title), nullptr);
    EXPECT_EQ(Windows::existing(QStringLiteral("За програмата")), nullptr);
    processDeferredDeletes();
    EXPECT_TRUE(second.isNull());
    EXPECT_TRUE(other.isNull());
}

} // namespace
} // namespace mscan
