/*
 * Builds plain Qt widgets with one look and nests them through layouts, which take over each view
 * they are given. Rows and columns share one helper that decides which views keep their natural
 * width, and window() wraps finished content in a margin and a frame of minimum size. Button
 * actions are stored apart from the buttons, in a list for the whole process that button() appends
 * to and targets() exposes.
 */
#include "ui/look.h"

#include "ui/main_thread.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

namespace mscan::Look {

namespace {

constexpr int sideMargin = 18;
constexpr int topBottomMargin = 16;
constexpr int textInset = 6;
constexpr int textBoxFontSize = 12;
constexpr int monoFontSize = 11;
// Minimum of the frame inside the margins: content up to 400 - 2 * 18 = 364 wide and 200 - 2 * 16
// = 168 high leaves the window at this size.
constexpr QSize windowStart{400, 200};
// Added on each side: a title 60 wide gives a button at least 60 + 2 * 14 = 88 wide.
constexpr int buttonPadding = 14;

// The list holds pointers, so a target keeps its address when the vector grows; the clicked
// connections depend on that.
std::vector<std::unique_ptr<ClosureTarget>>& targetList() {
    // Never destroyed: buttons of windows that live to the end may still refer to them.
    static auto* list = new std::vector<std::unique_ptr<ClosureTarget>>();
    return *list;
}

QFont systemFont(int size, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

// A label of fixed width that wraps. A column hands its items its own width when it asks for
// their height, which for a narrower fixed-width label gives too few lines and cuts the text.
class WrappingLabel final : public QLabel {
public:
    // label() fixes the width, so maximumWidth() is the real one: a label of 520 asked for its
    // height at 600 answers for 520.
    int heightForWidth(int width) const override {
        return QLabel::heightForWidth(std::min(width, maximumWidth()));
    }
};

// The holder of a row has the default policy, which does not expand; only its layout knows that a
// flexible() sits inside, so both are asked.
bool growsSideways(QWidget* view) {
    if (view->sizePolicy().expandingDirections() & Qt::Horizontal) return true;
    return view->layout() != nullptr && (view->layout()->expandingDirections() & Qt::Horizontal);
}

QWidget* stack(QBoxLayout* layout, const QList<QWidget*>& views, int spacing, bool leading) {
    auto* holder = new QWidget;
    holder->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* view : views) {
        // An alignment makes the layout give the view its preferred width instead of the whole
        // cell. A view that grows must go without one, or its spare space would vanish.
        if (leading && !growsSideways(view)) {
            layout->addWidget(view, 0, Qt::AlignLeading);
        } else {
            layout->addWidget(view);
        }
    }
    return holder;
}

} // namespace

const QColor& teal() {
    static const QColor colour(57, 118, 127);
    return colour;
}

const QColor& red() {
    static const QColor colour(198, 40, 40);
    return colour;
}

const std::vector<std::unique_ptr<ClosureTarget>>& targets() {
    return targetList();
}

QLabel* label(const QString& text, bool bold, int size, std::optional<QColor> color, int width) {
    assert(ui::onMainThread());
    QLabel* label = width > 0 ? new WrappingLabel : new QLabel;
    // Texts come from the log, file names and error descriptions: never read them as HTML.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(systemFont(size, bold));
    // Only the text role changes, in this label's own palette; the other colours still come from
    // the application.
    if (color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *color);
        label->setPalette(palette);
    }
    if (width > 0) {
        label->setWordWrap(true);
        label->setFixedWidth(width);
    }
    return label;
}

QPushButton* button(const QString& title, std::function<void()> action) {
    assert(ui::onMainThread());
    auto* button = new QPushButton(title);
    // Room on both sides of the title, as a rounded push button has; the style's own minimum
    // still holds for short titles.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(title) + 2 * buttonPadding);
    // Nothing removes an entry, so whatever `action` captures is held until the process ends, even
    // after the button is gone. A captured pointer to a window needs a guard such as QPointer.
    auto& list = targetList();
    list.push_back(std::make_unique<ClosureTarget>(std::move(action)));
    QObject::connect(button, &QPushButton::clicked, list.back().get(), &ClosureTarget::run);
    return button;
}

QWidget* row(const QList<QWidget*>& views, int spacing) {
    assert(ui::onMainThread());
    return stack(new QHBoxLayout, views, spacing, false);
}

QWidget* column(const QList<QWidget*>& views, int spacing) {
    assert(ui::onMainThread());
    return stack(new QVBoxLayout, views, spacing, true);
}

QWidget* flexible() {
    assert(ui::onMainThread());
    auto* view = new QWidget;
    // Expanding is also what growsSideways() looks for, so a row with this view spans its column.
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return view;
}

QWidget* padded(QWidget* view) {
    assert(ui::onMainThread());
    auto* container = new QWidget;
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(sideMargin, topBottomMargin, sideMargin, topBottomMargin);
    layout->setSpacing(0);
    layout->addWidget(view);
    return container;
}

TextBox textBox(const QString& text, int width, int height, bool mono) {
    assert(ui::onMainThread());
    auto* view = new QPlainTextEdit;
    view->setReadOnly(true);
    // Set after setReadOnly(), which puts its own interaction flags in place; the other order
    // would lose selection by keyboard.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    if (mono) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(monoFontSize);
        font.setWeight(QFont::Normal);
        view->setFont(font);
    } else {
        view->setFont(systemFont(textBoxFontSize, false));
    }
    // The inset lies inside the fixed size: a box 640 wide leaves at most 640 - 2 * 6 = 628 for
    // the text, less the frame and the scroll bar.
    view->document()->setDocumentMargin(textInset);
    view->setPlainText(text);
    view->setFixedSize(width, height);
    return {view, view};
}

std::unique_ptr<EscWindow> window(const QString& title, QWidget* content, bool closable) {
    assert(ui::onMainThread());
    auto window = std::make_unique<EscWindow>(closable);
    window->setWindowTitle(title);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window follows its content and cannot be resized; small content sits at the top of
    // the starting rectangle.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The minimum belongs to this inner frame because SetFixedSize sizes the window from the
    // layout's hint, overriding a minimum set on the window itself.
    auto* frame = new QWidget;
    frame->setMinimumSize(windowStart);
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);
    frameLayout->addWidget(padded(content));
    frameLayout->addStretch(1);
    layout->addWidget(frame);
    // Lays the window out now, while it is still hidden, so that width() and height() below are
    // the final ones and the centring is right.
    layout->activate();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // The available area leaves out the desktop's panels. For 1920 by 1040 at the origin the
        // centre is (959, 519), so a window of 400 by 200 goes to (759, 419).
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    return window;
}

} // namespace mscan::Look
