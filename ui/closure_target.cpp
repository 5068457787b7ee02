#include "ui/closure_target.h"

namespace mscan {

void ClosureTarget::run() {
    if (f) f();
}

} // namespace mscan
