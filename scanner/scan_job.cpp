#include "scanner/scan_job.h"

#include <cassert>

namespace mscan {

std::optional<ScanJob::Transition> ScanJob::transition(State state, Event event) {
    using S = State;
    // The event moves a scan only from `from`, to `to`.
    auto only = [state](S from, S to) -> std::optional<Transition> {
        if (state != from) return std::nullopt;
        return Transition{to};
    };
    switch (event) {
    case Event::open:
        return only(S::waitingTurn, S::opening);
    case Event::openPanel:
        return only(S::waitingTurn, S::inPanel);
    case Event::selectUnit:
        return only(S::idle, S::selectingUnit);
    case Event::scan:
        return only(S::idle, S::scanning);
    case Event::answered:
        if (state == S::waitingTurn || state == S::idle) return std::nullopt;
        return Transition{S::idle};
    case Event::replaced:
        // It keeps waiting for what it is owed; a scan waiting for its turn, or one whose start
        // failed, is owed nothing.
        switch (state) {
        case S::opening:
        case S::selectingUnit:
            return Transition{state, Owed::answer};
        case S::scanning:
            return Transition{state, Owed::completion};
        case S::inPanel:
            return Transition{state, Owed::panelClosing};
        case S::waitingTurn:
        case S::idle:
            return Transition{state};
        }
        break;
    }
    return std::nullopt;
}

ScanJob::Owed ScanJob::on(Event event) {
    auto step = transition(state_, event);
    assert(step && "an event that cannot happen in this state");
    if (!step) return Owed::nothing;
    state_ = step->next;
    return step->owed;
}

} // namespace mscan
