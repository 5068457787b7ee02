#include "scanner/scan_job.h"

#include <cassert>

namespace mscan {

std::optional<ScanJob::Transition> ScanJob::transition(State state, Event event) {
    using S = State;
    switch (event) {
    case Event::open:
        if (state == S::waitingTurn) return Transition{S::opening};
        break;
    case Event::openPanel:
        if (state == S::waitingTurn) return Transition{S::inPanel};
        break;
    case Event::selectUnit:
        if (state == S::idle) return Transition{S::selectingUnit};
        break;
    case Event::scan:
        if (state == S::idle) return Transition{S::scanning};
        break;
    case Event::answered:
        if (state != S::waitingTurn && state != S::idle) return Transition{S::idle};
        break;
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
