/*
 * Shifts the bit patterns of the integer alternatives of a variant and tests doubles for NaN or
 * infinity. LShift and RShift both go through one helper. It turns a negative count into a shift
 * the other way, returns a zero count unchanged and dispatches on the held type; double and string
 * alternatives raise an invalid-argument error.
 */
#include "util/binary_shift.hpp"

#include <bit>
#include <limits>

namespace dd::util {

namespace {

enum class Dir { Left, Right };

const char* source(Dir d) { return d == Dir::Left ? "BinaryShift.LShift" : "BinaryShift.RShift"; }

// Shifts the w-bit pattern of v; bits leaving the pattern are dropped, zeros come in.
template <class T>
T shift(T v, std::int32_t count, Dir d) {
    using U = std::make_unsigned_t<T>;
    constexpr int w = std::numeric_limits<U>::digits;
    // Counts of w or more would be undefined for a built-in shift, so they give 0 instead.
    if (count >= w) return T{0};
    // Shifting the unsigned pattern brings zeros in from the left: int16_t -2 shifted right by 1
    // gives 32767.
    U bits = static_cast<U>(v);
    U out = d == Dir::Left ? static_cast<U>(bits << count) : static_cast<U>(bits >> count);
    return static_cast<T>(out);
}

ShiftValue shift_value(const ShiftValue& value, std::int32_t count, Dir d) {
    if (count < 0) {
        if (count == std::numeric_limits<std::int32_t>::min())
            throw ddk::ComError(kOverflow, source(d), "Overflow");
        return shift_value(value, -count, d == Dir::Left ? Dir::Right : Dir::Left);
    }
    if (count == 0) return value;
    if (auto* b = std::get_if<std::uint8_t>(&value)) return shift(*b, count, d);
    if (auto* i = std::get_if<std::int16_t>(&value)) return shift(*i, count, d);
    if (auto* l = std::get_if<std::int32_t>(&value)) return shift(*l, count, d);
    throw ddk::ComError(kInvalidArgument, source(d), "wrong data type");
}

}  // namespace

ShiftValue BinaryShift::LShift(const ShiftValue& value, std::int32_t count) {
    return shift_value(value, count, Dir::Left);
}

ShiftValue BinaryShift::RShift(const ShiftValue& value, std::int32_t count) {
    return shift_value(value, count, Dir::Right);
}

bool IsNaNOrInfinity(double x) {
    auto bits = std::bit_cast<std::uint64_t>(x);
    auto upper = static_cast<std::uint32_t>(bits >> 32);
    return (upper & 0x7FF00000u) == 0x7FF00000u;
}

}  // namespace dd::util
