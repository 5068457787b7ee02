// What the user reads says what is true on a Linux desktop: no word of another desktop in the
// windows as they are shown, in the agreement and news that ship, or in any Bulgarian text the
// program's code makes (its alerts, notifications, tray texts, report and log lines).
#include "base/preferences.h"
#include "core/build_info.h"
#include "core/log.h"
#include "tests/base/scratch.h"
#include "tests/fakes/desktop_words.h"
#include "ui/esc_window.h"
#include "ui/license_window.h"
#include "ui/main_window.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace mscan {
namespace {

namespace fs = std::filesystem;

fs::path sourceDir() {
    const char* dir = std::getenv("MSCAN_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path();
}

QString fileText(const fs::path& file) {
    QFile f(QString::fromStdString(file.string()));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file;
    return QString::fromUtf8(f.readAll());
}

// Every text `window` shows: its title, its labels, buttons, text views, lists and tooltips.
QStringList shownTexts(QWidget* window) {
    QStringList texts{window->windowTitle()};
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets << window;
    for (QWidget* w : widgets) {
        if (!w->isVisible()) continue;
        if (!w->toolTip().isEmpty()) texts << w->toolTip();
        if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
        if (auto* view = qobject_cast<QPlainTextEdit*>(w)) texts << view->toPlainText();
        if (auto* list = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < list->count(); ++i)
                texts << list->itemText(i);
    }
    return texts;
}

void expectNoForeignWords(const QString& where, const QStringList& texts) {
    for (const QString& text : texts)
        EXPECT_EQ(desktopWords::report(where, text).toStdString(), "");
}

TEST(DesktopWords, TheSearchFindsTheOtherDesktopsWordsAndKeepsTheNames) {
    struct Case {
        const char* text;
        QStringList found;
    };
    const Case cases[] = {
        {"за да тръгва сама с Мака", {"Мака"}},
        {"доверен на този Мак - питане", {"Мак"}},
        {"Мак ще поиска паролата", {"Мак"}},
        {"от Finder и я отворете", {"Finder"}},
        {"с Cmd+V.", {"Cmd"}},
        {"macOS: Debian GNU/Linux 12", {"macOS"}},
        {"стои горе вдясно в лентата с менюта", {"лентата с меню"}},
        {"for a Mac", {"Mac"}},
        {"MERIVANTIS Scan for Mac TEST, MerivantisScanMac.zip, Contents/MacOS/merivantis-scan", {}},
        {"максимум 10 страници, макет, компютъра, иконка в панела", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktopWords::foreign(QString::fromUtf8(c.text)).join(u'|'), c.found.join(u'|')) << c.text;
}

// Runs `act` on each EscWindow once it is shown, from the loop that shows it.
class OnShown final : public QObject {
public:
    explicit OnShown(std::function<void(EscWindow*)> act) : act_(std::move(act)) {
        qApp->installEventFilter(this);
    }
    ~OnShown() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (auto* window = qobject_cast<EscWindow*>(target); window && event->type() == QEvent::Show)
            QTimer::singleShot(0, window, [this, window] { act_(window); });
        return false;
    }

private:
    std::function<void(EscWindow*)> act_;
};

// The agreement as a first start and a changed agreement ask for it, declined once read.
TEST(DesktopWords, NoneInTheAgreementQuestion) {
    for (bool first : {true, false}) {
        OnShown reader([](EscWindow* window) {
            expectNoForeignWords(window->windowTitle(), shownTexts(window));
            for (auto* button : window->findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Отказ")) button->click();
        });
        EXPECT_FALSE(LicenseWindow::run(first));
    }
}

// The windows as the user meets them, walked widget by widget once shown.
TEST(DesktopWords, NoneInTheShownWindows) {
    scratch::TempDir dir;
    Log log(dir.path() / "log");
    Preferences preferences(dir.path() / "prefs.conf");
    MainWindow main(log, preferences);
    main.open();
    expectNoForeignWords(QStringLiteral("main window"), shownTexts(main.window()));

    Windows::about();
    Windows::news();
    Windows::diagnostics([] { return std::string("Данни за диагностика"); });
    EscWindow* diagnostics = Windows::existing(QString::fromUtf8(Windows::diagnosticsTitle));
    ASSERT_NE(diagnostics, nullptr);
    auto* copy = diagnostics->findChild<QPushButton*>();
    for (auto* button : diagnostics->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Копирай")) copy = button;
    QTRY_VERIFY_WITH_TIMEOUT(copy->isEnabled(), 10000);
    copy->click();
    LicenseWindow::show();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) expectNoForeignWords(window->windowTitle(), shownTexts(window));
    for (QWidget* window : QApplication::topLevelWidgets())
        window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(DesktopWords, NoneInTheAgreementAndTheNewsThatShip) {
    for (const char* file : {"resources/license.txt", "resources/news.txt"})
        expectNoForeignWords(QString::fromUtf8(file), fileText(sourceDir() / file).split(u'\n'));
}

// The news window sets in bold the lines that begin with a number: the shipped news opens with
// this version's heading.
TEST(ShippedNews, OpensWithTheVersionAsItsHeading) {
    const QString news = fileText(sourceDir() / "resources/news.txt").trimmed();
    const QString first = news.section(u'\n', 0, 0);
    EXPECT_TRUE(first.contains(QString::fromUtf8(BuildInfo::version))) << first.toStdString();
    const auto headings = Windows::headingRanges(news);
    ASSERT_FALSE(headings.empty());
    EXPECT_EQ(headings.front(), (std::pair<int, int>{0, static_cast<int>(first.size())}));
}

// The string literals of C++ source text, each run of adjacent ones joined as the compiler joins
// them; comments and character literals are passed over.
QStringList literals(const std::string& source) {
    QStringList found;
    std::string current;
    bool joining = false; // only spaces since the last literal ended
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
            continue;
        }
        if (c == 'R' && source.compare(i, 2, "R\"") == 0) {
            const std::size_t open = source.find('(', i);
            const std::string end = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t close = source.find(end, open);
            if (!joining && !current.empty()) found << QString::fromStdString(current), current.clear();
            current += source.substr(open + 1, close - open - 1);
            i = close + end.size();
            joining = true;
            continue;
        }
        // A digit separator (10'000) opens no character literal.
        if (c == '\'' && i > 0 && std::isalnum(static_cast<unsigned char>(source[i - 1]))) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string text;
            std::size_t j = i + 1;
            for (; j < source.size() && source[j] != c; ++j) {
                if (source[j] == '\\' && j + 1 < source.size()) {
                    const char escaped = source[++j];
                    text += escaped == 'n' ? '\n' : escaped;
                } else {
                    text += source[j];
                }
            }
            i = j + 1;
            // A character literal is no text.
            if (c == '\'') continue;
            if (!joining && !current.empty()) found << QString::fromStdString(current), current.clear();
            current += text;
            joining = true;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
        ++i;
    }
    if (!current.empty()) found << QString::fromStdString(current);
    return found;
}

TEST(DesktopWords, TheLiteralReaderJoinsAdjacentTextsAndSkipsComments) {
    const std::string source = "// \"Мак\" in a comment\nalert(\"стои в \"\n  \"лентата\", 'x', 1'000);\n"
                               "/* \"Finder\" */ log(\"a\" + b + \"c\"); R\"(сурово \"Cmd\")\";";
    EXPECT_EQ(literals(source).join(u'|').toStdString(), "стои в лентата|a|c|сурово \"Cmd\"");
}

// Every Bulgarian text the program's code makes: what its alerts, notifications, tray item,
// windows and report say and the log lines the report carries.
TEST(DesktopWords, NoneInTheProgramsBulgarianTexts) {
    static const QRegularExpression cyrillic(QStringLiteral("\\p{Cyrillic}"));
    int texts = 0;
    for (const char* folder :
         {"app", "base", "core", "platform", "scanner", "server", "setup", "tls", "ui", "update"}) {
        ASSERT_TRUE(fs::is_directory(sourceDir() / folder)) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(sourceDir() / folder)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            for (const QString& text : literals(fileText(entry.path()).toStdString())) {
                if (!text.contains(cyrillic)) continue;
                ++texts;
                EXPECT_EQ(
                    desktopWords::report(QString::fromStdString(entry.path().string()), text).toStdString(),
                    "");
            }
        }
    }
    EXPECT_GT(texts, 300) << "the search reached the program's texts";
}

} // namespace
} // namespace mscan
