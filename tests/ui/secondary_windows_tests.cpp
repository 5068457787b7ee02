// The About, news and diagnostics windows, with the application's actions set by the test.
#include "tests/ui/modal_driver.h"
#include "tests/ui/monospaced.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <gtest/gtest.h>
#include <latch>

namespace mscan {
namespace {

// A missing title is recorded as a failure but does not stop the test: null still comes back to
// the caller.
QPushButton* buttonIn(QWidget* window, const QString& title) {
    for (auto* button : window->findChildren<QPushButton*>()) {
        if (button->text() == title) return button;
    }
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

// Matches the whole text exactly. Unlike buttonIn it records nothing when no label fits, so the
// caller must check for null itself.
QLabel* labelIn(QWidget* window, const QString& text) {
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

// Closes every registered window, so that each test starts with none.
class SecondaryWindows : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* title : {Windows::aboutTitle, Windows::newsTitle, Windows::diagnosticsTitle}) {
            // Windows::existing hands back one window at a time, so the loop runs until none is
            // registered under the title. It ends only because closing takes a window off the
            // register.
            while (EscWindow* w = Windows::existing(QString::fromUtf8(title)))
                w->close();
        }
        // A closed window is deleted by a deferred event, which is delivered here by hand so that
        // no window lives on into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Actions set by a test may hold references to its locals, which are gone once its body
        // has returned.
        Windows::setActions({});
    }
};

// Each range is a start and a length in UTF-16 code units, with the line end left out.
struct HeadingCase {
    const char* name;
    QString text;
    std::vector<std::pair<int, int>> ranges;
};

TEST(NewsHeadings, LinesThatBeginWithANumberCountedInUtf16) {
    // In the first case the heading fills units 0 to 17 and its line end is 18. The ten units of
    // the next line run from 19 to 28, two line ends follow, and "1.0.0" starts at 31. Among the
    // other numerals, "IV" in plain letters is no number, while the single character "Ⅳ" is one.
    const HeadingCase cases[] = {
        {"version headings", QStringLiteral("1.0.1 (05.01.2026)\n- поправка\n\n1.0.0"), {{0, 18}, {31, 5}}},
        // The emoji takes two code units, so the next heading starts two further on.
        {"surrogate pair before", QStringLiteral("- 😀\n2.0"), {{5, 3}}},
        {"other numerals", QStringLiteral("½ нещо\n٣ арабско\nIV\nⅣ римско"), {{0, 6}, {7, 9}, {20, 8}}},
        {"no heading", QStringLiteral("Версия 1.0.0\n- нещо"), {}},
        {"text ends in a line end", QStringLiteral("3.0\n"), {{0, 3}}},
        {"empty", QString(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Windows::headingRanges(c.text), c.ranges) << c.name;
}

TEST_F(SecondaryWindows, NewsShowsTheTrimmedTextWithBoldHeadingsOnceAtATime) {
    Windows::news();
    EscWindow* window = Windows::existing(QStringLiteral("Какво е новото"));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* text = window->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), QSize(540, 360));
    QTextDocument* document = text->document();
    EXPECT_TRUE(document->toPlainText().startsWith(QStringLiteral("1.0.1 (05.01.2026)")));
    EXPECT_TRUE(document->toPlainText().endsWith(QStringLiteral("½ нови неща")));

    // Keyed by the line's text, so the comparison below covers exactly the lines that are not
    // empty.
    std::map<QString, bool> bold;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // An empty block has no character to ask about, and one position further would already be
        // in the next block.
        if (block.text().isEmpty()) continue;
        // Every character of the line, not only the first.
        QTextCursor first(block), last(block);
        // A cursor's charFormat is that of the character before it, so the first character is read
        // from one position in. The block's length counts its separator: for "1.0.0" it is 6, and
        // the last character is read from position 5.
        first.setPosition(block.position() + 1);
        last.setPosition(block.position() + block.length() - 1);
        EXPECT_EQ(first.charFormat().font().bold(), last.charFormat().font().bold())
            << block.text().toStdString();
        bold[block.text()] = last.charFormat().font().bold();
    }
    // The "½" inside the last line does not make it a heading; only a number at the line's start
    // does.
    EXPECT_EQ(bold, (std::map<QString, bool>{{QStringLiteral("1.0.1 (05.01.2026)"), true},
                                             {QStringLiteral("- Бутонът 😀 „Копирай“ пази текста."), false},
                                             {QStringLiteral("1.0.0"), true},
                                             {QStringLiteral("Версия с ½ нови неща"), false}}));

    // A second time: the same window, nothing new built.
    Windows::news();
    EXPECT_EQ(Windows::existing(QStringLiteral("Какво е новото")), window);
    EXPECT_EQ(window->findChildren<QPlainTextEdit*>().size(), 1);

    // Escape closes it and takes it off the list; the next time builds a new one.
    QPointer<EscWindow> closed(window);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(Windows::existing(QStringLiteral("Какво е новото")), nullptr);
    // QPointer turns null only when the window is really destroyed, so the deferred deletion has
    // to run before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed.isNull());
    Windows::news();
    EXPECT_NE(Windows::existing(QStringLiteral("Какво е новото")), nullptr);
}

TEST_F(SecondaryWindows, DiagnosticsButtonsWaitForTheReportThenCopy) {
    // Holds the collector back so that the waiting state can be looked at. This works only because
    // the collector runs off the main thread; on it, the wait would block before the count down is
    // reached.
    std::latch release(1);
    Windows::diagnostics([&release] {
        release.wait();
        return std::string("Отчет\nред 2");
    });
    EscWindow* window = Windows::existing(QStringLiteral("Данни за диагностика"));
    ASSERT_NE(window, nullptr);
    auto* text = window->findChild<QPlainTextEdit*>();
    QPushButton* copy = buttonIn(window, QStringLiteral("Копирай"));
    QPushButton* save = buttonIn(window, QStringLiteral("Запази като файл"));
    ASSERT_TRUE(text && copy && save);
    EXPECT_EQ(text->size(), QSize(700, 420));
    EXPECT_TRUE(monospaced(text->font())) << QFontInfo(text->font()).family().toStdString();
    // Lets the event loop turn once, so the placeholder is checked after pending events have had
    // their chance to change it.
    QCoreApplication::processEvents();
    EXPECT_EQ(text->toPlainText(), QStringLiteral("Събират се данните..."));
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_FALSE(save->isEnabled());

    // Asked again while it collects: the same window, no second collection.
    Windows::diagnostics([] {
        ADD_FAILURE() << "collected twice";
        return std::string();
    });
    // Released only after the second request, so that request surely met a collection still under
    // way.
    release.count_down();
    // The report arrives through the main thread's event loop, which this macro keeps running
    // while it waits.
    QTRY_COMPARE_WITH_TIMEOUT(text->toPlainText(), QStringLiteral("Отчет\nред 2"), 10000);
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_TRUE(save->isEnabled());

    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("Отчет\nред 2"));
    EXPECT_NE(labelIn(window, QStringLiteral("Копирано. Поставете го в имейла с Ctrl+V.")), nullptr);

    buttonIn(window, QStringLiteral("Затвори"))->click();
    EXPECT_EQ(Windows::existing(QStringLiteral("Данни за диагностика")), nullptr);
}

TEST_F(SecondaryWindows, ReportOfAClosedWindowGoesNowhere) {
    std::latch release(1);
    // Atomic because the collector's thread writes it while the main thread polls it.
    std::atomic<bool> collected{false};
    Windows::diagnostics([&] {
        release.wait();
        collected = true;
        return std::string("късно");
    });
    Windows::existing(QStringLiteral("Данни за диагностика"))->close();
    // The window must be gone before the latch opens; otherwise the report could still reach a
    // living window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    release.count_down();
    // The flag is set just before the collector returns its text, so the hand-back can still be
    // ahead when this wait ends.
    QTRY_VERIFY_WITH_TIMEOUT(collected.load(), 10000);
    QTest::qWait(50); // the hand-back to the main thread, if any, runs into a deleted window
    EXPECT_EQ(Windows::existing(QStringLiteral("Данни за диагностика")), nullptr);
}

TEST(DiagnosticsFileName, NameDiagnosticsAndLocalTime) {
    // The 59 seconds are dropped, not rounded up: 14:05:59 gives "14.05".
    EXPECT_EQ(Windows::diagnosticsFileName(QDateTime(QDate(2026, 1, 5), QTime(14, 5, 59))),
              QStringLiteral("MERIVANTIS Scan for Mac TEST - диагностика 2026-01-05 14.05.txt"));
}

TEST_F(SecondaryWindows, AboutChecksForUpdatesOnceAtATimeAndTellsTheAnswer) {
    // Keeps the callback that ends the check, so the test decides when the answer comes and can
    // look at the window before it.
    std::function<void(std::string)> pending;
    int uninstalls = 0;
    Windows::AppActions actions;
    actions.checkForUpdate = [&](std::function<void(std::string)> done) { pending = std::move(done); };
    actions.uninstall = [&] { ++uninstalls; };
    Windows::setActions(std::move(actions));

    Windows::about();
    EscWindow* window = Windows::existing(QStringLiteral("За програмата"));
    ASSERT_NE(window, nullptr);
    EXPECT_NE(labelIn(window, QStringLiteral("MERIVANTIS Scan for Mac TEST 1.0.0")), nullptr);
    QPushButton* check = buttonIn(window, QStringLiteral("Провери за нова версия"));
    check->click();
    EXPECT_FALSE(check->isEnabled());
    EXPECT_NE(labelIn(window, QStringLiteral("Проверява се...")), nullptr);
    // Calling an empty std::function throws, so the test stops here if the click never reached the
    // action.
    ASSERT_TRUE(pending);

    QStringList alerts;
    // In place before the answer is given, because the alert opens during that call and needs
    // someone to accept it.
    ModalDriver driver([&](QDialog* dialog) {
        alerts << static_cast<QMessageBox*>(dialog)->text();
        dialog->accept();
    });
    pending("Няма нова версия. Вашата 1.0.0 е последната.");
    EXPECT_EQ(alerts, QStringList{QStringLiteral("Няма нова версия. Вашата 1.0.0 е последната.")});
    EXPECT_TRUE(check->isEnabled());
    EXPECT_NE(labelIn(window, QStringLiteral("Новите версии се инсталират сами.")), nullptr);
    // Nothing to tell: no alert.
    check->click();
    // The second click stored a new callback in pending; its empty answer leaves the count of
    // alerts at 1.
    pending("");
    EXPECT_EQ(alerts.size(), 1);

    QPushButton* remove = buttonIn(window, QStringLiteral("Премахни програмата от компютъра"));
    EXPECT_EQ(remove->palette().color(QPalette::ButtonText), QColor(0xC6, 0x28, 0x28));
    remove->click();
    EXPECT_EQ(Windows::existing(QStringLiteral("За програмата")), nullptr);
    EXPECT_EQ(uninstalls, 1);
}

} // namespace
} // namespace mscan
