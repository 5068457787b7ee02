#include "app/system_facts.h"

#include "base/files.h"
#include "base/text.h"

#include <cstdlib>
#include <initializer_list>
#include <sys/utsname.h>

namespace mscan::SystemFacts {

namespace {

// Where os-release(5) says the file is: the first is the one to read, the second its fallback.
constexpr const char* osReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};
// Far above the file's few lines; a larger one, like one that is no file, names no system.
constexpr std::size_t maxOsReleaseBytes = 64 * 1024;

// A value of os-release: quoted in "..." (backslash escapes the next character) or '...', or
// bare up to white space (backslash escapes there too).
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        quote = value.front();
        value.remove_prefix(1);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quote && c == quote) break;
        if (!quote && (c == ' ' || c == '\t')) break;
        if (c == '\\' && quote != '\'' && i + 1 < value.size()) c = value[++i];
        out += c;
    }
    return out;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = environment(name);
        if (!value.empty()) return value;
    }
    return {};
}

// "bg_BG.UTF-8@euro" gives "bg-BG"; the C locale names no language.
std::string languageTag(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    return text::replaceAll(locale, "_", "-");
}

} // namespace

std::string prettyName(std::string_view content) {
    constexpr std::string_view key = "PRETTY_NAME=";
    std::string found;
    for (const std::string& line : text::split(content, "\n")) {
        std::string_view trimmed = line;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
            trimmed.remove_prefix(1);
        // The last assignment wins, as when a shell sources the file.
        if (trimmed.starts_with(key)) found = unquoted(trimmed.substr(key.size()));
    }
    return text::fromUtf8Lossy(text::trimWhitespaceAndNewlines(found));
}

std::string osVersion() {
    std::string name;
    for (const char* file : osReleaseFiles) {
        // /etc/os-release is a link to /usr/lib/os-release as a rule.
        if (auto read = files::read(file, maxOsReleaseBytes, files::Links::followed)) {
            name = prettyName(read.content);
            break;
        }
    }
    utsname system{};
    std::string kernel = uname(&system) == 0 ? std::string(system.sysname) + " " + system.release : "";
    if (name.empty()) return kernel;
    return kernel.empty() ? name : name + ", " + kernel;
}

std::string preferredLanguage() {
    std::string list = environment("LANGUAGE");
    for (const std::string& entry : text::split(list, ":", true)) {
        std::string tag = languageTag(entry);
        if (!tag.empty()) return tag;
    }
    return languageTag(firstSet({"LC_ALL", "LC_MESSAGES", "LANG"}));
}

std::string localeIdentifier() {
    std::string locale = firstSet({"LC_ALL", "LC_TIME", "LANG"});
    return locale.empty() ? std::string("C") : text::fromUtf8Lossy(locale);
}

} // namespace mscan::SystemFacts
