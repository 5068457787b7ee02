// The main window over a real log and preferences file, offscreen.
#include "base/preferences.h"
#include "core/log.h"
#include "tests/base/scratch.h"
#include "tests/fakes/log_messages.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

namespace mscan {
namespace {

using namespace std::chrono_literals;

// Title of the list's first entry. Preferences store this choice as "Automatic", not under the
// title.
const QString automatic = QStringLiteral("Автоматично (всички скенери)");

// Gives each test a fresh log and preferences file and finds widgets through the window's child
// tree, by type, caption or font, so the tests depend on what the window shows and not on its
// private members.
class MainWindowTest : public ::testing::Test {
protected:
    // Declared first: the log and preferences take their paths from it when they are built, and
    // they are destroyed before it.
    scratch::TempDir dir;
    Log log{dir.path() / "log"};
    Preferences preferences{dir.path() / "prefs.conf"};
    std::vector<std::string> found;

    std::unique_ptr<MainWindow> make(MainWindowTimings timings = {}) {
        auto window = std::make_unique<MainWindow>(log, preferences, timings);
        // Reads `found` at each call, so a test changes the attached scanners by assigning to it.
        // The captured fixture outlives the windows, which are locals of the tests.
        window->scannerNames = [this] { return found; };
        return window;
    }
    static QComboBox* list(MainWindow& main) { return main.window()->findChild<QComboBox*>(); }
    static QStringList items(MainWindow& main) {
        QStringList titles;
        for (int i = 0; i < list(main)->count(); ++i)
            titles << list(main)->itemText(i);
        return titles;
    }
    static QLabel* label(MainWindow& main, int index) {
        // The status and the last scan are the two wrapping labels of the window's text width
        // (the note between them is smaller).
        QList<QLabel*> wide;
        for (auto* l : main.window()->findChildren<QLabel*>()) {
            if (l->wordWrap() && l->font().pixelSize() == 13) wide << l;
        }
        // value() yields a null pointer for an index past the end, where [] would assert; the
        // callers check for it.
        return wide.value(index);
    }
    static QPushButton* button(MainWindow& main, const QString& title) {
        for (auto* b : main.window()->findChildren<QPushButton*>()) {
            if (b->text() == title) return b;
        }
        return nullptr;
    }
};

struct ListCase {
    const char* name;
    std::vector<std::string> found;
    const char* stored; // nullptr: nothing stored
    QStringList items;
    int selected;
};

// The rules for the list, by example: HP, Canon, HP with Canon stored gives automatic, HP, Canon,
// so the second HP is dropped and index 2 is selected. A stored scanner that is not found is
// appended at the end, as Epson is after HP.
TEST_F(MainWindowTest, ScannerListKeepsTheChoiceVisibleAndNamesOnce) {
    const ListCase cases[] = {
        {"none found, all chosen", {}, nullptr, {automatic}, 0},
        {"none found, absent one chosen",
         {},
         "Canon LiDE 400",
         {automatic, QStringLiteral("Canon LiDE 400")},
         1},
        {"duplicates", {"HP", "Canon", "HP"}, "Canon", {automatic, "HP", "Canon"}, 2},
        {"automatic in any case", {"HP"}, "automatic", {automatic, "HP"}, 0},
        {"chosen one absent among others", {"HP"}, "Epson", {automatic, "HP", "Epson"}, 2},
    };
    for (const auto& c : cases) {
        found = c.found;
        if (c.stored) {
            preferences.set("DefaultScanner", c.stored);
        } else {
            // The preferences live as long as the test, so the previous case's choice has to be
            // removed or it would leak into this one.
            preferences.remove("DefaultScanner");
        }
        auto main = make();
        main->open();
        EXPECT_EQ(items(*main), c.items) << c.name;
        EXPECT_EQ(list(*main)->currentIndex(), c.selected) << c.name;
        main->window()->close();
    }
}

TEST_F(MainWindowTest, ChoosingStoresTheChoiceAndLogsIt) {
    found = {"HP", "Canon"};
    preferences.set("DefaultScanner", "Canon");
    auto main = make();
    main->open();
    QComboBox* scanner = list(*main);
    EXPECT_GE(scanner->width(), 330);
    // As the user picks: the combo box's activation, not a programmatic selection.
    scanner->setCurrentIndex(0);
    emit scanner->activated(0);
    // The stored value is a fixed word, independent of the translated title in the list.
    EXPECT_EQ(preferences.string("DefaultScanner"), "Automatic");
    scanner->setCurrentIndex(1);
    emit scanner->activated(1);
    EXPECT_EQ(preferences.string("DefaultScanner"), "HP");
    auto messages = testing::logMessages(log.file());
    // Counted rather than searched for, so a choice logged twice fails as well.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Избран скенер: Automatic."), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Избран скенер: HP."), 1);

    // "Обнови списъка" reads the scanners again; the choice stays selected.
    found = {"Epson", "HP"};
    button(*main, QStringLiteral("Обнови списъка"))->click();
    EXPECT_EQ(items(*main), (QStringList{automatic, "Epson", "HP"}));
    // HP was at index 1 and is now at 2, behind Epson: the selection follows the name, not the
    // position.
    EXPECT_EQ(scanner->currentIndex(), 2);
}

TEST_F(MainWindowTest, TextsRefreshWhileOpenAndAFaultTurnsRed) {
    std::pair<std::string, bool> state{"Работи.", false};
    std::string report;
    auto main = make({.refresh = 20ms});
    // Both callbacks capture by reference, so assigning to `state` or `report` later is all it
    // takes for the next refresh to see new values.
    main->statusText = [&] { return state; };
    main->lastScan = [&] { return report; };
    main->open();
    QLabel* status = label(*main, 0);
    QLabel* last = label(*main, 1);
    ASSERT_TRUE(status && last);
    EXPECT_EQ(status->width(), 520);
    EXPECT_EQ(status->text(), QStringLiteral("Работи."));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(0x39, 0x76, 0x7F));
    // An empty report is shown as a sentence of its own, not as a blank label.
    EXPECT_EQ(last->text(), QStringLiteral("Още няма сканиране, откакто програмата е пусната."));

    state = {"Спря.", true};
    report = "Сканирани 2 страници.";
    // The wait runs the event loop, without which the refresh timer could not fire. The text is
    // then compared without waiting, so it has to change in the same refresh as the colour.
    QTRY_COMPARE_WITH_TIMEOUT(status->palette().color(QPalette::WindowText), QColor(0xC6, 0x28, 0x28), 2000);
    EXPECT_EQ(status->text(), QStringLiteral("Спря."));
    QTRY_COMPARE_WITH_TIMEOUT(last->text(), QStringLiteral("Сканирани 2 страници."), 2000);
}

// The last line of `label`'s text as the label wraps it at its width, without its trailing spaces.
QString lastLine(const QLabel& label) {
    // QLabel does not tell where it breaks lines, so the text is laid out again with the label's
    // font, word wrapping and content width. All three must match the label for the result to
    // hold.
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QString last;
    // createLine() returns an invalid line once the text is used up. The width has to be set
    // before the line's length is read, since it decides how many words fit; `last` ends up with
    // the final line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label.contentsRect().width());
        last = label.text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return last;
}

// Whatever its length, a status that wraps never leaves one word alone on its last line: every
// start of the longest status, word by word, and the service's usual states.
TEST_F(MainWindowTest, TheStatusNeverEndsOnALineOfOneWord) {
    const QString longest = QStringLiteral(
        "Сканира се: страница 12 от Canon LiDE 300. Страницата за сканиране в MERIVANTIS получава всяка "
        "страница веднага щом е готова, докато следващите още се сканират (порт 10111).");
    std::vector<QString> texts{QStringLiteral("Работи. Страницата за сканиране в MERIVANTIS я намира сама "
                                              "(порт 10111).")};
    const QStringList words = longest.split(u' ');
    // n = 1 gives the first word alone, n = 2 the first two, and so on up to the full sentence, so
    // the break falls at many different places.
    for (qsizetype n = 1; n <= words.size(); ++n)
        texts.push_back(words.first(n).join(u' '));
    std::pair<std::string, bool> state;
    auto main = make();
    main->statusText = [&] { return state; };
    main->open();
    QLabel* status = label(*main, 0);
    ASSERT_NE(status, nullptr);
    int wrapped = 0;
    for (const QString& text : texts) {
        state = {text.toStdString(), false};
        // Called directly, so the loop need not wait for the timer at each text.
        main->refreshStatus();
        // The text as written, only its last two words held together.
        EXPECT_EQ(QString(status->text()).replace(QChar(0x00A0), u' '), text);
        const QString last = lastLine(*status);
        // A last line as long as the whole text means that it fitted on one line. Nothing wrapped,
        // and a text of one word is rightly let through.
        if (last.size() == status->text().trimmed().size()) continue;
        ++wrapped;
        // The line is trimmed, so a space left in it, ordinary or no-break, stands between two
        // words.
        EXPECT_TRUE(last.contains(u' ') || last.contains(QChar(0x00A0))) << text.toStdString();
    }
    // Keeps the test from passing emptily: were the label wide enough for nearly every text, the
    // check above would hardly run.
    EXPECT_GT(wrapped, 10) << "the longer texts wrap";
}

// The start-at-login box shows what is in force: after a switch that could not be written, and
// after the desktop's own settings switched it while the window was open.
TEST_F(MainWindowTest, TheStartAtLoginBoxShowsWhatIsInForce) {
    bool on = true;
    bool writable = false;
    std::vector<bool> asked;
    auto main = make({.refresh = 20ms});
    main->startsAtLogin = [&] { return on; };
    // Stands in for the desktop's setting: it records each request, changes `on` only while
    // writing is possible, and returns whether it took effect.
    main->setStartsAtLogin = [&](bool wanted) {
        asked.push_back(wanted);
        if (writable) on = wanted;
        return writable;
    };
    main->open();
    auto* box = main->window()->findChild<QCheckBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Тръгва с компютъра"));
    EXPECT_TRUE(box->isChecked());
    box->click();
    // The click itself unchecks the box; the refused request has to bring it back to what
    // startsAtLogin reports.
    EXPECT_TRUE(box->isChecked()) << "not written: still on";
    writable = true;
    box->click();
    EXPECT_FALSE(box->isChecked());
    on = true; // switched on again in the desktop's settings
    QTRY_VERIFY_WITH_TIMEOUT(box->isChecked(), 2000);
    // Both clicks asked for off, the first refused and the second granted. A third entry would
    // mean that the refresh, on checking the box again, had called the setter as if the user had
    // clicked.
    EXPECT_EQ(asked, (std::vector<bool>{false, false}));
}

// The pages allowed to use the scanners, each with the button that takes its permission back; the
// list follows the answers, and an origin is shown as sent, never as markup.
TEST_F(MainWindowTest, AllowedPagesEachHaveAButtonThatForbidsThem) {
    std::vector<std::string> allowed{"http://127.0.0.1:8080", "https://<b>a</b>.example"};
    std::vector<std::string> forbidden;
    auto main = make();
    main->allowedOrigins = [&] { return allowed; };
    main->forbidOrigin = [&](const std::string& origin) { forbidden.push_back(origin); };
    main->open();
    auto forbidButtons = [&] {
        // Widgets given to deleteLater() stay in the child tree until their deferred delete is
        // handled. Handling it here keeps buttons of removed rows out of the count.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QList<QPushButton*> found;
        for (auto* b : main->window()->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("Забрани")) found << b;
        }
        return found;
    };
    auto shown = [&](const QString& text) {
        for (auto* l : main->window()->findChildren<QLabel*>()) {
            // The first label with this text decides. Plain text passes, and so does a text
            // without "<", which has no tag to be rendered whatever the label's format.
            if (l->text() == text) return l->textFormat() == Qt::PlainText || !l->text().contains(u'<');
        }
        return false;
    };
    ASSERT_EQ(forbidButtons().size(), 2);
    EXPECT_TRUE(shown(QStringLiteral("https://<b>a</b>.example")));
    // The buttons come in the order of the origins, so index 1 belongs to the one with markup in
    // it.
    forbidButtons()[1]->click();
    EXPECT_EQ(forbidden, std::vector<std::string>{"https://<b>a</b>.example"});

    // Pressing the button only reported the origin. The test shortens the list itself, and
    // refreshOrigins() reads it again.
    allowed.pop_back();
    main->refreshOrigins();
    ASSERT_EQ(forbidButtons().size(), 1);
    EXPECT_TRUE(shown(QStringLiteral("http://127.0.0.1:8080")));
    allowed.clear();
    main->refreshOrigins();
    EXPECT_TRUE(forbidButtons().isEmpty());
    EXPECT_TRUE(shown(QStringLiteral("Никоя страница още няма достъп.")));
}

TEST_F(MainWindowTest, EveryWayOfClosingStopsTheRefreshAndOpeningRestartsIt) {
    int quits = 0;
    auto main = make();
    main->onQuit = [&] { ++quits; };
    // Each way of closing runs on the same window, which is opened again for the next one, so
    // reopening is tested along with closing.
    const std::vector<std::pair<const char*, std::function<void()>>> closings = {
        {"Escape", [&] { QTest::keyClick(main->window(), Qt::Key_Escape); }},
        {"Затвори", [&] { button(*main, QStringLiteral("Затвори"))->click(); }},
        {"close control",
         [&] {
             // Sent to the native window's handle and marked as spontaneous, so it arrives as a
             // close from the window system would, not as a call to close() from the program.
             QCloseEvent event;
             QSpontaneKeyEvent::setSpontaneous(&event);
             QCoreApplication::sendEvent(main->window()->windowHandle(), &event);
         }},
    };
    for (const auto& [how, close] : closings) {
        // A new name each round, so a list left over from the previous opening cannot pass.
        found = {std::string("Скенер ") + how};
        main->open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main->window())) << how;
        EXPECT_TRUE(main->refreshing()) << how;
        // Opening rebuilt the list.
        EXPECT_EQ(items(*main).value(1), QString::fromStdString(found[0])) << how;
        close();
        EXPECT_FALSE(main->window()->isVisible()) << how;
        EXPECT_FALSE(main->refreshing()) << how;
    }
    main->open();
    button(*main, QStringLiteral("Изход"))->click();
    // Exactly one: the three closings before it must not have called onQuit, since closing the
    // window does not quit the program.
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace mscan
