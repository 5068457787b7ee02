/*
 * Checks the widgets that Look builds by the sizes, positions and properties Qt reports for them.
 * Cases that measure a layout, or that click, first pass their widget to shown(), because geometry
 * is settled only once a window has laid its contents out. That window then owns the widgets,
 * while a case that shows nothing frees its own. Positions are relative to the direct parent, so
 * they are compared between siblings or against the parent's own edges.
 */
#include "tests/ui/monospaced.h"
#include "ui/look.h"

#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>
#include <memory>

namespace mscan {
namespace {

// Has to stay too long for one line of 640 pixels at 13-pixel type; the wrapping checks below mean
// nothing with a shorter text.
const QString longText = QStringLiteral(
    "Ако сканирането не работи, копирайте текста и го изпратете на поддръжката с кратко описание на "
    "проблема и името на скенера. Програмата не изпраща тези данни сама, нито ги пази другаде.");

// Lays `content` out in a shown window, as it would be on screen.
std::unique_ptr<QWidget> shown(QWidget* content) {
    auto window = std::make_unique<QWidget>();
    // Constructed on the window, the layout belongs to it and addWidget() reparents `content`
    // there too, so destroying the returned window deletes the whole tree.
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Holds the window at the layout's size hint. Otherwise a larger window could stretch the
    // content and the exact widths would fail.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    window->show();
    // EXPECT, not ASSERT: the latter returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
}

TEST(LookLabel, OneLineWithoutWidthWrapsAtAndIsExactlyItsWidthWithOne) {
    QLabel* line = Look::label(longText);
    QLabel* wrapped = Look::label(longText, false, 13, std::nullopt, 640);
    // A single word gives the height of one line in whatever font is installed, so no pixel height
    // is written into the test.
    QLabel* word = Look::label(QStringLiteral("Скенер"));
    auto window = shown(Look::column({line, wrapped, word}));
    int lineHeight = word->height();

    EXPECT_FALSE(line->wordWrap());
    EXPECT_EQ(line->height(), lineHeight);
    EXPECT_GT(line->width(), 640);

    EXPECT_TRUE(wrapped->wordWrap());
    EXPECT_EQ(wrapped->width(), 640);
    EXPECT_GE(wrapped->height(), 2 * lineHeight);
}

TEST(LookLabel, FontSizeBoldColourAndPlainText) {
    // QLabel would by default detect the tags and render them bold. text() returns the source
    // string in both cases, so it is the format check that proves they are shown literally.
    QLabel* plain = Look::label(QStringLiteral("<b>Скенер</b>"));
    EXPECT_EQ(plain->font().pixelSize(), 13);
    EXPECT_FALSE(plain->font().bold());
    EXPECT_EQ(plain->textFormat(), Qt::PlainText);
    EXPECT_EQ(plain->text(), QStringLiteral("<b>Скенер</b>"));

    std::unique_ptr<QLabel> title(Look::label(QStringLiteral("Данни"), true, 16, Look::teal()));
    EXPECT_EQ(title->font().pixelSize(), 16);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(0x39, 0x76, 0x7F));
    EXPECT_EQ(Look::red(), QColor(0xC6, 0x28, 0x28));
    EXPECT_EQ(Look::red().alpha(), 255);
    delete plain;
}

TEST(LookButton, RunsItsActionThroughATargetThatOutlivesIt) {
    int clicks = 0;
    // The list is shared by the whole process and may already hold targets of other tests, so only
    // the difference is checked.
    std::size_t before = Look::targets().size();
    // QPointer turns null when the button is destroyed, which is how the end of its life is seen
    // below.
    QPointer<QPushButton> button = Look::button(QStringLiteral("Обнови списъка"), [&] { ++clicks; });
    auto window = shown(button);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks, 2);
    ASSERT_EQ(Look::targets().size(), before + 1);

    window.reset();
    EXPECT_TRUE(button.isNull());
    // The window is gone; its button's target stays for the life of the process.
    ASSERT_EQ(Look::targets().size(), before + 1);
    // The last target is the one this button added, and `clicks` is still in scope, so the
    // captured reference holds and the count goes from 2 to 3.
    Look::targets().back()->run();
    EXPECT_EQ(clicks, 3);
}

TEST(LookStacks, RowAndColumnKeepOrderAndSpacing) {
    auto* a = Look::label(QStringLiteral("Диагностика"));
    auto* b = Look::label(QStringLiteral("За програмата"));
    auto* c = Look::label(QStringLiteral("Скенер"), true);
    auto* wide = Look::label(longText, false, 13, std::nullopt, 520);
    auto* stretch = Look::flexible();
    auto* quit = Look::button(QStringLiteral("Изход"), [] {});
    QWidget* buttons = Look::row({a, b}, 12);
    QWidget* bottom = Look::row({stretch, quit});
    auto window = shown(Look::column({buttons, c, wide, bottom}, 10));

    EXPECT_EQ(b->x() - (a->x() + a->width()), 12);
    EXPECT_EQ(c->y() - (buttons->y() + buttons->height()), 10);
    EXPECT_EQ(wide->y() - (c->y() + c->height()), 10);
    // Leading edge; a row with a flexible view spans the column, its last button at the far edge.
    EXPECT_EQ(buttons->x(), 0);
    EXPECT_EQ(c->x(), 0);
    // The 520-pixel label sets the column's width; a short label keeps its own instead of being
    // stretched to it.
    EXPECT_LT(c->width(), wide->width());
    EXPECT_EQ(bottom->width(), wide->width());
    EXPECT_EQ(quit->x() + quit->width(), bottom->width());
}

TEST(LookPadded, HoldsItsViewInsideTheMargins) {
    auto* view = Look::label(QStringLiteral("Последно сканиране"), false, 13, std::nullopt, 300);
    QWidget* container = Look::padded(view);
    auto window = shown(container);
    EXPECT_EQ(view->geometry(), QRect(18, 16, 300, view->height()));
    // Margins of 18 left and right and 16 above and below: 300 + 36 wide, and 32 more than the
    // label's height, which depends on the font.
    EXPECT_EQ(container->size(), QSize(300 + 36, view->height() + 32));
}

TEST(LookTextBox, FixedSizeReadOnlySelectableWithItsFontAndInset) {
    struct Case {
        bool mono;
        int size;
    };
    for (Case c : {Case{true, 11}, Case{false, 12}}) {
        auto box = Look::textBox(longText + "\n" + longText, 700, 420, c.mono);
        std::unique_ptr<QWidget> owner(box.scroll);
        // Equal minimum and maximum are what fix the size, and they can be read without showing
        // the box.
        EXPECT_EQ(box.scroll->minimumSize(), QSize(700, 420));
        EXPECT_EQ(box.scroll->maximumSize(), QSize(700, 420));
        EXPECT_TRUE(box.text->isReadOnly());
        EXPECT_TRUE(box.text->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_EQ(box.text->toPlainText(), longText + "\n" + longText);
        EXPECT_EQ(box.text->font().pixelSize(), c.size);
        EXPECT_EQ(monospaced(box.text->font()), c.mono) << QFontInfo(box.text->font()).family().toStdString();
        EXPECT_EQ(box.text->document()->documentMargin(), 6);
        // Lines wrap at the box's width, so no text lies out of reach although the horizontal
        // scroll bar is off.
        EXPECT_EQ(box.text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        EXPECT_EQ(box.text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // The caller replaces the text later.
        box.text->setPlainText(QStringLiteral("Събират се данните..."));
        EXPECT_EQ(box.text->toPlainText(), QStringLiteral("Събират се данните..."));
    }
}

} // namespace
} // namespace mscan
