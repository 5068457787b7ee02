// The advanced settings panel over SANE's test backend: the window the web page opens, the
// scanner's options in it, and the pages its button scans into the queue that "/next" hands out.
#include "tests/core/environment.h"
#include "tests/ui/panel_fixture.h"
#include "ui/preview_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <clocale>
#include <cmath>

namespace mscan::testing {
namespace {

constexpr double mmPerInch = 25.4;

TEST_F(PanelTest, EachPressScansOnePageAndClosingEndsTheScan) {
    start();
    openPanel();
    EXPECT_TRUE(backend_->busy());
    for (int page = 1; page <= 2; ++page) {
        pressScan();
        auto bytes = nextPage();
        ASSERT_TRUE(bytes) << "page " << page;
        auto picture = pngPicture(*bytes);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(picture->grey);
        // The whole bed, 300 x 300 mm, as a direct scan takes it, at the backend's own 50 dpi.
        EXPECT_NEAR(picture->width, 300 / mmPerInch * 50, 1);
        EXPECT_NEAR(picture->height, 300 / mmPerInch * 50, 1);
        ASSERT_TRUE(runUntil([&] { return idle(); }));
    }
    panel_->window()->close();
    EXPECT_EQ(panel_->window(), nullptr);
    EXPECT_EQ(get("/next").body, "0");
    EXPECT_EQ(logCount("Доп.настройка: отваря се панелът за Noname frontend-tester."), 1u);
    EXPECT_EQ(logCount("Доп.настройка: прозорецът е затворен."), 1u);
    // The end's line follows the "0" on the encode queue.
    EXPECT_TRUE(waitForLog("Край на сканирането: прозорецът за доп.настройка е затворен, страници 2."));
    EXPECT_EQ(logCount("Край на сканирането"), 1u);
    EXPECT_FALSE(backend_->busy());
}

// The language of SANE's texts, as the user's environment gives it: gettext reads LANGUAGE only
// over a locale other than "C", so the test sets C.UTF-8 (which every system has) beneath it.
class UserLanguage {
public:
    explicit UserLanguage(const std::string& language) {
        env_->set("LANGUAGE", language);
        env_->set("LC_ALL", "C.UTF-8");
        std::setlocale(LC_ALL, "");
    }
    ~UserLanguage() {
        env_.reset();
        std::setlocale(LC_ALL, "");
    }

private:
    std::optional<ScopedEnvironment> env_{std::in_place};
};

QLabel* labelWithText(QWidget* window, const QString& text) {
    for (auto* label : window->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

// A page that asks for 150 dpi in colour finds the panel at them over the whole bed, in SANE's own
// Bulgarian, and the count of its pages under the scanner's area rises as the page takes them.
TEST_F(PanelTest, OpensAtWhatThePageAskedInTheUsersLanguageAndCountsItsPages) {
    UserLanguage bulgarian("bg");
    start();
    // As the application hands the back-end's progress to the panel.
    backend_->onProgress([this](const PageQueue::Progress& progress) { panel_->pagesSent(progress.handed); });
    openPanel("&resolution=150&pixeltype=2");
    auto* window = panel_->window();
    EXPECT_NE(labelWithText(window, QStringLiteral("Режим на сканиране")), nullptr) << "the mode's title";
    EXPECT_NE(labelWithText(window, QStringLiteral("Резолюция на сканиране")), nullptr);
    auto* mode = control<QComboBox>("mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->currentText(), QStringLiteral("Цвят"));
    EXPECT_EQ(mode->currentData().toString(), QStringLiteral("Color")) << "the scanner's own word";
    EXPECT_EQ(control<QDoubleSpinBox>("resolution")->value(), 150);
    EXPECT_EQ(control<QDoubleSpinBox>("tl-x")->value(), 0);
    EXPECT_EQ(control<QDoubleSpinBox>("br-x")->value(), 300);
    EXPECT_EQ(control<QDoubleSpinBox>("br-y")->value(), 300);
    auto* notice = control<QLabel>("notice");
    auto* sent = control<QLabel>("sent");
    ASSERT_TRUE(notice && sent);
    EXPECT_FALSE(notice->isVisible()) << notice->text().toStdString();
    EXPECT_FALSE(sent->isVisible());

    for (int page = 1; page <= 2; ++page) {
        pressScan();
        EXPECT_TRUE(sent->isVisible());
        auto bytes = nextPage();
        ASSERT_TRUE(bytes);
        auto picture = pngPicture(*bytes);
        ASSERT_TRUE(picture);
        EXPECT_FALSE(picture->grey);
        EXPECT_NEAR(picture->width, 300 / mmPerInch * 150, 1);
        const QString count = QStringLiteral("Изпратени страници: ") + QString::number(page);
        EXPECT_TRUE(runUntil([&] { return sent->text() == count; })) << sent->text().toStdString();
        ASSERT_TRUE(runUntil([&] { return idle(); }));
    }
}

// What the scanner cannot take is said: black and white without such a mode is grey at one bit,
// as a direct scan takes it, and 5000 dpi is the scanner's highest, 1200.
TEST_F(PanelTest, WhatTheScannerCannotTakeIsSaid) {
    start();
    openPanel("&resolution=5000&pixeltype=0");
    EXPECT_EQ(control<QComboBox>("mode")->currentData().toString(), QStringLiteral("Gray"));
    EXPECT_EQ(control<QComboBox>("depth")->currentData().toDouble(), 1);
    EXPECT_EQ(control<QDoubleSpinBox>("resolution")->value(), 1200);
    auto* notice = control<QLabel>("notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), QStringLiteral("Скенерът не прие от заявката на страницата: 5000 dpi."));
}

// A hand scanner does not know how high its page is: the page is handed out when its scan ends,
// not only when the next one begins.
TEST_F(PanelTest, PageOfUnknownHeightIsHandedOutWhenItsScanEnds) {
    start("hand-scanner true\n");
    openPanel();
    pressScan();
    auto bytes = nextPage();
    ASSERT_TRUE(bytes);
    auto picture = pngPicture(*bytes);
    ASSERT_TRUE(picture);
    EXPECT_GT(picture->height, 0);
    EXPECT_TRUE(backend_->busy());
}

// The user's mode, resolution and area drawn on the preview reach the page; the preview itself
// is no page.
TEST_F(PanelTest, ModeResolutionAndDrawnAreaReachThePage) {
    start();
    openPanel();
    auto* mode = control<QComboBox>("mode");
    ASSERT_NE(mode, nullptr);
    mode->setCurrentIndex(mode->findText(QStringLiteral("Color")));
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    auto* resolution = control<QDoubleSpinBox>("resolution");
    ASSERT_NE(resolution, nullptr);
    EXPECT_EQ(resolution->suffix(), QStringLiteral(" dpi"));
    resolution->setValue(100);
    ASSERT_TRUE(runUntil([&] { return idle(); }));

    QTest::mouseClick(button(QStringLiteral("Преглед")), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    auto* preview = control<PreviewView>("preview");
    ASSERT_NE(preview, nullptr);
    QRectF bed = preview->bedRect();
    auto at = [&](double x, double y) {
        return QPointF(bed.left() + x * bed.width(), bed.top() + y * bed.height()).toPoint();
    };
    QTest::mousePress(preview, Qt::LeftButton, {}, at(0.1, 0.2));
    QTest::mouseMove(preview, at(0.3, 0.5));
    QTest::mouseRelease(preview, Qt::LeftButton, {}, at(0.5, 0.6));
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_EQ(logCount("Страница 1: започва"), 0u) << "the preview became a page";

    // The area as the scanner rounded it, shown back in the panel in millimetres.
    auto* left = control<QDoubleSpinBox>("tl-x");
    auto* top = control<QDoubleSpinBox>("tl-y");
    auto* right = control<QDoubleSpinBox>("br-x");
    auto* bottom = control<QDoubleSpinBox>("br-y");
    ASSERT_TRUE(left && top && right && bottom);
    EXPECT_EQ(left->suffix(), QStringLiteral(" mm"));
    EXPECT_NEAR(left->value(), 30, 2);
    EXPECT_NEAR(top->value(), 60, 2);
    EXPECT_NEAR(right->value(), 150, 2);
    EXPECT_NEAR(bottom->value(), 180, 2);
    EXPECT_EQ(std::round(left->value()), left->value()) << "the scanner's 1 mm steps";

    pressScan();
    auto bytes = nextPage();
    ASSERT_TRUE(bytes);
    auto picture = pngPicture(*bytes);
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->grey);
    EXPECT_NEAR(picture->width, (right->value() - left->value()) / mmPerInch * 100, 1);
    EXPECT_NEAR(picture->height, (bottom->value() - top->value()) / mmPerInch * 100, 1);
}

// Closing while a page arrives queues what came of it before the scan ends.
TEST_F(PanelTest, ClosingDuringAPageQueuesThePartialPage) {
    SaneSettings sane;
    sane.bandBytes = 4096;
    start("read-limit true\nread-limit-size 4096\nread-delay true\nread-delay-duration 100000\n", sane);
    openPanel();
    pressScan();
    ASSERT_TRUE(waitForLog("Страница 1: започва"));
    panel_->close();
    EXPECT_EQ(panel_->window(), nullptr);
    auto bytes = nextPage();
    ASSERT_TRUE(bytes) << "the partial page was lost";
    EXPECT_TRUE(pngPicture(*bytes));
    EXPECT_EQ(get("/next").body, "0");
    // The end's line follows the "0" on the encode queue.
    EXPECT_TRUE(waitForLog("Край на сканирането: прозорецът за доп.настройка е затворен, страници 1."));
    EXPECT_EQ(logCount("Край на сканирането"), 1u);
}

// A direct scan of the same scanner, asked for while a page scans in the panel, closes the panel
// and scans once the panel's scan has ended: none of that scan's rows join its page.
TEST_F(PanelTest, DirectScanAfterThePanelGetsWholePagesOfItsOwn) {
    SaneSettings sane;
    sane.bandBytes = 8192;
    start("read-limit true\nread-limit-size 8192\nread-delay true\nread-delay-duration 50000\n", sane);
    openPanel();
    control<QDoubleSpinBox>("resolution")->setValue(100); // a page of a few hundred milliseconds
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    pressScan();
    ASSERT_TRUE(waitForLog("Страница 1: започва"));
    auto direct = send("/scan?source=0&format=png&pixeltype=2&resolution=25");
    ASSERT_TRUE(runUntil([&] { return direct->sends() > 0; }));
    EXPECT_EQ(parseResponse(direct->sent()).body, "ok");
    EXPECT_EQ(panel_->window(), nullptr);
    // The direct scan takes the feeder, which has no paper sensor: its A4 pages at 25 dpi.
    int pages = 0;
    while (auto bytes = nextPage()) {
        auto picture = pngPicture(*bytes);
        ASSERT_TRUE(picture);
        EXPECT_FALSE(picture->grey) << "page " << pages + 1 << " is of the panel's grey scan";
        EXPECT_NEAR(picture->width, 206, 1);
        EXPECT_NEAR(picture->height, 292, 1);
        ASSERT_LT(++pages, 20);
    }
    // The backend counts the panel's scan against its ten sheets.
    EXPECT_GE(pages, 9) << "the direct scan found the scanner busy";
    EXPECT_TRUE(waitForLog("Край на сканирането: успех, страници " + std::to_string(pages) + "."));
}

// A failed scan and a refused setting are logged; the panel stays, and the next press scans.
TEST_F(PanelTest, ErrorsAreLoggedAndTheScanGoesOn) {
    start("read-status-code \"SANE_STATUS_JAMMED\"\n");
    openPanel();
    pressScan();
    ASSERT_TRUE(waitForLog("Доп.настройка: грешка от скенера: "));
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_NE(panel_->window(), nullptr);
    EXPECT_TRUE(backend_->busy());
    auto* limit = control<QSpinBox>("read-limit-size");
    ASSERT_NE(limit, nullptr);
    EXPECT_FALSE(limit->isEnabled()) << "inactive while read-limit is off";
    auto* status = control<QComboBox>("read-return-value");
    ASSERT_NE(status, nullptr);
    status->setCurrentIndex(status->findText(QStringLiteral("Default")));
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    // A change that makes another option active shows at once.
    control<QCheckBox>("read-limit")->setChecked(true);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_TRUE(limit->isEnabled());

    pressScan();
    auto bytes = nextPage();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(pngPicture(*bytes));
    EXPECT_EQ(logCount("Доп.настройка: грешка: "), 0u);
}

TEST_F(PanelTest, QuittingWithThePanelOpenEndsTheScanOnce) {
    start();
    openPanel();
    backend_->stop(); // what the application's end does, on the main thread
    EXPECT_EQ(panel_->window(), nullptr);
    EXPECT_EQ(get("/next").body, "0");
    runUntil([] { return false; }, 300ms); // any late end would be logged by now
    EXPECT_EQ(logCount("Доп.настройка: прозорецът е затворен."), 1u);
    EXPECT_EQ(logCount("Край на сканирането"), 1u);
    EXPECT_FALSE(backend_->busy());
}

// Every kind of option the test backend offers has its control, grouped as the backend groups
// them; inactive ones are disabled and the advanced ones wait behind the disclosure. With
// MSCAN_SCREENSHOT_DIR set, the window is saved there as scan-panel.png (and, opened,
// scan-panel-advanced.png) for a person to look at.
TEST_F(PanelTest, ShowsEveryOptionKindGroupedWithItsUnit) {
    start("enable-test-options true\nmode Color\ntest-picture \"Color pattern\"\n");
    openPanel();
    auto* window = panel_->window();
    QTest::mouseClick(button(QStringLiteral("Преглед")), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Noname frontend-tester - доп.настройка"));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* area = control<QWidget>("scannerArea");
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->size(), QSize(860, 560));
    bool hasText = false;
    for (auto* label : window->findChildren<QLabel*>())
        hasText |= label->text().startsWith(QStringLiteral("Изберете настройките и натиснете \"Сканирай\""));
    EXPECT_TRUE(hasText);

    QStringList groups;
    for (auto* box : window->findChildren<QGroupBox*>())
        groups << box->title();
    for (const char* group :
         {"Scan Mode", "Special Options", "Geometry", "Int test options", "Button test options"})
        EXPECT_TRUE(groups.contains(QString::fromLatin1(group))) << group;

    struct Kind {
        const char* option;
        const char* widget;
    };
    for (Kind kind : {Kind{"hand-scanner", "QCheckBox"}, Kind{"resolution", "QDoubleSpinBox"},
                      Kind{"int-constraint-range", "QSpinBox"}, Kind{"int-constraint-word-list", "QComboBox"},
                      Kind{"fixed-constraint-word-list", "QComboBox"}, Kind{"mode", "QComboBox"},
                      Kind{"string", "QLineEdit"}, Kind{"int-constraint-array", "QLineEdit"},
                      Kind{"button", "QPushButton"}}) {
        auto* widget = control<QWidget>(kind.option);
        ASSERT_NE(widget, nullptr) << kind.option;
        EXPECT_STREQ(widget->metaObject()->className(), kind.widget) << kind.option;
    }
    EXPECT_FALSE(control<QWidget>("invert-endianess")->isEnabled()) << "inactive below 16 bits";
    EXPECT_FALSE(control<QWidget>("bool-soft-detect")->isEnabled()) << "read-only";
    EXPECT_TRUE(control<QWidget>("mode")->isEnabled());
    EXPECT_EQ(control<QSpinBox>("int-constraint-range")->suffix(), QStringLiteral(" px"));
    EXPECT_EQ(control<QComboBox>("int-constraint-word-list")->currentText(), QStringLiteral("42 бита"));

    // Advanced options behind the disclosure; opening it shows them.
    auto* advanced = control<QWidget>("int");
    ASSERT_NE(advanced, nullptr);
    EXPECT_FALSE(advanced->isVisibleTo(window));
    EXPECT_TRUE(control<QWidget>("mode")->isVisibleTo(window));
    const char* shots = std::getenv("MSCAN_SCREENSHOT_DIR");
    auto settle = [] { // the layouts' pending work, as the next paint would see it
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    settle();
    if (shots) window->grab().save(QString::fromLocal8Bit(shots) + "/scan-panel.png");
    auto* disclosure = control<QToolButton>("advanced");
    ASSERT_NE(disclosure, nullptr);
    disclosure->click();
    EXPECT_TRUE(advanced->isVisibleTo(window));
    settle();
    window->findChild<QScrollArea*>()->ensureWidgetVisible(advanced);
    settle();
    if (shots) window->grab().save(QString::fromLocal8Bit(shots) + "/scan-panel-advanced.png");

    // Numbers the scanner cannot take are refused, and that is logged.
    auto* array = control<QLineEdit>("int-constraint-array");
    array->setFocus();
    array->setText(QStringLiteral("1 two 3"));
    array->setModified(true);
    emit array->editingFinished();
    ASSERT_TRUE(waitForLog("Доп.настройка: грешка: int-constraint-array: "));

    // A value the scanner rounds is shown as it took it.
    auto* stepped = control<QSpinBox>("int-constraint-range");
    stepped->setValue(27);
    ASSERT_TRUE(runUntil([&] { return idle(); }));
    EXPECT_NE(stepped->value(), 27) << "the backend's steps of 2";
}

} // namespace
} // namespace mscan::testing
