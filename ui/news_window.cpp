#include "core/app_info.h"
#include "ui/look.h"
#include "ui/main_thread.h"
#include "ui/window_front.h"
#include "ui/window_registry.h"
#include "ui/windows.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace mscan::Windows {

namespace {

constexpr int textWidth = 540;
constexpr int textHeight = 360;
constexpr int headingSize = 12;

// A character with a numeric value: a digit of any script, a Roman numeral, a fraction…
bool startsWithNumber(QStringView line) {
    if (line.isEmpty()) return false;
    char32_t first = line.toUcs4().value(0);
    return QChar::isNumber(first);
}

} // namespace

std::vector<std::pair<int, int>> headingRanges(const QString& news) {
    std::vector<std::pair<int, int>> ranges;
    const auto length = news.size();
    qsizetype offset = 0;
    for (QStringView line : QStringView(news).split(u'\n')) {
        if (startsWithNumber(line))
            ranges.emplace_back(static_cast<int>(offset), static_cast<int>(line.size()));
        offset += line.size() + 1;
        if (offset > length) break;
    }
    return ranges;
}

void news() {
    assert(ui::onMainThread());
    if (ui::raiseExisting(newsTitle)) return;

    const QString text = QString::fromStdString(AppInfo::newsText()).trimmed();
    Look::TextBox box = Look::textBox(text, textWidth, textHeight, false);
    // The document counts positions in UTF-16 code units with one for each line break, as the
    // ranges do.
    QTextCharFormat bold;
    QFont font = box.text->font();
    font.setPixelSize(headingSize);
    font.setBold(true);
    bold.setFont(font);
    for (auto [start, count] : headingRanges(text)) {
        QTextCursor cursor(box.text->document());
        cursor.setPosition(start);
        cursor.setPosition(start + count, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(bold);
    }

    EscWindow* shown =
        Windows::keep(Look::window(QString::fromUtf8(newsTitle), Look::column({box.scroll}, 8), true));
    ui::showInFront(shown);
}

} // namespace mscan::Windows
