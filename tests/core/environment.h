/*
 * Remembers what each variable held before its first change and writes it back on destruction; the
 * environment belongs to the whole process, so other threads must not use it meanwhile.
 */
#pragma once
// Sets environment variables for one test and puts the previous values back afterwards.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace mscan {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        // Later changes must not overwrite the first record, or a set() after an unset() would
        // restore the test's own state.
        if (saved_.count(name)) return;
        const char* value = std::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace mscan
