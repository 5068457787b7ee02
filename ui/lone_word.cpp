#include "ui/lone_word.h"

namespace mscan::Look {

QString withoutLoneLastWord(const QString& text) {
    // The space before the last word, past any spaces the text ends with.
    qsizetype end = text.size();
    while (end > 0 && text[end - 1].isSpace())
        --end;
    if (end == 0) return text;
    const qsizetype space = text.lastIndexOf(u' ', end - 1);
    if (space <= 0 || text[space - 1].isSpace()) return text;
    QString held = text;
    held[space] = QChar(0x00A0);
    return held;
}

} // namespace mscan::Look
