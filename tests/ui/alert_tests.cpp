/*
 * Opens Look's alerts and answers them from inside, then checks the returned button index and what
 * the dialog showed. Look::alert gives its answer only once the dialog is closed, so each test
 * sets up a ModalDriver first, and its callback copies what it needs from the box before it
 * presses a key or button. The icon tests work the same way under a temporary icon theme, which is
 * a setting of the whole process and is put back afterwards.
 */
#include "modal_driver.h"
#include "ui/look.h"
#include "ui/look_alerts.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace mscan {
namespace {

// Plain copies of what the box displayed, so that they can be checked after the alert has
// returned.
struct Shown {
    QString message;
    QString info;
    bool infoVisible = false;
    QStringList titles; // in the order they were added
    QStringList leftToRight;
    QString defaultTitle;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
};

// Must run while the box is open: visibility and button positions mean nothing before it is shown.
Shown read(QMessageBox* box) {
    Shown shown;
    shown.message = box->text();
    shown.format = box->textFormat();
    // This is Qt's internal name for the label. QMessageBox has the label only while there is
    // informative text, so without it info stays empty and infoVisible false.
    if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        shown.info = info->text();
        // Visible here also requires plain text, so a label that would interpret markup counts as
        // a failure.
        shown.infoVisible = info->isVisible() && info->textFormat() == Qt::PlainText;
    }
    QList<QAbstractButton*> buttons = box->buttons();
    for (QAbstractButton* button : buttons)
        shown.titles << button->text();
    // The titles were collected first because this sort reorders the same list, from the order of
    // adding to the order on screen.
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    for (QAbstractButton* button : buttons)
        shown.leftToRight << button->text();
    // Without a default button the title stays empty, and the comparison with the first title then
    // fails.
    if (box->defaultButton()) shown.defaultTitle = box->defaultButton()->text();
    shown.icon = box->icon();
    return shown;
}

enum class Act { Return, Escape, ClickSecond, ClickThird };

// One alert and the way it is answered; answer is the index that Look::alert must return, counted
// from 0 in the order of the button list.
struct AlertCase {
    const char* name;
    std::optional<QStringList> buttons; // nothing: the default list and style
    bool warning;
    Act act;
    int answer;
};

void PrintTo(const AlertCase& c, std::ostream* out) {
    *out << c.name;
}

class LookAlert : public testing::TestWithParam<AlertCase> {};

TEST_P(LookAlert, AnswersWithThePressedButtonsIndex) {
    const AlertCase& c = GetParam();
    Shown shown;
    ModalDriver driver([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        // Read before any input, as the key or click below closes the box.
        shown = read(box);
        QList<QAbstractButton*> buttons = box->buttons();
        switch (c.act) {
        case Act::Return:
            QTest::keyClick(box, Qt::Key_Return);
            break;
        case Act::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Act::ClickSecond:
            // Index 1 is the second button added, wherever the style places it on screen. Only
            // cases with enough buttons use the click actions.
            QTest::mouseClick(buttons.at(1), Qt::LeftButton);
            break;
        case Act::ClickThird:
            QTest::mouseClick(buttons.at(2), Qt::LeftButton);
            break;
        }
    });
    // The tags are deliberate: with Qt's automatic format this text would be taken for rich text,
    // so the plain text check has something to catch.
    const QString message = QStringLiteral("Да се спре ли <b>MERIVANTIS</b>?");
    const QString info =
        QStringLiteral("Изпратете данните от дневника на support@merivantis.example: <i>/tmp/scan.log</i>");
    // Without a list the short form is called, so that the defaults of Look::alert themselves are
    // tested.
    int answer = c.buttons ? Look::alert(message, info, *c.buttons, c.warning) : Look::alert(message, info);
    EXPECT_EQ(answer, c.answer);
    // Exactly one dialog must have been answered; otherwise the values in shown would not belong
    // to this alert.
    ASSERT_EQ(driver.answered(), 1);

    QStringList titles = c.buttons.value_or(QStringList{QStringLiteral("OK")});
    EXPECT_EQ(shown.titles, titles);
    EXPECT_EQ(shown.defaultTitle, titles.first());
    EXPECT_EQ(shown.icon, c.warning ? QMessageBox::Warning : QMessageBox::Information);
    // Shown as written, never as markup.
    EXPECT_EQ(shown.message, message);
    EXPECT_EQ(shown.format, Qt::PlainText);
    EXPECT_EQ(shown.info, info);
    EXPECT_TRUE(shown.infoVisible);
}

const QStringList continueCancel{QStringLiteral("Продължи"), QStringLiteral("Отказ")};
const QStringList three{QStringLiteral("Премести"), QStringLiteral("Не сега"), QStringLiteral("Никога")};

// Return gives the first button, index 0. Escape gives index 1 with two buttons and index 0 with
// one, since a single button is also the way out. The click on the third of three gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookAlert,
    testing::Values(AlertCase{"ReturnChoosesTheFirst", continueCancel, false, Act::Return, 0},
                    AlertCase{"ClickOnTheSecond", continueCancel, true, Act::ClickSecond, 1},
                    AlertCase{"EscapeChoosesTheSecondOfTwo", continueCancel, false, Act::Escape, 1},
                    AlertCase{"DefaultIsOneOkButton", std::nullopt, false, Act::Return, 0},
                    AlertCase{"EscapeOnOneButtonIsThatButton", std::nullopt, false, Act::Escape, 0},
                    AlertCase{"ThirdOfThree", three, false, Act::ClickThird, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Escape is sent first and Return second. If Escape closed the alert as it does with two buttons,
// the answer would be 1; the expected 0 can come only from Return, and so shows that the alert was
// still open.
TEST(LookAlertLayout, EmptyInfoIsHiddenAndEscapeDoesNothingWithThreeButtons) {
    Shown shown;
    ModalDriver driver([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        shown = read(box);
        QTest::keyClick(box, Qt::Key_Escape); // no answer: the alert stays
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(Look::alert(QStringLiteral("Съобщение"), QString(), three), 0);
    EXPECT_FALSE(shown.infoVisible);
}

// The lower layers' alerts reach the user as Look's alerts, texts and buttons unchanged.
TEST(LookAlerts, ShowTheLowerLayersAlertsWithLook) {
    Shown shown;
    ModalDriver driver([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        shown = read(box);
        QTest::mouseClick(box->buttons().at(1), Qt::LeftButton);
    });
    LookAlerts alerts;
    // The texts go in as UTF-8 strings and must come out as the same Cyrillic QStrings. The answer
    // 1 is the index of the second button, which the driver clicks.
    EXPECT_EQ(alerts.alert("Сертификатът не е доверен.", "Системата ще поиска паролата.",
                           {"Продължи", "Отказ"}, true),
              1);
    EXPECT_EQ(shown.message, QStringLiteral("Сертификатът не е доверен."));
    EXPECT_EQ(shown.info, QStringLiteral("Системата ще поиска паролата."));
    EXPECT_EQ(shown.titles, continueCancel);
    EXPECT_EQ(shown.icon, QMessageBox::Warning);
    alerts.activate(); // without a window of its own it does nothing
}

// An icon theme of the test's own, in which each named icon is a square of one colour, made the
// desktop's theme while it lives.
class IconTheme {
public:
    explicit IconTheme(const std::map<QString, QColor>& icons) {
        const QString theme = folder_.path() + QStringLiteral("/mscan-test");
        QDir().mkpath(theme + QStringLiteral("/32x32/status"));
        QFile index(theme + QStringLiteral("/index.theme"));
        index.open(QIODevice::WriteOnly);
        // Qt recognises a theme by this index file and looks for pictures only in the directories
        // it lists, so the entry must match the folder made above.
        index.write("[Icon Theme]\nName=mscan-test\nDirectories=32x32/status\n\n"
                    "[32x32/status]\nSize=32\nType=Fixed\n");
        index.close();
        for (const auto& [name, colour] : icons) {
            QImage square(32, 32, QImage::Format_ARGB32);
            square.fill(colour);
            square.save(theme + QStringLiteral("/32x32/status/") + name + QStringLiteral(".png"));
        }
        // The search path is set before the name, so the theme can be found when it is chosen. The
        // fallback is this theme too: otherwise an icon missing here could come from the desktop's
        // own fallback theme, and the test with no icons would see it.
        QIcon::setThemeSearchPaths({folder_.path()});
        QIcon::setFallbackThemeName(QStringLiteral("mscan-test"));
        QIcon::setThemeName(QStringLiteral("mscan-test"));
    }
    // The settings are put back while the folder still exists, because members are destroyed only
    // after this body has run.
    ~IconTheme() {
        QIcon::setThemeSearchPaths(paths_);
        QIcon::setFallbackThemeName(fallback_);
        QIcon::setThemeName(name_);
    }

private:
    // These initialisers run before the constructor's body, so they hold the settings from before
    // the change.
    const QStringList paths_ = QIcon::themeSearchPaths();
    const QString fallback_ = QIcon::fallbackThemeName();
    const QString name_ = QIcon::themeName();
    QTemporaryDir folder_;
};

// What the alert's icon shows, and what the style alone would draw for its kind.
struct IconPixels {
    QImage shown;
    QImage style;
};

// Opens one alert of the given kind and takes both pictures while it is up, because the style
// needs the live box for its size, pixel ratio and look.
IconPixels iconOf(bool warning) {
    IconPixels pixels;
    ModalDriver driver([&](QDialog* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        // Qt's internal name for the label that holds the icon.
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
        ASSERT_NE(label, nullptr);
        pixels.shown = label->pixmap().toImage();
        // Asking for the message box icon size and the box's pixel ratio gives a picture that can
        // be compared with the label's pixel by pixel.
        const int side = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
        pixels.style =
            box->style()
                ->standardIcon(warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation,
                               nullptr, box)
                .pixmap(QSize(side, side), box->devicePixelRatio())
                .toImage();
        QTest::keyClick(box, Qt::Key_Return);
    });
    Look::alert(QStringLiteral("Съобщение"), QString(), {QStringLiteral("OK")}, warning);
    return pixels;
}

// The desktop's icon theme draws the information and warning icons where it has them (Qt's style
// asks the theme for "dialog-warning" and "dialog-information"); a theme without them leaves the
// style's own drawing.
TEST(LookAlertIcon, TheDesktopsThemeWhereItHasTheIconElseTheStyles) {
    {
        // The inner block ends this theme before the next one is built; otherwise bare would save
        // these settings as the ones to restore.
        IconTheme theme({{QStringLiteral("dialog-warning"), QColor(200, 0, 0)},
                         {QStringLiteral("dialog-information"), QColor(0, 0, 200)}});
        for (bool warning : {true, false}) {
            const IconPixels pixels = iconOf(warning);
            ASSERT_FALSE(pixels.shown.isNull());
            // The squares are of one colour, so the middle pixel is enough and keeps clear of the
            // edges, where scaling could blend.
            const QColor middle =
                pixels.shown.pixelColor(pixels.shown.width() / 2, pixels.shown.height() / 2);
            EXPECT_EQ(middle, warning ? QColor(200, 0, 0) : QColor(0, 0, 200)) << warning;
        }
    }
    // A valid theme without a single picture, so the icon has to be the style's own.
    IconTheme bare({});
    for (bool warning : {true, false}) {
        const IconPixels pixels = iconOf(warning);
        // Without this check two null images would count as equal below.
        EXPECT_FALSE(pixels.style.isNull());
        // QImage treats images of different formats as unequal, so both are brought to one format
        // first.
        EXPECT_EQ(pixels.shown.convertToFormat(QImage::Format_ARGB32),
                  pixels.style.convertToFormat(QImage::Format_ARGB32))
            << warning;
    }
}

} // namespace
} // namespace mscan
