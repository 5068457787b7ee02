#pragma once
// The scanner's own texts (option titles, descriptions, group titles and list values, all English
// in SANE) in the user's language, from SANE's own translations: its gettext domain
// "sane-backends", which gettext reads in the language of the user's environment (LANGUAGE, then
// LC_ALL, LC_MESSAGES and LANG). A text it has no translation for stays English.

#include <QString>
#include <string>

namespace mscan {

QString saneText(const std::string& english);

} // namespace mscan
