#include "ui/origin_question.h"

#include "core/app_info.h"
#include "ui/main_thread.h"
#include "ui/window_front.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>

namespace mscan::OriginQuestion {

QString message(const std::string& shown) {
    return QStringLiteral("Страницата ") + QString::fromStdString(shown) +
           QStringLiteral(" иска да използва скенерите на този компютър.");
}

std::function<void()> ask(const std::string& shown, std::function<void(bool allowed)> reply) {
    assert(ui::onMainThread());
    // The look of Look::alert, without its modal wait: other questions, and the rest of the
    // program, go on while this one is open.
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QString::fromStdString(AppInfo::name()));
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(message(shown));
    QPushButton* allow = box->addButton(QString::fromUtf8(allowTitle), QMessageBox::AcceptRole);
    QPushButton* refuse = box->addButton(QString::fromUtf8(refuseTitle), QMessageBox::RejectRole);
    // A page can bring the question up while the user types: a stray Return must not allow it.
    box->setDefaultButton(refuse);
    box->setEscapeButton(refuse);
    auto pending = std::make_shared<std::function<void(bool)>>(std::move(reply));
    QObject::connect(box, &QMessageBox::finished, box, [box, allow, pending] {
        if (auto answer = std::exchange(*pending, {})) answer(box->clickedButton() == allow);
    });
    ui::showInFront(box);
    QPointer<QMessageBox> open(box);
    return [open, pending] {
        *pending = {};
        if (open) open->close();
    };
}

} // namespace mscan::OriginQuestion
