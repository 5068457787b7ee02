#pragma once
// Words that belong to another desktop and are wrong on a Linux one: its computer's name ("Мак"
// in any of its forms, "Mac", "macOS"), its file manager ("Finder"), its command key ("Cmd") and
// its menu bar ("лентата с менюта"). The names that keep "Mac" on purpose (the product's name, the
// archive's, the bundle's folder) are left out before the search.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace mscan::desktopWords {

// The other desktop's words in `text`, each as it stands there; empty when there are none.
inline QStringList foreign(QString text) {
    for (const char* kept : {"Scan for Mac", "MerivantisScanMac", "Contents/MacOS"})
        text.remove(QString::fromUtf8(kept));
    static const QRegularExpression words(
        QStringLiteral(
            "(?<![\\p{L}\\p{N}_])(мак(а|ът|ове|овете)?|mac|macos|os x|finder|cmd)(?![\\p{L}\\p{N}_])"
            "|лентата с меню"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QStringList found;
    for (auto match = words.globalMatch(text); match.hasNext();)
        found << match.next().captured(0);
    return found;
}

// foreign() as a failure message: where the text was, the words found and the whole text; empty
// when there are none.
inline QString report(const QString& where, const QString& text) {
    const QStringList found = foreign(text);
    return found.isEmpty()
               ? QString()
               : where + QStringLiteral(": ") + found.join(u',') + QStringLiteral(" in \"") + text + u'"';
}

} // namespace mscan::desktopWords
