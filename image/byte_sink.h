#pragma once
// Where an encoder puts the bytes of a file, in order, as it makes them: kept in memory for a page that
// waits for its caller, or passed on to a file by a one-shot encoder, which then never holds the file.

#include "image/image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace mscan {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Appends `bytes` to the file; false when they could not be taken, which ends the encoding.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // The file is expected to come to about `bytes` in all: a sink that keeps it can make room once
    // instead of growing by copies.
    virtual void expect(std::size_t bytes) { (void)bytes; }
};

// The file kept in memory.
class BytesSink final : public ByteSink {
public:
    bool write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    void expect(std::size_t bytes) override {
        if (bytes > bytes_.capacity()) bytes_.reserve(bytes);
    }
    Bytes take() { return std::move(bytes_); }

private:
    Bytes bytes_;
};

// The file that `encode(sink)` writes, in memory; nothing when it returned false.
template <typename Encode>
std::optional<Bytes> inMemory(Encode&& encode) {
    BytesSink sink;
    if (!encode(static_cast<ByteSink&>(sink))) return std::nullopt;
    return sink.take();
}

} // namespace mscan
