#pragma once
// 16-bit samples to 8 bits: the most significant byte of each sample of a page's rows, packed. A
// 1200 dpi page is hundreds of megabytes, narrowed where it lies before it is encoded; done one byte
// at a time on one core, that took longer than the encoding after it, while the page stayed
// resident at full size.

#include <cstdint>

namespace mscan::narrowing {

// `rowCount` rows of `samples` samples each, `bpr` bytes apart in `in` (at least two bytes a sample),
// packed into `out`, `samples` bytes a row. `out` may be `in`: the page is then narrowed in place,
// each row once the bytes it goes over have been read. On several cores.
void rows(const std::uint8_t* in, std::uint8_t* out, std::int64_t rowCount, std::int64_t bpr,
          std::int64_t samples, bool bigEndian);

} // namespace mscan::narrowing
