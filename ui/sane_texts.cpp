#include "ui/sane_texts.h"

#include <libintl.h>
#include <mutex>

namespace mscan {

namespace {

constexpr const char* saneDomain = "sane-backends";

} // namespace

QString saneText(const std::string& english) {
    // The empty text is the key of the catalogue's own header: it is no text of the scanner's.
    if (english.empty()) return {};
    static std::once_flag utf8;
    // The catalogue's texts as UTF-8 whatever the locale's character set (a "C" locale's is ASCII).
    std::call_once(utf8, [] { bind_textdomain_codeset(saneDomain, "UTF-8"); });
    return QString::fromUtf8(dgettext(saneDomain, english.c_str()));
}

} // namespace mscan
