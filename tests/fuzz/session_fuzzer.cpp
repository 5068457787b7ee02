// Feeds arbitrary bytes as the messages of a session through the frame reader and the protocol's
// own decoder (a backend's strings and a band's sizes are other people's data): it must never crash
// or read out of bounds, and a message it accepts must, once encoded again, decode to what encodes
// the same.
#include "scanner/sane_common/session_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mscan::SessionProtocol;
    FrameBuffer frames;
    frames.append(reinterpret_cast<const char*>(data), size);
    bool malformed = false;
    while (auto frame = frames.next(malformed)) {
        auto message = decodeAny(*frame);
        if (!message) continue;
        std::string again = encodeAny(*message);
        FrameBuffer reread;
        reread.append(again.data(), again.size());
        auto reframed = reread.next(malformed);
        if (!reframed) std::abort();
        auto second = decodeAny(*reframed);
        if (!second || second->index() != message->index() || encodeAny(*second) != again) std::abort();
    }
    return 0;
}
