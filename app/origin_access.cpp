// Which web pages may use the scanners: the answers kept in the data folder, and the question put
// to the user on the main thread for a page nobody has answered yet.
#include "app/app.h"
#include "server/origin_decision.h"
#include "server/origin_questions.h"
#include "server/origin_store.h"
#include "server/server.h"
#include "ui/main_window.h"
#include "ui/origin_question.h"

#include <QPointer>

namespace mscan {

void App::askAboutOrigins() {
    origins_ = std::make_shared<OriginStore>(log_);
    QPointer<App> self(this);
    auto ask = [self, main = &mainQueue_](const std::string& origin,
                                          OriginQuestions::Reply reply) -> OriginQuestions::Dismiss {
        // Touched on the main thread alone: the question is put and taken down there, in order.
        struct Shown {
            bool dismissed = false;
            std::function<void()> close;
        };
        auto shown = std::make_shared<Shown>();
        main->post([self, shown, text = shownOrigin(origin), reply = std::move(reply)]() mutable {
            if (!self || shown->dismissed || self->quitting()) return;
            shown->close = OriginQuestion::ask(text, std::move(reply));
        });
        return [main, shown] {
            main->post([shown] {
                shown->dismissed = true;
                if (auto close = std::exchange(shown->close, {})) close();
            });
        };
    };
    auto questions = std::make_shared<OriginQuestions>(std::move(ask), *origins_, pool_, log_);
    // The list in the main window follows every answer.
    origins_->onChange([self, main = &mainQueue_] {
        main->post([self] {
            if (self && self->mainWindow_) self->mainWindow_->refreshOrigins();
        });
    });
    server_->askAboutOrigins(origins_, std::move(questions));
}

void App::forbidOrigin(const std::string& origin) {
    if (!origins_) return;
    log_.add("Достъпът на страницата " + shownOrigin(origin) + " до скенерите е забранен.");
    // Written on the pool: the main thread never waits for the disk.
    pool_.post([store = origins_, origin] { store->forget(origin); });
}

std::vector<std::string> App::allowedOrigins() const {
    return origins_ ? origins_->allowed() : std::vector<std::string>();
}

} // namespace mscan
