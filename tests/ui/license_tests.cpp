// The agreement record on disk and the agreement windows as the user meets them. The tests run
// from a bundle of their own that holds the agreement text that ships.

#include "base/dates.h"
#include "base/files.h"
#include "core/app_info.h"
#include "modal_driver.h"
#include "tests/core/environment.h"
#include "tests/fakes/file_text.h"
#include "tests/fakes/in_place.h"
#include "ui/license_record.h"
#include "ui/license_window.h"
#include "ui/status_item.h"
#include "ui/window_registry.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtTest/qtestspontaneevent.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/stat.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;

// Where the user finds the program: its icon in the panel, or without a tray the menu's entry.
const QString trayIntroduction = QStringLiteral(
    "Програмата свързва скенера на този компютър със страницата за сканиране в MERIVANTIS. Стои като иконка "
    "в "
    "панела и тръгва сама с компютъра. За да продължите, прочетете и приемете споразумението.");
const QString menuIntroduction = QStringLiteral(
    "Програмата свързва скенера на този компютър със страницата за сканиране в MERIVANTIS. Отваря се от "
    "менюто "
    "с програмите и тръгва сама с компютъра. За да продължите, прочетете и приемете споразумението.");
const QString changedIntroduction =
    QStringLiteral("Споразумението е променено. За да продължи сканирането, прочетете го и го приемете.");

// A data folder of the test's own.
class RecordTest : public testing::Test {
protected:
    // The data folder is looked up through XDG_DATA_HOME, so the record lands in the temporary
    // folder and not in the real one of whoever runs the tests.
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        environment_.set("XDG_DATA_HOME", home_.path().toStdString());
    }
    // Makes the folder first, since a fresh temporary home has none. A failed ASSERT here leaves
    // this helper alone; the test that called it goes on.
    void write(const std::string& content) {
        fs::create_directories(AppInfo::dataDir());
        ASSERT_TRUE(files::replaceAtomically(LicenseRecord::file(), content));
    }
    std::string record() const { return testFile::text(LicenseRecord::file()).value_or("<none>"); }

    // Declared before the environment, so it is destroyed after it: the folder outlives the object
    // that manages the variable pointing to it.
    QTemporaryDir home_;
    ScopedEnvironment environment_;
};

struct RecordCase {
    const char* name;
    // An empty string is a different case: a file that exists and holds nothing.
    std::optional<std::string> content; // none: no file at all
    int accepted;
    std::string acceptedAt;
};

class Record : public RecordTest, public testing::WithParamInterface<RecordCase> {};

// Version and time are checked separately because they are read separately: "x|05.01.2026" has no
// valid version, so 0, yet its time is still returned.
TEST_P(Record, ReadsTheAcceptedVersionAndTime) {
    if (GetParam().content) write(*GetParam().content);
    EXPECT_EQ(LicenseRecord::accepted(), GetParam().accepted);
    EXPECT_EQ(LicenseRecord::acceptedAt(), GetParam().acceptedAt);
}

// In "emptyPiecesDropped" the text splits at the bars into "", "2", "" and the time with its line
// end; without the empty pieces, 2 comes first and the time second. The version must be a number
// as a whole, so "1a" and " 1" both give 0. Bytes that are not UTF-8 spoil the whole record,
// including the valid "1" before them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Record,
    testing::Values(RecordCase{"none", std::nullopt, 0, ""},
                    RecordCase{"accepted", "1|05.01.2026 14:03:22", 1, "05.01.2026 14:03:22"},
                    RecordCase{"notANumber", "x|05.01.2026", 0, "05.01.2026"},
                    RecordCase{"versionAlone", "1", 1, ""}, RecordCase{"empty", "", 0, ""},
                    // Empty pieces are dropped; the time is trimmed, the version is not.
                    RecordCase{"emptyPiecesDropped", "|2||05.01.2026 14:03:22\n", 2, "05.01.2026 14:03:22"},
                    RecordCase{"spaceBeforeVersion", " 1|05.01.2026", 0, "05.01.2026"},
                    RecordCase{"numberWithMore", "1a|05.01.2026", 0, "05.01.2026"},
                    RecordCase{"notUtf8", "1|\xff\xfe", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecordTest, AcceptWritesTheVersionAndTheLocalTimeIntoAFolderItMakes) {
    // The zone is written out in full, so the test needs no zone database. It is two or three
    // hours ahead of UTC all year, so a record written in UTC by mistake could not match the local
    // time.
    environment_.set("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4");
    // The C library takes up the changed TZ here.
    tzset();
    ASSERT_FALSE(fs::exists(AppInfo::dataDir()));
    // The clock is read on both sides of accept() because the second may turn over while it runs;
    // the recorded time may equal either one.
    auto before = std::chrono::system_clock::now();
    LicenseRecord::accept();
    auto after = std::chrono::system_clock::now();

    std::string content = record();
    // regex_match compares the whole content, so a trailing line end or anything else after the
    // seconds would fail.
    ASSERT_TRUE(std::regex_match(content, std::regex(R"(1\|\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"))) << content;
    // Skips "1|", two characters as long as the version has one digit.
    std::string at = content.substr(2);
    EXPECT_TRUE(at == dates::format(before, dates::secondsTime, dates::Zone::local) ||
                at == dates::format(after, dates::secondsTime, dates::Zone::local))
        << at;
    EXPECT_EQ(LicenseRecord::accepted(), 1);
    EXPECT_EQ(LicenseRecord::acceptedAt(), at);
    environment_.unset("TZ");
    // Makes the C library let go of the test's zone, which would otherwise stay in use for later
    // tests in this process.
    tzset();
}

TEST_F(RecordTest, ANewerAgreementReplacesTheRecordInOneStep) {
    write("1|05.01.2026 14:03:22");
    struct stat old {};
    ASSERT_EQ(stat(LicenseRecord::file().c_str(), &old), 0);

    // The version is passed in to play a newer agreement; the call without an argument writes 1,
    // as the test above shows.
    LicenseRecord::accept(2);
    EXPECT_EQ(record().substr(0, 2), "2|");
    EXPECT_EQ(LicenseRecord::accepted(), 2);
    // A new file renamed over the old one, and nothing else left in the folder.
    struct stat now {};
    ASSERT_EQ(stat(LicenseRecord::file().c_str(), &now), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number. Writing into the old file in place would keep the number and fail here.
    EXPECT_NE(now.st_ino, old.st_ino);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(AppInfo::dataDir()))
        names.push_back(entry.path().filename().string());
    // A temporary file left behind by the replacement would show up as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"license-accepted.txt"});
}

TEST_F(RecordTest, AFolderThatCannotBeMadeLeavesNothingAccepted) {
    // A file where the data folder should be.
    ASSERT_TRUE(files::replaceAtomically(AppInfo::dataDir(), "не е папка"));
    // The failure is not reported to the caller; it shows in the next line, where the agreement
    // still counts as not accepted.
    LicenseRecord::accept();
    EXPECT_EQ(LicenseRecord::accepted(), 0);
    EXPECT_EQ(testFile::text(AppInfo::dataDir()), "не е папка");
}

// Whatever stands in the record's place instead of it reads as nothing accepted, without waiting on
// it: the agreement is asked for again, and accepting it writes the record once the start has set
// the damaged one aside.
TEST_F(RecordTest, ADamagedRecordIsNothingAccepted) {
    // One test goes through all the kinds at the same path, so the case name in the message tells
    // which of them failed.
    for (auto what : inPlace::every) {
        inPlace::put(what, LicenseRecord::file());
        EXPECT_EQ(LicenseRecord::accepted(), 0) << inPlace::caseName(what);
        EXPECT_EQ(LicenseRecord::acceptedAt(), "") << inPlace::caseName(what);
    }
}

// --- the windows ---

QPushButton* buttonOf(QWidget* window, const QString& title) {
    // Matches the full button text. A missing button is recorded as a failure and gives null, so
    // callers that click the result at once depend on the title being there.
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text() == title) return button;
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

// Counted from the moment the test's action returns, not from when the window appears.
constexpr int leftOpen = 5000; // ms

// Hands the agreement window to `act` once it is shown and active, inside its modal loop.
class WindowDriver final : public QObject {
public:
    explicit WindowDriver(std::function<void(EscWindow*)> act) : act_(std::move(act)) {
        // The filter sits on the application because run() creates the window itself and blocks: a
        // test has no pointer to it beforehand and no chance to act afterwards.
        qApp->installEventFilter(this);
    }
    ~WindowDriver() override { qApp->removeEventFilter(this); }
    int shown() const { return shown_; }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        auto* window = qobject_cast<EscWindow*>(target);
        if (event->type() == QEvent::Show && window) {
            ++shown_;
            // The window is still being shown when this event arrives, so the action waits for the
            // next turn of the event loop. With the window as context, the call is dropped if the
            // window is destroyed first.
            QTimer::singleShot(0, window, [this, window] {
                // Key presses in the actions need the window to be active, or they might not reach
                // it.
                EXPECT_TRUE(QTest::qWaitForWindowActive(window));
                act_(window);
                // A test that failed before answering must not hang: the window goes with its
                // run(), and with it this timer.
                QTimer::singleShot(leftOpen, window, [window] {
                    ADD_FAILURE() << "the agreement window was left open";
                    // Declining ends the modal loop, so run() returns false and the test finishes
                    // with its failure.
                    buttonOf(window, QStringLiteral("Отказ"))->click();
                });
            });
        }
        // Lets the event go on to its target; the driver watches and swallows nothing.
        return false;
    }

private:
    std::function<void(EscWindow*)> act_;
    int shown_ = 0;
};

// Takes the first label found, so a label added before the introduction would break the tests that
// read it.
QLabel* introductionOf(QWidget* window) {
    auto labels = window->findChildren<QLabel*>();
    return labels.isEmpty() ? nullptr : labels.first();
}

QPlainTextEdit* textOf(QWidget* window) {
    return window->findChild<QPlainTextEdit*>();
}

// The rectangle in the coordinates of the top-level window, so that widgets with different parents
// can be compared.
QRect inWindow(QWidget* view) {
    return QRect(view->mapTo(view->window(), QPoint(0, 0)), view->size());
}

TEST(LicenseWindow, FirstStartShowsTheIntroductionAndContinuesOnlyOnceTheBoxIsTicked) {
    ASSERT_FALSE(AppInfo::licenseText().empty()) << "the tests' bundle holds the agreement";
    // Stays -1 if the action stops before its count, so a run that never got that far is not taken
    // for zero presses.
    int pressedEarly = -1;
    WindowDriver driver([&](EscWindow* window) {
        EXPECT_EQ(window->windowTitle(), QStringLiteral("MERIVANTIS Scan for Mac TEST 1.0.0"));
        EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(window->isModal());
        // A failed ASSERT inside the action leaves the action alone. The window then stays open
        // until the driver's timer declines it, and the check on run() fails as well.
        ASSERT_NE(introductionOf(window), nullptr);
        EXPECT_EQ(introductionOf(window)->text(),
                  StatusItem::available() ? trayIntroduction : menuIntroduction);
        EXPECT_EQ(textOf(window)->toPlainText(), QString::fromStdString(AppInfo::licenseText()));
        auto* box = window->findChild<QCheckBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Приемам споразумението"));
        EXPECT_FALSE(box->isChecked());
        QPushButton* proceed = buttonOf(window, QStringLiteral("Продължи"));
        EXPECT_FALSE(proceed->isEnabled());

        // Return does nothing before the box is ticked, also after ticking and clearing it.
        QSignalSpy pressed(proceed, &QPushButton::clicked);
        QTest::keyClick(window, Qt::Key_Return);
        box->click();
        EXPECT_TRUE(proceed->isEnabled());
        box->click();
        EXPECT_FALSE(proceed->isEnabled());
        // Key_Enter is the keypad's key and Key_Return the main one; both have to be held back.
        QTest::keyClick(window, Qt::Key_Enter);
        EXPECT_EQ(pressed.count(), 0);
        // Copied out because the spy lives no longer than this action.
        pressedEarly = pressed.count();

        box->click();
        // With the box ticked, Return presses "Продължи", which is what makes run() return true.
        QTest::keyClick(window, Qt::Key_Return);
    });
    EXPECT_TRUE(LicenseWindow::run(true));
    EXPECT_EQ(pressedEarly, 0);
    EXPECT_EQ(driver.shown(), 1);
}

// Calls the text function directly with both answers about the tray, so both are covered whatever
// desktop the tests run on. After a changed agreement the second argument makes no difference.
TEST(LicenseWindow, TheIntroductionNamesThePanelOnlyWhereTheDesktopShowsTrayIcons) {
    EXPECT_EQ(LicenseWindow::introduction(true, true), trayIntroduction);
    EXPECT_EQ(LicenseWindow::introduction(true, false), menuIntroduction);
    EXPECT_EQ(LicenseWindow::introduction(false, true), changedIntroduction);
    EXPECT_EQ(LicenseWindow::introduction(false, false), changedIntroduction);
}

TEST(LicenseWindow, AChangedAgreementSaysSoAndEscapeDeclines) {
    WindowDriver driver([&](EscWindow* window) {
        EXPECT_EQ(window->windowTitle(), QStringLiteral("MERIVANTIS Scan for Mac TEST - ново споразумение"));
        EXPECT_EQ(introductionOf(window)->text(), changedIntroduction);
        // Ticked or not, Escape is the "Отказ" button.
        window->findChild<QCheckBox*>()->click();
        // The box has just been ticked, so accepting would be possible; run() must still return
        // false.
        QTest::keyClick(window, Qt::Key_Escape);
    });
    EXPECT_FALSE(LicenseWindow::run(false));
}

TEST(LicenseWindow, CancelDeclinesAndTheWindowSystemCannotCloseIt) {
    WindowDriver driver([&](EscWindow* window) {
        // The window system's close (its control, Alt+F4) is refused: only the buttons answer.
        QCloseEvent close;
        // Marks the event as coming from the window system; one built by hand counts as sent by
        // the program itself.
        QSpontaneKeyEvent::setSpontaneous(&close);
        // Goes to the native window's handle, where the platform delivers a close. sendEvent
        // returns once it is handled, so the next line already sees the outcome.
        QCoreApplication::sendEvent(window->windowHandle(), &close);
        EXPECT_TRUE(window->isVisible());
        window->findChild<QCheckBox*>()->click();
        buttonOf(window, QStringLiteral("Отказ"))->click();
    });
    EXPECT_FALSE(LicenseWindow::run(true));
}

// The measurements are taken inside the action because the parts get their final places once the
// window is shown.
TEST(LicenseWindow, PartsStandInOneColumnWithTheButtonsInTheirPlaces) {
    WindowDriver driver([&](EscWindow* window) {
        QLabel* introduction = introductionOf(window);
        QWidget* text = textOf(window);
        QWidget* box = window->findChild<QCheckBox*>();
        QPushButton* save = buttonOf(window, QStringLiteral("Запази текста"));
        QPushButton* decline = buttonOf(window, QStringLiteral("Отказ"));
        QPushButton* proceed = buttonOf(window, QStringLiteral("Продължи"));

        EXPECT_EQ(introduction->width(), 640);
        EXPECT_TRUE(introduction->wordWrap());
        EXPECT_EQ(text->size(), QSize(640, 380));
        EXPECT_EQ(text->font().pixelSize(), 12);
        // Top to bottom, 10 apart, at the leading edge inside the margins.
        QRect a = inWindow(introduction), b = inWindow(text), c = inWindow(box), d = inWindow(save);
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A part at 18
        // with height 20 has its bottom at 37; the next one at 48 gives 48 - 37 - 1 = 10.
        EXPECT_EQ(b.top() - a.bottom() - 1, 10);
        EXPECT_EQ(c.top() - b.bottom() - 1, 10);
        EXPECT_EQ(d.top() - c.bottom() - 1, 10);
        for (QRect r : {a, b, c, d})
            EXPECT_EQ(r.left(), 18);
        // "Запази текста" at the left; "Отказ" and "Продължи" 8 apart at the right edge of the text.
        QRect no = inWindow(decline), yes = inWindow(proceed);
        EXPECT_EQ(no.top(), d.top());
        EXPECT_EQ(yes.left() - no.right() - 1, 8);
        // Both are the last column inside their rectangles, so they compare directly without the
        // extra 1.
        EXPECT_EQ(yes.right(), b.right());
        // The width of the text plus a margin of 18 on either side.
        EXPECT_EQ(window->width(), 640 + 36);
        buttonOf(window, QStringLiteral("Отказ"))->click();
    });
    EXPECT_FALSE(LicenseWindow::run(true));
}

// Two modal loops are nested here: the agreement window's and, inside the click on "Запази
// текста", the save panel's. Each has its own driver, and both must be in place before run() is
// called.
TEST(LicenseWindow, SaveTextSavesTheAgreementThroughTheSavePanelAndTheWindowStays) {
    QTemporaryDir folder;
    const QString target = folder.filePath(QStringLiteral("споразумение.txt"));
    QString suggested;
    bool stayed = false;
    ModalDriver panels([&](QDialog* dialog) {
        auto* panel = qobject_cast<QFileDialog*>(dialog);
        ASSERT_NE(panel, nullptr);
        // "fileNameEdit" is the name of the field in Qt's own file dialog. It is read before
        // selectFile() puts the test's path in it; if it is not found, the suggestion stays empty
        // and the comparison below fails.
        if (auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            suggested = name->text();
        panel->selectFile(target);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(panel, "accept");
    });
    WindowDriver driver([&](EscWindow* window) {
        buttonOf(window, QStringLiteral("Запази текста"))->click();
        // The click returns after the panel has been answered, so this shows whether saving also
        // closed the agreement.
        stayed = window->isVisible();
        // The keys work again once the panel has gone.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        // If Escape did not decline, the button does, so that run() returns either way.
        if (window->isVisible()) buttonOf(window, QStringLiteral("Отказ"))->click();
    });
    EXPECT_FALSE(LicenseWindow::run(true));
    EXPECT_EQ(panels.answered(), 1);
    EXPECT_EQ(suggested, QStringLiteral("MERIVANTIS Scan for Mac TEST - споразумение.txt"));
    EXPECT_EQ(testFile::text(target.toStdString()), AppInfo::licenseText());
    EXPECT_TRUE(stayed);
}

// Needs no driver: show() returns at once instead of running a modal loop, and the window is then
// found by its title.
TEST(LicenseWindow, TheViewerShowsTheAgreementUntilClosed) {
    const QString title = QStringLiteral("Лицензионно споразумение");
    LicenseWindow::show();
    // A QPointer turns null when its window is deleted, which the check after closing relies on.
    QPointer<EscWindow> window = Windows::existing(title);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isModal());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(textOf(window)->size(), QSize(640, 420));
    EXPECT_EQ(textOf(window)->toPlainText(), QString::fromStdString(AppInfo::licenseText()));
    QRect save = inWindow(buttonOf(window, QStringLiteral("Запази текста")));
    QRect close = inWindow(buttonOf(window, QStringLiteral("Затвори")));
    EXPECT_EQ(save.left(), 18);
    EXPECT_EQ(close.right(), inWindow(textOf(window)).right());
    // The gap above the buttons is 8 here, not the 10 of the window that asks for agreement.
    EXPECT_EQ(save.top() - inWindow(textOf(window)).bottom() - 1, 8);

    buttonOf(window, QStringLiteral("Затвори"))->click();
    // The window can no longer be found as soon as it is closed, even if the object itself is
    // deleted later.
    EXPECT_EQ(Windows::existing(title), nullptr);
    // No event loop runs between the click and the check, so the pending deletion is carried out
    // by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());

    // Escape closes it too.
    LicenseWindow::show();
    // The first window is gone, so the pointer has to be fetched again for the new one.
    window = Windows::existing(title);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(Windows::existing(title), nullptr);
}

} // namespace
} // namespace mscan
