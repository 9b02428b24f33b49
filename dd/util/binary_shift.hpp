// Shifting the bit pattern of an unsigned byte, a 16-bit integer or a 32-bit long, and a test
// for doubles that are not finite.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "ddk/com.hpp"

namespace dd::util {

// A dynamically typed value as the shift operations receive it.
using ShiftValue = std::variant<std::uint8_t, std::int16_t, std::int32_t, double, std::string>;

namespace BinaryShift {
ShiftValue LShift(const ShiftValue& value, std::int32_t count);
ShiftValue RShift(const ShiftValue& value, std::int32_t count);
}  // namespace BinaryShift

bool IsNaNOrInfinity(double x);

// The status number of the "wrong data type" error.
inline constexpr ddk::HResult kInvalidArgument = ddk::E_INVALIDARG;
// The status number of an arithmetic overflow.
inline constexpr ddk::HResult kOverflow = static_cast<ddk::HResult>(0x800A0006u);

}  // namespace dd::util
