#pragma once
// Wrapped texts that never end on a line of one word.

#include <QString>

namespace mscan::Look {

// `text` with a no-break space between its last two words, so that a label that wraps it carries
// the last word over together with the one before it. A text of one word comes back unchanged.
QString withoutLoneLastWord(const QString& text);

} // namespace mscan::Look
