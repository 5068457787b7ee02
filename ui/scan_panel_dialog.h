#pragma once
// The advanced settings panel as a window of ours: every option the scanner offers, grouped as the
// scanner groups them (the advanced ones behind a disclosure) and named in the user's language, a
// preview on which the user draws the scan area, and a button that scans one page (or a feeder's
// pages) into the scan's page queue. It opens at what the web page asked for, where the scanner
// offers it, and says what it could not set; under the scanner's area it counts the pages the web
// page has taken. While open it borrows the scan's hold on the device and hears its reports; closing
// the window, by the user or by close(), ends the loan and tells the close handler, once a scan still running
// in it has ended. Main thread only.

#include "scanner/device/scanner_device.h"
#include "scanner/device_lease.h"
#include "scanner/scan_panel.h"
#include "ui/esc_window.h"
#include "ui/option_control.h"
#include "ui/preview_picture.h"

#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFormLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QWidget;

namespace mscan {

class PreviewView;

class ScanPanelDialog final : public ScanPanel, private ScannerDeviceDelegate {
public:
    // The scanner's area inside the window, fixed.
    static constexpr int areaWidth = 860;
    static constexpr int areaHeight = 560;
    // The text under it wraps at this width.
    static constexpr int textWidth = 820;

    ScanPanelDialog();
    ~ScanPanelDialog() override;
    ScanPanelDialog(const ScanPanelDialog&) = delete;
    ScanPanelDialog& operator=(const ScanPanelDialog&) = delete;

    void open(const DeviceLease::Hold& hold, const Asked& asked, Handlers handlers) override;
    void close() override;
    // The pages of the panel's scan that the web page has taken so far; shown from the first press
    // of "Сканирай" on.
    void pagesSent(std::size_t count);

    // The open window, or nullptr.
    EscWindow* window() const { return window_.get(); }

private:
    enum class Session { opening, ready, none };
    struct Shape;
    // One setting the web page asked for: the option, how the notice names it, and what to set it
    // to, chosen from the option as it stands when its turn comes.
    struct Choice {
        std::optional<OptionValue> value; // none: the scanner offers nothing of the kind
        bool asked = true;                // false: the nearest the scanner offers, not what was asked
    };
    struct Wish {
        std::string option;
        QString words;
        std::function<Choice(const DeviceOption&)> choose;
        // Whether an option that is there but cannot be set now counts as refused (else it is
        // passed over, as a scanner without the option is).
        bool required = true;
    };

    QWidget* makeArea();
    // Rebuilds the controls when the scanner's list of options changed its make-up; otherwise
    // shows every value, activity and the scan area afresh.
    void showOptions();
    void rebuildOptions();
    // The option's control and its label, as a row of `form`.
    void addControl(QFormLayout& form, const DeviceOption& option);
    void showState();
    // Runs `action` once the device's session is ready, opening it first when needed.
    void whenReady(std::function<void()> action);
    void scanPressed();
    void previewPressed();
    void setOption(const std::string& name, const OptionValue& value);
    void areaSelected(const QRectF& fractions);
    // What the web page asked for, set one option at a time once the session is ready: each one
    // is chosen after the one before has been set, since a new mode may change what the others
    // offer.
    void askForWhatThePageAsked();
    static std::vector<Wish> pixelWishes(int pixelType);
    static std::vector<Wish> resolutionWishes(int resolution);
    static std::vector<Wish> areaWishes(const FunctionalUnit* unit);
    void askNext();
    void refuse(const QString& words);
    void showNotice();
    void showSent();
    void windowClosing();
    void handBack();
    bool busy() const {
        return visit_.scanning || visit_.previewing || visit_.pendingSets > 0 ||
               visit_.session == Session::opening;
    }

    // --- device reports ---
    void deviceDidOpenSession(ScannerDevice& device, const OptionalError& error) override;
    void deviceDidCloseSession(ScannerDevice& device, const OptionalError& error) override;
    void didRemoveDevice(ScannerDevice& device) override;
    void didSelectFunctionalUnit(ScannerDevice& device, const FunctionalUnit& unit,
                                 const OptionalError& error) override;
    void didScanToBandData(ScannerDevice& device, const BandData& band) override;
    void didCompleteScan(ScannerDevice& device, const OptionalError& error) override;
    void didCompletePreview(ScannerDevice& device, const OptionalError& error) override;
    void didSetOption(ScannerDevice& device, const OptionSetResult& result) override;
    bool ours(const ScannerDevice& device) const { return visit_.device && visit_.device.get() == &device; }
    void report(const std::string& description);

    // One opening of the panel, from open() to the end of its hold on the device (handBack): what
    // the web page asked for and what the panel has under way on the device. Ending it is one
    // assignment.
    struct Visit {
        std::unique_ptr<DeviceLease::Hold> hold; // while open, and while its scan ends after the window
        std::shared_ptr<ScannerDevice> device;
        Asked asked;
        Handlers handlers;
        Session session = Session::none;
        std::function<void()> whenReady;
        bool scanning = false;
        bool previewing = false;
        int pendingSets = 0;
        std::vector<Wish> wishes;   // the settings still to set, in order
        std::optional<Wish> asking; // the setting under way for the web page
        QStringList refused;        // what the scanner did not take, in the notice's words
        bool scannedHere = false;
        std::size_t sent = 0;
        PreviewPicture picture;
    };
    // The widgets of the open window, which belong to it, and the controls made for them; they go
    // with the window.
    struct Widgets {
        QScrollArea* optionsScroll = nullptr;
        QWidget* optionsBox = nullptr;
        QToolButton* advancedToggle = nullptr;
        PreviewView* preview = nullptr;
        QLabel* status = nullptr;
        QLabel* sentLabel = nullptr;
        QLabel* notice = nullptr;
        QPushButton* previewButton = nullptr;
        QPushButton* scanButton = nullptr;
        std::unique_ptr<Shape> shape; // the make-up the controls were built for
        std::map<std::string, std::unique_ptr<OptionControl>> controls;
        std::vector<QWidget*> advancedRows; // shown only with the disclosure open
    };

    Visit visit_;
    std::unique_ptr<EscWindow> window_;
    Widgets widgets_;
    bool showAdvanced_ = false; // the disclosure, as the user last left it
};

} // namespace mscan
