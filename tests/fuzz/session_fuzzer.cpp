// Feeds arbitrary bytes as a session helper's messages through the frame reader and the readers of
// option descriptors and bands (a backend's strings and a band's sizes are other people's data):
// they must never crash or read out of bounds, and a descriptor they accept must read back the same
// once written again.
#include "scanner/sane/session_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mscan::SessionProtocol;
    FrameBuffer frames;
    frames.append(reinterpret_cast<const char*>(data), size);
    bool malformed = false;
    while (auto frame = frames.next(malformed)) {
        Reader r(frame->payload);
        if (frame->kind == Kind::band) {
            mscan::BandData band;
            readBand(r, band);
            continue;
        }
        std::uint32_t count = 0;
        if (!r.u32(count)) continue;
        for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
            Descriptor d;
            if (!readDescriptor(r, d)) break;
            Writer w(Kind::optionList);
            writeDescriptor(w, d.d);
            const std::string& again = w.frame();
            Reader reread(std::string_view(again).substr(5));
            Descriptor e;
            if (!readDescriptor(reread, e) || !reread.atEnd()) std::abort();
            Writer w2(Kind::optionList);
            writeDescriptor(w2, e.d);
            if (w2.frame() != again) std::abort();
        }
    }
    return 0;
}
