/*
 * Shows the state of the service, the scanners and the permissions, and passes the user's choices
 * on. The window pulls its data: a timer and open() call refresh(), which asks the std::function
 * sources and rewrites the texts, while the scanner list is refilled only by open() and its own
 * button. The scanner choice goes through DefaultScanner into the preferences, the other actions
 * through the callbacks. The widget pointers are set by build(), so a set `w` is the sign that
 * they may be used.
 */
#include "ui/main_window.h"

#include "base/preferences.h"
#include "core/app_info.h"
#include "core/build_info.h"
#include "core/log.h"
#include "scanner/default_scanner.h"
#include "ui/allowed_origins_view.h"
#include "ui/lone_word.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/window_front.h"
#include "ui/windows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

namespace mscan {

namespace {

constexpr int textWidth = 520;
constexpr int scannerMinimumWidth = 330;
constexpr int noteSize = 11;
const QString automaticTitle = QStringLiteral("Автоматично (всички скенери)");

// The size is passed along because a string_view need not end in a zero.
QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The text colour that says less than the label colour: the label colour, half transparent.
QColor secondaryLabelColour() {
    QColor colour = QPalette().color(QPalette::WindowText);
    colour.setAlpha(128);
    return colour;
}

void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Keeps the first of equal names and the order: {"Left", "Right", "Left"} gives {"Left", "Right"}.
// The choice is stored by name, so two equal entries could not be told apart.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
    }
    return kept;
}

} // namespace

MainWindow::MainWindow(Log& log, Preferences& preferences, MainWindowTimings timings)
    : log_(log), preferences_(preferences), timings_(timings) {}

// Defined here, where QTimer is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
MainWindow::~MainWindow() = default;

void MainWindow::build() {
    status = Look::label(QString(), false, 13, std::nullopt, textWidth);
    atLogin = new QCheckBox(QStringLiteral("Тръгва с компютъра"));
    last = Look::label(QString(), false, 13, std::nullopt, textWidth);
    scanner = new QComboBox;
    scanner->setMinimumWidth(scannerMinimumWidth);
    scanner->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The actions given to Look::button() stay in its list after this object is gone; the guarded
    // pointer then reads null and they do nothing.
    QPointer<MainWindow> self(this);
    scannerTarget = std::make_unique<ClosureTarget>([self] {
        if (self) self->scannerChosen();
    });
    // Only the user's choice: filling the list selects too, but must store nothing.
    QObject::connect(scanner, &QComboBox::activated, scannerTarget.get(), &ClosureTarget::run);
    // Only the user's click: the refresh sets the box too.
    QObject::connect(atLogin, &QCheckBox::clicked, this, [this](bool on) { startsAtLoginClicked(on); });
    origins = new AllowedOriginsView([self](const std::string& origin) {
        // The list follows once the answer is gone from the store.
        if (self) self->forbidOrigin(origin);
    });

    // The layouts make all these widgets children of the window, so the raw pointers kept in the
    // members stay valid as long as `w` does.
    QWidget* content = Look::column({
        Look::label(q(AppInfo::name()) + ' ' + q(BuildInfo::version), true, 16),
        status,
        Look::label(QStringLiteral("Скенер"), true, 13),
        Look::row({scanner, Look::button(QStringLiteral("Обнови списъка"),
                                         [self] {
                                             if (self) self->fillScanners();
                                         })}),
        Look::label(QStringLiteral("Само избраният скенер се вижда в страницата за сканиране. "
                                   "\"Автоматично\" - всички."),
                    false, noteSize, secondaryLabelColour(), textWidth),
        Look::label(QStringLiteral("Последно сканиране"), true, 13),
        last,
        Look::label(QStringLiteral("Страници с достъп до скенерите"), true, 13),
        origins,
        // Below the scanners, so that the list keeps the keyboard's focus when the window opens.
        atLogin,
        Look::row({
            Look::button(QStringLiteral("Диагностика"), [] { Windows::actions().diagnostics(); }),
            Look::button(QStringLiteral("За програмата"), [] { Windows::about(); }),
            Look::flexible(),
            Look::button(QStringLiteral("Изход"),
                         [self] {
                             if (self) self->onQuit();
                         }),
            Look::button(QStringLiteral("Затвори"),
                         [self] {
                             if (self && self->w) self->w->close();
                         }),
        }),
    });
    // Assigned after the widgets exist, since refreshStatus() and refreshOrigins() take a set `w`
    // as leave to use them.
    w = Look::window(q(AppInfo::name()), content, true);
    // A closed window no longer polls its sources; the next open() starts a new timer.
    QObject::connect(w.get(), &EscWindow::willClose, this, [this] { stopTimer(); });
}

void MainWindow::open() {
    assert(ui::onMainThread());
    if (!w) build();
    // The list and the texts are brought up to date before the window is shown, so it never comes
    // up with old contents.
    fillScanners();
    refresh();
    // open() may be called while the window is already open; the old timer goes first, and the new
    // one starts a full interval from now.
    stopTimer();
    timer = std::make_unique<QTimer>();
    timer->setInterval(timings_.refresh);
    QObject::connect(timer.get(), &QTimer::timeout, this, [this] { refresh(); });
    timer->start();
    ui::showInFront(w.get());
}

void MainWindow::fillScanners() {
    const std::string choice = DefaultScanner::get(preferences_);
    const bool all = DefaultScanner::isAuto(choice);
    std::vector<std::string> names = withoutRepeats(scannerNames());
    // A chosen scanner that is not there now (switched off) stays visible as the choice.
    if (!all && std::find(names.begin(), names.end(), choice) == names.end()) names.push_back(choice);

    scanner->clear();
    // This entry carries no data, unlike the scanners below, which carry their name;
    // scannerChosen() tells them apart by that and by position.
    scanner->addItem(automaticTitle);
    for (const auto& name : names)
        scanner->addItem(q(name), q(name));
    if (all) {
        scanner->setCurrentIndex(0);
    } else {
        // The choice is in the list by now, added above if it was missing, so the search finds it.
        // With {"Left", "Right"} and "Right" chosen, `at` is 1 and the index 2, as the automatic
        // entry takes place 0.
        auto at = std::find(names.begin(), names.end(), choice) - names.begin();
        scanner->setCurrentIndex(static_cast<int>(at) + 1);
    }
}

void MainWindow::scannerChosen() {
    const int position = scanner->currentIndex();
    const QVariant value = scanner->currentData();
    // Stands for entry 0, for no selection (-1) and for an entry without a name; only a real
    // scanner entry replaces it.
    std::string choice(DefaultScanner::automatic);
    if (position > 0 && value.typeId() == QMetaType::QString) choice = value.toString().toStdString();
    DefaultScanner::set(preferences_, choice);
    log_.add("Избран скенер: " + choice + ".");
}

void MainWindow::startsAtLoginClicked(bool on) {
    setStartsAtLogin(on);
    // Asks again instead of trusting the click: after a failed switch the box goes back to the
    // real state. setChecked() does not emit clicked(), so this does not call itself.
    atLogin->setChecked(startsAtLogin());
}

void MainWindow::refreshStatus() {
    if (!w) return;
    // The flag picks the colour only: red for a fault, teal otherwise.
    auto [text, fault] = statusText();
    // The service's state wraps at the window's width; its last line is never one word.
    status->setText(Look::withoutLoneLastWord(q(text)));
    setColour(status, fault ? Look::red() : Look::teal());
}

void MainWindow::refreshOrigins() {
    if (w) origins->show(allowedOrigins());
}

// Has no check of its own for `w`: it uses the check box and the last-scan label directly, so it
// may run only after build(), as open() and the timer ensure.
void MainWindow::refresh() {
    refreshStatus();
    refreshOrigins();
    // The desktop's own settings may have switched it meanwhile.
    atLogin->setChecked(startsAtLogin());
    const std::string report = lastScan();
    last->setText(report.empty() ? QStringLiteral("Още няма сканиране, откакто програмата е пусната.")
                                 : q(report));
}

void MainWindow::stopTimer() {
    // Does no harm when no timer runs. The null pointer is also what refreshing() reports as
    // stopped.
    timer.reset();
}

} // namespace mscan
