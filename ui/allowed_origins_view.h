#pragma once
// The web pages allowed to use the scanners, one row each with the button that takes the
// permission back. Main thread only.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace mscan {

class AllowedOriginsView final : public QWidget {
public:
    // `forbid` runs with the origin of the row whose "Забрани" was pressed.
    explicit AllowedOriginsView(std::function<void(const std::string& origin)> forbid);

    // Shows `origins` in their order; rebuilds the rows only when the list changed, so that a
    // refresh does not take the keyboard's focus from a button.
    void show(const std::vector<std::string>& origins);
    const std::vector<std::string>& shown() const { return origins_; }

private:
    std::function<void(const std::string&)> forbid_;
    std::vector<std::string> origins_;
    QVBoxLayout* rows_ = nullptr;
    bool built_ = false;
};

} // namespace mscan
