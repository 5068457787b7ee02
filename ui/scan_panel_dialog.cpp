#include "ui/scan_panel_dialog.h"

#include "scanner/sane/option_map.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/preview_view.h"
#include "ui/sane_texts.h"

#include <QApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <utility>

namespace mscan {

namespace {

// The titles of the options wrap at this width.
constexpr int labelWidth = 160;

const char* const tlX = "tl-x";
const char* const tlY = "tl-y";
const char* const brX = "br-x";
const char* const brY = "br-y";

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const OptionRange* rangeOf(const DeviceOption* option) {
    return option ? std::get_if<OptionRange>(&option->constraint) : nullptr;
}

std::optional<double> numberOf(const DeviceOption* option) {
    if (!option || !option->active) return std::nullopt;
    if (const double* n = std::get_if<double>(&option->value)) return *n;
    return std::nullopt;
}

// A request asks for eight bits a sample, as a direct scan does.
constexpr double askedDepth = 8;

// The scanner's bed in millimetres: from the smallest top-left to the largest bottom-right.
std::optional<QRectF> bedOf(const std::vector<DeviceOption>& options) {
    const OptionRange* left = rangeOf(findOption(options, tlX));
    const OptionRange* top = rangeOf(findOption(options, tlY));
    const OptionRange* right = rangeOf(findOption(options, brX));
    const OptionRange* bottom = rangeOf(findOption(options, brY));
    if (!left || !top || !right || !bottom) return std::nullopt;
    QRectF bed(QPointF(left->min, top->min), QPointF(right->max, bottom->max));
    if (bed.width() <= 0 || bed.height() <= 0) return std::nullopt;
    return bed;
}

QString pixelWords(int pixelType) {
    switch (pixelType) {
    case 0:
        return QStringLiteral("черно-бяло");
    case 1:
        return QStringLiteral("сиво");
    default:
        return QStringLiteral("цветно");
    }
}

std::vector<std::string> textsOf(const DeviceOption& option) {
    if (const auto* texts = std::get_if<std::vector<std::string>>(&option.constraint)) return *texts;
    return {};
}

bool allows(const OptionConstraint& constraint, double value) {
    if (const auto* list = std::get_if<std::vector<double>>(&constraint))
        return std::find(list->begin(), list->end(), value) != list->end();
    if (const auto* range = std::get_if<OptionRange>(&constraint))
        return value >= range->min && value <= range->max;
    return true;
}

} // namespace

// What makes the controls what they are; a change of values or activity alone keeps them.
struct ScanPanelDialog::Shape {
    struct Entry {
        std::string name, title, group;
        OptionType type;
        OptionUnit unit;
        int count;
        OptionConstraint constraint;
        bool advanced;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    std::vector<Entry> entries;
    friend bool operator==(const Shape&, const Shape&) = default;

    explicit Shape(const std::vector<DeviceOption>& options) {
        for (const auto& o : options)
            entries.push_back({o.name, o.title, o.group, o.type, o.unit, o.count, o.constraint, o.advanced});
    }
};

ScanPanelDialog::ScanPanelDialog() = default;

ScanPanelDialog::~ScanPanelDialog() = default;

void ScanPanelDialog::open(const DeviceLease::Hold& hold, const Asked& asked, Handlers handlers) {
    assert(ui::onMainThread());
    if (window_) close();
    // A device still ending the scan of a closed window goes back now; what it sends from here on
    // reaches the back-end, which drops it.
    handBack();
    visit_.hold = hold.lend(*this);
    visit_.device = hold.device();
    visit_.asked = asked;
    visit_.handlers = std::move(handlers);
    visit_.device->setTransferMode(TransferMode::memoryBased);

    auto* text =
        Look::label(QStringLiteral("Изберете настройките и натиснете \"Сканирай\" - за всяка страница. "
                                   "Сканираните страници отиват в MERIVANTIS веднага. Когато сте "
                                   "готови, затворете прозореца."),
                    false, 13, std::nullopt, textWidth);
    widgets_.sentLabel = Look::label(QString(), true, 13);
    widgets_.sentLabel->setObjectName(QStringLiteral("sent"));
    widgets_.notice = Look::label(QString(), false, 13, Look::red(), textWidth);
    widgets_.notice->setObjectName(QStringLiteral("notice"));
    QWidget* content = Look::column({makeArea(), widgets_.sentLabel, widgets_.notice, text}, 10);
    showSent();
    showNotice();
    QString name = visit_.device->name() ? q(*visit_.device->name()) : QStringLiteral("Скенер");
    window_ = Look::window(name + QStringLiteral(" - доп.настройка"), content);
    // Floating: it stays above the browser the user came from.
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QObject::connect(window_.get(), &EscWindow::willClose, window_.get(), [this] { windowClosing(); });

    visit_.session = visit_.device->hasOpenSession() ? Session::ready : Session::none;
    if (visit_.session == Session::ready) showOptions();
    whenReady([this] { askForWhatThePageAsked(); });
    showState();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QWidget* ScanPanelDialog::makeArea() {
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("scannerArea"));
    area->setFixedSize(areaWidth, areaHeight);

    widgets_.advancedToggle = new QToolButton;
    widgets_.advancedToggle->setObjectName(QStringLiteral("advanced"));
    widgets_.advancedToggle->setText(QStringLiteral("Разширени настройки"));
    widgets_.advancedToggle->setCheckable(true);
    widgets_.advancedToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    widgets_.advancedToggle->setArrowType(Qt::RightArrow);
    widgets_.advancedToggle->setAutoRaise(true);
    QObject::connect(widgets_.advancedToggle, &QToolButton::toggled, widgets_.advancedToggle,
                     [this](bool on) {
                         showAdvanced_ = on;
                         widgets_.advancedToggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
                         for (QWidget* row : widgets_.advancedRows)
                             row->setVisible(on);
                     });
    widgets_.advancedToggle->setChecked(showAdvanced_);

    widgets_.optionsScroll = new QScrollArea;
    widgets_.optionsScroll->setWidgetResizable(true);
    widgets_.optionsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    widgets_.optionsBox = new QWidget;
    widgets_.optionsBox->setObjectName(QStringLiteral("options"));
    new QVBoxLayout(widgets_.optionsBox);
    widgets_.optionsScroll->setWidget(widgets_.optionsBox);

    auto* left = new QVBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(widgets_.optionsScroll, 1);
    left->addWidget(widgets_.advancedToggle, 0, Qt::AlignLeading);

    widgets_.preview = new PreviewView([this](const QRectF& fractions) { areaSelected(fractions); });
    widgets_.preview->setObjectName(QStringLiteral("preview"));
    widgets_.status = Look::label(QString());
    widgets_.previewButton = Look::button(QStringLiteral("Преглед"), [this] { previewPressed(); });
    widgets_.scanButton = Look::button(QStringLiteral("Сканирай"), [this] { scanPressed(); });
    widgets_.scanButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(widgets_.previewButton);
    buttons->addWidget(widgets_.status, 1);
    buttons->addWidget(widgets_.scanButton);
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->addWidget(widgets_.preview, 1);
    right->addLayout(buttons);

    auto* layout = new QHBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* leftHolder = new QWidget;
    leftHolder->setLayout(left);
    leftHolder->setFixedWidth(430);
    layout->addWidget(leftHolder);
    layout->addLayout(right, 1);
    return area;
}

void ScanPanelDialog::showOptions() {
    if (!window_ || !visit_.device) return;
    const auto& options = visit_.device->options();
    if (!widgets_.shape || !(*widgets_.shape == Shape(options))) rebuildOptions();
    for (const auto& option : options) {
        if (auto it = widgets_.controls.find(option.name); it != widgets_.controls.end())
            it->second->show(option);
    }
    auto bed = bedOf(options);
    auto left = numberOf(findOption(options, tlX)), top = numberOf(findOption(options, tlY));
    auto right = numberOf(findOption(options, brX)), bottom = numberOf(findOption(options, brY));
    widgets_.preview->setBed(bed ? bed->size() : QSizeF(1, 1));
    if (bed && left && top && right && bottom) {
        widgets_.preview->setArea(QRectF((*left - bed->left()) / bed->width(),
                                         (*top - bed->top()) / bed->height(), (*right - *left) / bed->width(),
                                         (*bottom - *top) / bed->height()));
    } else {
        widgets_.preview->setArea(std::nullopt);
    }
}

namespace {

// A column of labels and their controls, without margins of its own.
QFormLayout* formIn(QWidget* part) {
    auto* form = new QFormLayout(part);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    return form;
}

// One box per group of options, in the scanner's order; its advanced options below the others.
struct OptionGroup {
    std::string name;
    QGroupBox* box;
    QFormLayout* basic;
    QFormLayout* advanced = nullptr;
    QWidget* advancedPart = nullptr;
    bool hasBasic = false;
};

} // namespace

void ScanPanelDialog::rebuildOptions() {
    const auto& options = visit_.device->options();
    int scrolled = widgets_.optionsScroll->verticalScrollBar()->value();
    widgets_.controls.clear();
    widgets_.advancedRows.clear();
    auto* layout = static_cast<QVBoxLayout*>(widgets_.optionsBox->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    std::vector<OptionGroup> groups;
    for (const auto& option : options) {
        if (groups.empty() || groups.back().name != option.group) {
            auto* box = new QGroupBox(saneText(option.group));
            auto* boxLayout = new QVBoxLayout(box);
            auto* basicPart = new QWidget;
            QFormLayout* basic = formIn(basicPart);
            boxLayout->addWidget(basicPart);
            groups.push_back({option.group, box, basic});
            layout->addWidget(box);
        }
        OptionGroup& group = groups.back();
        QFormLayout* form = group.basic;
        if (option.advanced) {
            if (!group.advanced) {
                group.advancedPart = new QWidget;
                group.advanced = formIn(group.advancedPart);
                group.box->layout()->addWidget(group.advancedPart);
            }
            form = group.advanced;
        } else {
            group.hasBasic = true;
        }
        addControl(*form, option);
    }
    // Shown explicitly: a layout shows what it gains in a visible window only later.
    for (auto& group : groups) {
        group.box->show();
        if (!group.advancedPart) continue;
        // A group of advanced options only is hidden whole.
        QWidget* hidden = group.hasBasic ? group.advancedPart : group.box;
        group.basic->parentWidget()->setVisible(group.hasBasic);
        widgets_.advancedRows.push_back(hidden);
        group.advancedPart->show();
        hidden->setVisible(showAdvanced_);
    }
    layout->addStretch(1);
    widgets_.advancedToggle->setVisible(!widgets_.advancedRows.empty());
    widgets_.shape = std::make_unique<Shape>(options);
    widgets_.optionsBox->adjustSize();
    widgets_.optionsScroll->verticalScrollBar()->setValue(scrolled);
}

void ScanPanelDialog::addControl(QFormLayout& form, const DeviceOption& option) {
    auto control = OptionControl::make(
        option, [this](const std::string& name, const OptionValue& value) { setOption(name, value); });
    QString title = option.type == OptionType::button ? QString() : saneText(option.title);
    // Of fixed width, so that a long title wraps to its full height and the columns of a group's two
    // parts line up.
    QLabel* label = Look::label(title, false, 13, std::nullopt, labelWidth);
    label->setToolTip(plainTip(option.description));
    label->setWordWrap(true);
    form.addRow(label, control->widget());
    widgets_.controls[option.name] = std::move(control);
}

void ScanPanelDialog::showState() {
    if (!window_) return;
    bool idle = !busy();
    widgets_.previewButton->setEnabled(idle);
    widgets_.scanButton->setEnabled(idle);
    bool settable = visit_.session == Session::ready && !visit_.scanning && !visit_.previewing;
    widgets_.optionsBox->setEnabled(settable);
    widgets_.preview->setEnabled(settable && visit_.pendingSets == 0);
    QString text;
    if (visit_.session == Session::opening) {
        text = QStringLiteral("Връзка със скенера…");
    } else if (visit_.scanning) {
        text = QStringLiteral("Сканира се…");
    } else if (visit_.previewing) {
        text = QStringLiteral("Преглед…");
    }
    widgets_.status->setText(text);
}

void ScanPanelDialog::whenReady(std::function<void()> action) {
    if (visit_.session == Session::ready) {
        action();
        return;
    }
    visit_.whenReady = std::move(action);
    if (visit_.session == Session::opening) return;
    visit_.session = Session::opening;
    visit_.device->requestOpenSession();
    showState();
}

// The mode first: it may change which depths and resolutions the scanner offers.
std::vector<ScanPanelDialog::Wish> ScanPanelDialog::pixelWishes(int pixelType) {
    if (pixelType < 0 || pixelType > 2) return {};
    const auto type = static_cast<PixelDataType>(pixelType);
    // The depth to set, once the mode is chosen: none for a black-and-white mode, which has a
    // depth of its own; one bit for black and white on a scanner without such a mode, which is
    // then grey, as a direct scan takes it.
    auto depth = std::make_shared<std::optional<double>>();
    if (type != PixelDataType::bw) *depth = askedDepth;
    Wish mode{"mode", pixelWords(pixelType), [type, depth](const DeviceOption& option) {
                  const auto* current = std::get_if<std::string>(&option.value);
                  // A mode of that kind stays, halftone or dithered as the user may have it.
                  if (current && SaneMap::pixelTypeForMode(*current) == type) return Choice{*current};
                  auto wanted = SaneMap::modeFor(type, textsOf(option));
                  if (!wanted && type == PixelDataType::bw) {
                      wanted = SaneMap::modeFor(PixelDataType::gray, textsOf(option));
                      *depth = 1;
                  }
                  return wanted ? Choice{*wanted} : Choice{};
              }};
    Wish bits{"depth", QStringLiteral("8 бита"),
              [depth](const DeviceOption& option) {
                  if (!*depth) return Choice{option.value}; // nothing to change
                  return allows(option.constraint, **depth) ? Choice{**depth} : Choice{};
              },
              false};
    return {mode, bits};
}

std::vector<ScanPanelDialog::Wish> ScanPanelDialog::resolutionWishes(int resolution) {
    if (resolution <= 0) return {};
    const double wanted = resolution;
    return {{"resolution", QString::number(resolution) + QStringLiteral(" dpi"),
             [wanted](const DeviceOption& option) {
                 double nearest = SaneMap::nearestAllowed(option.constraint, wanted);
                 return Choice{nearest, nearest == wanted};
             }}};
}

// The area a direct scan takes: the whole bed, or a feeder's A4 page where it has room for one.
// The top-left first: some scanners refuse a bottom-right above the top-left.
std::vector<ScanPanelDialog::Wish> ScanPanelDialog::areaWishes(const FunctionalUnit* unit) {
    std::optional<Size> page;
    if (unit && unit->isDocumentFeeder() && unit->feeder->supportedDocumentTypes.count(DocumentType::a4))
        page = documentSizeMm(DocumentType::a4);
    auto edge = [page](bool low, bool across) {
        return [page, low, across](const DeviceOption& option) {
            const OptionRange* range = rangeOf(&option);
            if (!range) return Choice{};
            double value = low ? range->min : range->max;
            if (page && !low) value = std::clamp(across ? page->width : page->height, range->min, range->max);
            return Choice{value};
        };
    };
    const QString area = QStringLiteral("цялата област");
    return {{tlX, area, edge(true, true)},
            {tlY, area, edge(true, false)},
            {brX, area, edge(false, true)},
            {brY, area, edge(false, false)}};
}

void ScanPanelDialog::askForWhatThePageAsked() {
    visit_.refused.clear();
    visit_.wishes = pixelWishes(visit_.asked.pixelType);
    for (auto& wish : resolutionWishes(visit_.asked.resolution))
        visit_.wishes.push_back(std::move(wish));
    for (auto& wish : areaWishes(visit_.device->selectedFunctionalUnit()))
        visit_.wishes.push_back(std::move(wish));
    askNext();
}

void ScanPanelDialog::askNext() {
    while (!visit_.wishes.empty() && visit_.device) {
        Wish wish = std::move(visit_.wishes.front());
        visit_.wishes.erase(visit_.wishes.begin());
        const DeviceOption* option = findOption(visit_.device->options(), wish.option);
        if (!option) continue; // the scanner has no such setting and keeps its own
        if (!option->active || !option->settable) {
            if (wish.required) refuse(wish.words);
            continue;
        }
        Choice choice = wish.choose(*option);
        if (!choice.value) {
            refuse(wish.words);
            continue;
        }
        if (!choice.asked) refuse(wish.words);
        if (*choice.value == option->value) continue;
        visit_.asking = wish;
        setOption(wish.option, *choice.value);
        // Its answer goes on with the next one; a setting that could not be sent, at once.
        if (visit_.asking) return;
    }
    showNotice();
}

void ScanPanelDialog::refuse(const QString& words) {
    if (!visit_.refused.contains(words)) visit_.refused << words;
}

void ScanPanelDialog::showNotice() {
    if (!widgets_.notice) return;
    widgets_.notice->setText(visit_.refused.isEmpty()
                                 ? QString()
                                 : QStringLiteral("Скенерът не прие от заявката на страницата: ") +
                                       visit_.refused.join(QStringLiteral(", ")) + '.');
    widgets_.notice->setVisible(!visit_.refused.isEmpty());
}

void ScanPanelDialog::pagesSent(std::size_t count) {
    visit_.sent = count;
    showSent();
}

void ScanPanelDialog::showSent() {
    if (!widgets_.sentLabel) return;
    widgets_.sentLabel->setText(QStringLiteral("Изпратени страници: ") + QString::number(visit_.sent));
    widgets_.sentLabel->setVisible(visit_.scannedHere || visit_.sent > 0);
}

void ScanPanelDialog::scanPressed() {
    if (!visit_.device || busy()) return;
    visit_.scannedHere = true;
    showSent();
    whenReady([this] {
        visit_.scanning = true;
        visit_.device->setTransferMode(TransferMode::memoryBased);
        visit_.device->requestScan();
        showState();
    });
}

void ScanPanelDialog::previewPressed() {
    if (!visit_.device || busy()) return;
    whenReady([this] {
        visit_.previewing = true;
        visit_.picture.reset();
        visit_.device->requestPreviewScan();
        showState();
    });
}

void ScanPanelDialog::setOption(const std::string& name, const OptionValue& value) {
    if (!visit_.device || visit_.session != Session::ready) {
        if (visit_.asking && visit_.asking->option == name) visit_.asking.reset();
        return;
    }
    ++visit_.pendingSets;
    visit_.device->requestSetOption(name, value);
    showState();
}

// The area drawn on the preview, in the scanner's millimetres. Each edge moves so that the area
// never turns inside out on the way: some scanners refuse a bottom-right above the top-left.
void ScanPanelDialog::areaSelected(const QRectF& fractions) {
    if (!visit_.device || visit_.session != Session::ready) return;
    const auto& options = visit_.device->options();
    auto bed = bedOf(options);
    if (!bed) return;
    double left = bed->left() + fractions.left() * bed->width();
    double right = bed->left() + fractions.right() * bed->width();
    double top = bed->top() + fractions.top() * bed->height();
    double bottom = bed->top() + fractions.bottom() * bed->height();
    auto place = [&](const char* low, double lowValue, const char* high, double highValue) {
        auto currentHigh = numberOf(findOption(options, high));
        if (currentHigh && lowValue >= *currentHigh) {
            setOption(high, highValue);
            setOption(low, lowValue);
        } else {
            setOption(low, lowValue);
            setOption(high, highValue);
        }
    };
    place(tlX, left, brX, right);
    place(tlY, top, brY, bottom);
}

void ScanPanelDialog::close() {
    assert(ui::onMainThread());
    if (window_) window_->close();
}

// The window is closing. A scan or preview still running is cancelled, and the device goes back
// once it has ended: the back-end may start its next scan on it at once, which the device would
// refuse while busy, and rows of this scan must not join that one's pages. Rows that come
// meanwhile still belong to this scan's page.
void ScanPanelDialog::windowClosing() {
    if (!window_) return;
    widgets_ = {};
    // What the panel was still to set for the web page goes with the window.
    visit_.whenReady = nullptr;
    visit_.pendingSets = 0;
    visit_.wishes.clear();
    visit_.asking.reset();
    // Closing is under way inside the window's own event handling: it goes once that is over.
    window_.release()->deleteLater();
    if (visit_.device && (visit_.scanning || visit_.previewing)) {
        visit_.device->cancelScan();
        return;
    }
    handBack();
}

// The visit ends with the panel's hold on the device, and the close handler hears of it; the
// handler may open the panel again at once, so nothing of this visit is left in the fields by then.
void ScanPanelDialog::handBack() {
    Visit ended = std::exchange(visit_, Visit{});
    if (!ended.device) return;
    auto closed = std::move(ended.handlers.closed);
    ended.hold.reset(); // its scan hears the device again before its close handler runs
    if (closed) closed();
}

void ScanPanelDialog::report(const std::string& description) {
    if (visit_.handlers.error) visit_.handlers.error(description);
}

void ScanPanelDialog::deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !error) return; // ready once the unit is reported
    visit_.session = Session::none;
    visit_.whenReady = nullptr;
    report(error->description);
    showState();
}

void ScanPanelDialog::didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit&,
                                              const OptionalError& error) {
    if (!ours(device)) return;
    if (error) report(error->description);
    if (visit_.session != Session::opening) {
        showOptions();
        return;
    }
    visit_.session = Session::ready;
    showOptions();
    showState();
    if (auto action = std::exchange(visit_.whenReady, nullptr)) action();
}

void ScanPanelDialog::deviceDidCloseSession(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !error) return;
    // The session ended by itself (its helper gone): the next press opens a new one.
    report(error->description);
    visit_.session = Session::none;
    visit_.scanning = visit_.previewing = false;
    visit_.pendingSets = 0;
    visit_.wishes.clear();
    visit_.asking.reset();
    showNotice();
    showState();
}

void ScanPanelDialog::didRemoveDevice(ScannerDevice& device) {
    if (ours(device)) report("Скенерът вече не е наличен");
}

void ScanPanelDialog::didScanToBandData(ScannerDevice& device, const BandData& band) {
    if (!ours(device)) return;
    if (band.preview) {
        visit_.picture.add(band);
        if (widgets_.preview) widgets_.preview->setPicture(visit_.picture.image());
        return;
    }
    if (visit_.handlers.band) visit_.handlers.band(band, device);
}

void ScanPanelDialog::didCompleteScan(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !visit_.scanning) return;
    visit_.scanning = false;
    if (!window_) {
        handBack(); // the close handler ends the page
        return;
    }
    if (visit_.handlers.scanEnded) visit_.handlers.scanEnded(error);
    if (!window_) return; // the handler may have closed the panel
    showOptions();
    showState();
}

void ScanPanelDialog::didCompletePreview(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !visit_.previewing) return;
    visit_.previewing = false;
    if (!window_) {
        handBack();
        return;
    }
    if (error) report(error->description);
    if (widgets_.preview) widgets_.preview->setPicture(visit_.picture.image());
    showOptions();
    showState();
}

void ScanPanelDialog::didSetOption(ScannerDevice& device, const OptionSetResult& result) {
    if (!ours(device)) return;
    visit_.pendingSets = std::max(0, visit_.pendingSets - 1);
    if (result.error) report(result.name + ": " + result.error->description);
    // The value in force is shown, as the scanner rounded it, and so is any option it changed.
    showOptions();
    if (visit_.asking && visit_.asking->option == result.name) {
        if (result.error) refuse(visit_.asking->words);
        visit_.asking.reset();
        askNext();
    }
    showState();
}

} // namespace mscan
