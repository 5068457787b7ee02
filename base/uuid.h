#pragma once

#include <string>

namespace mscan {

// A random (version 4) UUID in its canonical text form with upper-case hexadecimal digits,
// for example "2F1C6A0E-7B3D-4E8A-9C21-5D6F7A8B9C0D".
std::string randomUuid();

} // namespace mscan
