#pragma once
// A bounded hop to the main thread: the body runs there (directly when the caller is the main
// thread) and the caller waits at most `timeout` for its result. On a time-out the caller goes on
// with nothing; the body is not withdrawn and may still run later, its result dropped.

#include "base/main_queue.h"
#include "base/semaphore.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mscan {

template <typename Body>
auto onMain(MainQueue& main, std::chrono::milliseconds timeout, Body body)
    -> std::optional<decltype(body())> {
    using T = decltype(body());
    if (main.isCurrent()) return body();
    struct Box {
        std::mutex mutex;
        std::optional<T> value;
        Semaphore done;
    };
    auto box = std::make_shared<Box>();
    main.post([box, body = std::move(body)]() mutable {
        auto value = body();
        {
            std::lock_guard lock(box->mutex);
            box->value = std::move(value);
        }
        box->done.release();
    });
    if (!box->done.tryAcquireFor(timeout)) return std::nullopt;
    std::lock_guard lock(box->mutex);
    return std::move(box->value);
}

} // namespace mscan
