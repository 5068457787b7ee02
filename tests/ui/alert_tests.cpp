#include "modal_driver.h"
#include "ui/look.h"
#include "ui/look_alerts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

namespace mscan {
namespace {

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

Shown read(QMessageBox* box) {
    Shown shown;
    shown.message = box->text();
    shown.format = box->textFormat();
    if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        shown.info = info->text();
        shown.infoVisible = info->isVisible() && info->textFormat() == Qt::PlainText;
    }
    QList<QAbstractButton*> buttons = box->buttons();
    for (QAbstractButton* button : buttons)
        shown.titles << button->text();
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    for (QAbstractButton* button : buttons)
        shown.leftToRight << button->text();
    if (box->defaultButton()) shown.defaultTitle = box->defaultButton()->text();
    shown.icon = box->icon();
    return shown;
}

enum class Act { Return, Escape, ClickSecond, ClickThird };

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
            QTest::mouseClick(buttons.at(1), Qt::LeftButton);
            break;
        case Act::ClickThird:
            QTest::mouseClick(buttons.at(2), Qt::LeftButton);
            break;
        }
    });
    const QString message = QStringLiteral("Да се спре ли <b>MERIVANTIS</b>?");
    const QString info =
        QStringLiteral("Изпратете данните от дневника на support@merivantis.example: <i>/tmp/scan.log</i>");
    int answer = c.buttons ? Look::alert(message, info, *c.buttons, c.warning) : Look::alert(message, info);
    EXPECT_EQ(answer, c.answer);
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

INSTANTIATE_TEST_SUITE_P(
    Cases, LookAlert,
    testing::Values(AlertCase{"ReturnChoosesTheFirst", continueCancel, false, Act::Return, 0},
                    AlertCase{"ClickOnTheSecond", continueCancel, true, Act::ClickSecond, 1},
                    AlertCase{"EscapeChoosesTheSecondOfTwo", continueCancel, false, Act::Escape, 1},
                    AlertCase{"DefaultIsOneOkButton", std::nullopt, false, Act::Return, 0},
                    AlertCase{"EscapeOnOneButtonIsThatButton", std::nullopt, false, Act::Escape, 0},
                    AlertCase{"ThirdOfThree", three, false, Act::ClickThird, 2}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(
        alerts.alert("Сертификатът не е доверен.", "Мак ще поиска паролата.", {"Продължи", "Отказ"}, true),
        1);
    EXPECT_EQ(shown.message, QStringLiteral("Сертификатът не е доверен."));
    EXPECT_EQ(shown.info, QStringLiteral("Мак ще поиска паролата."));
    EXPECT_EQ(shown.titles, continueCancel);
    EXPECT_EQ(shown.icon, QMessageBox::Warning);
    alerts.activate(); // without a window of its own it does nothing
}

} // namespace
} // namespace mscan
