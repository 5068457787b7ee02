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

void ScanPanelDialog::open(const std::shared_ptr<DeviceLease>& lease, const Asked& asked, Handlers handlers) {
    assert(ui::onMainThread());
    if (window_) close();
    // A device still ending the scan of a closed window goes back now; what it sends from here on
    // reaches the back-end, which drops it.
    handBack();
    hold_ = lease->take(*this);
    device_ = lease->device();
    asked_ = asked;
    handlers_ = std::move(handlers);
    scanning_ = previewing_ = false;
    pendingSets_ = 0;
    wishes_.clear();
    asking_.reset();
    refused_.clear();
    scannedHere_ = false;
    sent_ = 0;
    picture_.reset();
    device_->setTransferMode(TransferMode::memoryBased);

    auto* text =
        Look::label(QStringLiteral("Изберете настройките и натиснете \"Сканирай\" - за всяка страница. "
                                   "Сканираните страници отиват в MERIVANTIS веднага. Когато сте "
                                   "готови, затворете прозореца."),
                    false, 13, std::nullopt, textWidth);
    sentLabel_ = Look::label(QString(), true, 13);
    sentLabel_->setObjectName(QStringLiteral("sent"));
    notice_ = Look::label(QString(), false, 13, Look::red(), textWidth);
    notice_->setObjectName(QStringLiteral("notice"));
    QWidget* content = Look::column({makeArea(), sentLabel_, notice_, text}, 10);
    showSent();
    showNotice();
    QString name = device_->name() ? q(*device_->name()) : QStringLiteral("Скенер");
    window_ = Look::window(name + QStringLiteral(" - доп.настройка"), content);
    // Floating: it stays above the browser the user came from.
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QObject::connect(window_.get(), &EscWindow::willClose, window_.get(), [this] { windowClosing(); });

    session_ = device_->hasOpenSession() ? Session::ready : Session::none;
    if (session_ == Session::ready) showOptions();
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

    advancedToggle_ = new QToolButton;
    advancedToggle_->setObjectName(QStringLiteral("advanced"));
    advancedToggle_->setText(QStringLiteral("Разширени настройки"));
    advancedToggle_->setCheckable(true);
    advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedToggle_->setArrowType(Qt::RightArrow);
    advancedToggle_->setAutoRaise(true);
    QObject::connect(advancedToggle_, &QToolButton::toggled, advancedToggle_, [this](bool on) {
        showAdvanced_ = on;
        advancedToggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
        for (QWidget* row : advancedRows_)
            row->setVisible(on);
    });
    advancedToggle_->setChecked(showAdvanced_);

    optionsScroll_ = new QScrollArea;
    optionsScroll_->setWidgetResizable(true);
    optionsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    optionsBox_ = new QWidget;
    optionsBox_->setObjectName(QStringLiteral("options"));
    new QVBoxLayout(optionsBox_);
    optionsScroll_->setWidget(optionsBox_);

    auto* left = new QVBoxLayout;
    left->setContentsMargins(0, 0, 0, 0);
    left->addWidget(optionsScroll_, 1);
    left->addWidget(advancedToggle_, 0, Qt::AlignLeading);

    preview_ = new PreviewView([this](const QRectF& fractions) { areaSelected(fractions); });
    preview_->setObjectName(QStringLiteral("preview"));
    status_ = Look::label(QString());
    previewButton_ = Look::button(QStringLiteral("Преглед"), [this] { previewPressed(); });
    scanButton_ = Look::button(QStringLiteral("Сканирай"), [this] { scanPressed(); });
    scanButton_->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(previewButton_);
    buttons->addWidget(status_, 1);
    buttons->addWidget(scanButton_);
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->addWidget(preview_, 1);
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
    if (!window_ || !device_) return;
    const auto& options = device_->options();
    if (!shape_ || !(*shape_ == Shape(options))) rebuildOptions();
    for (const auto& option : options) {
        if (auto it = controls_.find(option.name); it != controls_.end()) it->second->show(option);
    }
    auto bed = bedOf(options);
    auto left = numberOf(findOption(options, tlX)), top = numberOf(findOption(options, tlY));
    auto right = numberOf(findOption(options, brX)), bottom = numberOf(findOption(options, brY));
    preview_->setBed(bed ? bed->size() : QSizeF(1, 1));
    if (bed && left && top && right && bottom) {
        preview_->setArea(QRectF((*left - bed->left()) / bed->width(), (*top - bed->top()) / bed->height(),
                                 (*right - *left) / bed->width(), (*bottom - *top) / bed->height()));
    } else {
        preview_->setArea(std::nullopt);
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
    const auto& options = device_->options();
    int scrolled = optionsScroll_->verticalScrollBar()->value();
    controls_.clear();
    advancedRows_.clear();
    auto* layout = static_cast<QVBoxLayout*>(optionsBox_->layout());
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
        advancedRows_.push_back(hidden);
        group.advancedPart->show();
        hidden->setVisible(showAdvanced_);
    }
    layout->addStretch(1);
    advancedToggle_->setVisible(!advancedRows_.empty());
    shape_ = std::make_unique<Shape>(options);
    optionsBox_->adjustSize();
    optionsScroll_->verticalScrollBar()->setValue(scrolled);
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
    controls_[option.name] = std::move(control);
}

void ScanPanelDialog::showState() {
    if (!window_) return;
    bool idle = !busy();
    previewButton_->setEnabled(idle);
    scanButton_->setEnabled(idle);
    bool settable = session_ == Session::ready && !scanning_ && !previewing_;
    optionsBox_->setEnabled(settable);
    preview_->setEnabled(settable && pendingSets_ == 0);
    QString text;
    if (session_ == Session::opening) {
        text = QStringLiteral("Връзка със скенера…");
    } else if (scanning_) {
        text = QStringLiteral("Сканира се…");
    } else if (previewing_) {
        text = QStringLiteral("Преглед…");
    }
    status_->setText(text);
}

void ScanPanelDialog::whenReady(std::function<void()> action) {
    if (session_ == Session::ready) {
        action();
        return;
    }
    whenReady_ = std::move(action);
    if (session_ == Session::opening) return;
    session_ = Session::opening;
    device_->requestOpenSession();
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
    refused_.clear();
    wishes_ = pixelWishes(asked_.pixelType);
    for (auto& wish : resolutionWishes(asked_.resolution))
        wishes_.push_back(std::move(wish));
    for (auto& wish : areaWishes(device_->selectedFunctionalUnit()))
        wishes_.push_back(std::move(wish));
    askNext();
}

void ScanPanelDialog::askNext() {
    while (!wishes_.empty() && device_) {
        Wish wish = std::move(wishes_.front());
        wishes_.erase(wishes_.begin());
        const DeviceOption* option = findOption(device_->options(), wish.option);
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
        asking_ = wish;
        setOption(wish.option, *choice.value);
        // Its answer goes on with the next one; a setting that could not be sent, at once.
        if (asking_) return;
    }
    showNotice();
}

void ScanPanelDialog::refuse(const QString& words) {
    if (!refused_.contains(words)) refused_ << words;
}

void ScanPanelDialog::showNotice() {
    if (!notice_) return;
    notice_->setText(refused_.isEmpty() ? QString()
                                        : QStringLiteral("Скенерът не прие от заявката на страницата: ") +
                                              refused_.join(QStringLiteral(", ")) + '.');
    notice_->setVisible(!refused_.isEmpty());
}

void ScanPanelDialog::pagesSent(std::size_t count) {
    sent_ = count;
    showSent();
}

void ScanPanelDialog::showSent() {
    if (!sentLabel_) return;
    sentLabel_->setText(QStringLiteral("Изпратени страници: ") + QString::number(sent_));
    sentLabel_->setVisible(scannedHere_ || sent_ > 0);
}

void ScanPanelDialog::scanPressed() {
    if (!device_ || busy()) return;
    scannedHere_ = true;
    showSent();
    whenReady([this] {
        scanning_ = true;
        device_->setTransferMode(TransferMode::memoryBased);
        device_->requestScan();
        showState();
    });
}

void ScanPanelDialog::previewPressed() {
    if (!device_ || busy()) return;
    whenReady([this] {
        previewing_ = true;
        picture_.reset();
        device_->requestPreviewScan();
        showState();
    });
}

void ScanPanelDialog::setOption(const std::string& name, const OptionValue& value) {
    if (!device_ || session_ != Session::ready) {
        if (asking_ && asking_->option == name) asking_.reset();
        return;
    }
    ++pendingSets_;
    device_->requestSetOption(name, value);
    showState();
}

// The area drawn on the preview, in the scanner's millimetres. Each edge moves so that the area
// never turns inside out on the way: some scanners refuse a bottom-right above the top-left.
void ScanPanelDialog::areaSelected(const QRectF& fractions) {
    if (!device_ || session_ != Session::ready) return;
    const auto& options = device_->options();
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
    controls_.clear();
    advancedRows_.clear();
    shape_.reset();
    whenReady_ = nullptr;
    pendingSets_ = 0;
    optionsScroll_ = nullptr;
    optionsBox_ = nullptr;
    advancedToggle_ = nullptr;
    preview_ = nullptr;
    status_ = nullptr;
    previewButton_ = scanButton_ = nullptr;
    sentLabel_ = notice_ = nullptr;
    wishes_.clear();
    asking_.reset();
    // Closing is under way inside the window's own event handling: it goes once that is over.
    window_.release()->deleteLater();
    if (device_ && (scanning_ || previewing_)) {
        device_->cancelScan();
        return;
    }
    handBack();
}

// The panel's hold on the device ends, and the close handler hears of it; the handler may open
// the panel again at once, so nothing of this panel is left in the fields by then.
void ScanPanelDialog::handBack() {
    auto device = std::move(device_);
    auto handlers = std::move(handlers_);
    handlers_ = {};
    session_ = Session::none;
    scanning_ = previewing_ = false;
    hold_.reset();
    if (!device) return;
    if (handlers.closed) handlers.closed();
}

void ScanPanelDialog::report(const std::string& description) {
    if (handlers_.error) handlers_.error(description);
}

void ScanPanelDialog::deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !error) return; // ready once the unit is reported
    session_ = Session::none;
    whenReady_ = nullptr;
    report(error->description);
    showState();
}

void ScanPanelDialog::didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit&,
                                              const OptionalError& error) {
    if (!ours(device)) return;
    if (error) report(error->description);
    if (session_ != Session::opening) {
        showOptions();
        return;
    }
    session_ = Session::ready;
    showOptions();
    showState();
    if (auto action = std::exchange(whenReady_, nullptr)) action();
}

void ScanPanelDialog::deviceDidCloseSession(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !error) return;
    // The session ended by itself (its helper gone): the next press opens a new one.
    report(error->description);
    session_ = Session::none;
    scanning_ = previewing_ = false;
    pendingSets_ = 0;
    wishes_.clear();
    asking_.reset();
    showNotice();
    showState();
}

void ScanPanelDialog::didRemoveDevice(ScannerDevice& device) {
    if (ours(device)) report("Скенерът вече не е наличен");
}

void ScanPanelDialog::didScanToBandData(ScannerDevice& device, const BandData& band) {
    if (!ours(device)) return;
    if (band.preview) {
        picture_.add(band);
        if (preview_) preview_->setPicture(picture_.image());
        return;
    }
    if (handlers_.band) handlers_.band(band, device);
}

void ScanPanelDialog::didCompleteScan(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !scanning_) return;
    scanning_ = false;
    if (!window_) {
        handBack(); // the close handler ends the page
        return;
    }
    if (handlers_.scanEnded) handlers_.scanEnded(error);
    if (!window_) return; // the handler may have closed the panel
    showOptions();
    showState();
}

void ScanPanelDialog::didCompletePreview(ScannerDevice& device, const OptionalError& error) {
    if (!ours(device) || !previewing_) return;
    previewing_ = false;
    if (!window_) {
        handBack();
        return;
    }
    if (error) report(error->description);
    if (preview_) preview_->setPicture(picture_.image());
    showOptions();
    showState();
}

void ScanPanelDialog::didSetOption(ScannerDevice& device, const OptionSetResult& result) {
    if (!ours(device)) return;
    pendingSets_ = std::max(0, pendingSets_ - 1);
    if (result.error) report(result.name + ": " + result.error->description);
    // The value in force is shown, as the scanner rounded it, and so is any option it changed.
    showOptions();
    if (asking_ && asking_->option == result.name) {
        if (result.error) refuse(asking_->words);
        asking_.reset();
        askNext();
    }
    showState();
}

} // namespace mscan
