#include "ui/allowed_origins_view.h"

#include "ui/look.h"

#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>

namespace mscan {

AllowedOriginsView::AllowedOriginsView(std::function<void(const std::string&)> forbid)
    : forbid_(std::move(forbid)), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(4);
}

void AllowedOriginsView::show(const std::vector<std::string>& origins) {
    if (built_ && origins == origins_) return;
    built_ = true;
    origins_ = origins;
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* row = item->widget()) row->deleteLater();
        delete item;
    }
    if (origins_.empty()) {
        rows_->addWidget(Look::label(QStringLiteral("Никоя страница още няма достъп."), false, 12));
        return;
    }
    for (const auto& origin : origins_) {
        QLabel* shown = Look::label(QString::fromStdString(origin), false, 12);
        // An origin is shown as the page sent it: never as markup.
        shown->setTextFormat(Qt::PlainText);
        QWidget* forbid = Look::button(QStringLiteral("Забрани"), [this, origin] { forbid_(origin); });
        rows_->addWidget(Look::row({shown, Look::flexible(), forbid}));
    }
}

} // namespace mscan
