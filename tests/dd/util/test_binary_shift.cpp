// Bit shifting over the three integer widths, and the float test.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/binary_shift.hpp"

using dd::util::ShiftValue;
namespace bs = dd::util::BinaryShift;

// Shifts keep the value's width and type. 16384 shifted left by 1 in int16 gives -32768. A right
// shift fills with zeros, so -1 becomes 32767. A count at or beyond the width gives 0.
TEST(BinaryShift, ShiftTable) {
    using B = std::uint8_t;
    using I = std::int16_t;
    using L = std::int32_t;
    struct Case {
        bool left;
        ShiftValue value;
        std::int32_t count;
        ShiftValue expected;
    };
    // A negative count reverses the direction. RShift(5, -3) is 5 shifted left by 3, which is 40.
    // LShift(-8, -1) is a zero-filling right shift in int32, which is 2147483644.
    const Case cases[] = {
        {true, B{255}, 1, B{254}},
        {true, B{255}, 8, B{0}},
        {true, B{1}, 7, B{128}},
        {true, I{16384}, 1, I{-32768}},
        {true, I{-1}, 1, I{-2}},
        {true, I{12345}, 16, I{0}},
        {true, I{3}, 14, I{-16384}},
        {false, I{-1}, 1, I{32767}},
        {false, I{-32768}, 15, I{1}},
        {false, I{7}, 1, I{3}},
        {false, I{-2}, 16, I{0}},
        {false, L{-1}, 1, L{2147483647}},
        {false, L{-5}, 32, L{0}},
        {true, L{-5}, 32, L{0}},
        {true, L{1}, 31, L{std::numeric_limits<std::int32_t>::min()}},
        {false, B{200}, 3, B{25}},
        // a negative count shifts the other way
        {false, I{5}, -3, I{40}},
        {true, L{-8}, -1, L{2147483644}},
        // a count of 0 returns any value unchanged
        {true, std::string("text"), 0, std::string("text")},
        {false, 2.5, 0, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        auto out = c.left ? bs::LShift(c.value, c.count) : bs::RShift(c.value, c.count);
        // Comparing index() first makes sure the result holds the same alternative of the variant,
        // not merely an equal value.
        EXPECT_EQ(out.index(), c.expected.index());  // the result keeps the value's kind
        EXPECT_EQ(out, c.expected);
    }
    // For the same value, a negative right-shift count and the matching positive left-shift count
    // must give the same result.
    EXPECT_EQ(bs::RShift(I{-300}, -3), bs::LShift(I{-300}, 3));
}

// Text and double values are rejected with a nonzero count. The error number, the source (which
// names the direction) and the description are all fixed.
TEST(BinaryShift, WrongDataTypeAndOverflow) {
    for (bool left : {true, false}) {
        for (const ShiftValue& v : {ShiftValue(std::string("text")), ShiftValue(2.5)}) {
            try {
                left ? bs::LShift(v, 1) : bs::RShift(v, 1);
                ADD_FAILURE() << "no error";
            } catch (const ddk::ComError& e) {
                EXPECT_EQ(static_cast<std::uint32_t>(e.Number()), 0x80070057u);
                EXPECT_EQ(e.Source(), left ? "BinaryShift.LShift" : "BinaryShift.RShift");
                EXPECT_EQ(e.Description(), "wrong data type");
            }
        }
    }
    // A negative count of the text checks the kind in the other direction.
    try {
        // The source reported is RShift, so a negative count flips the direction before the type
        // check runs.
        bs::LShift(std::string("t"), -1);
        ADD_FAILURE() << "no error";
    } catch (const ddk::ComError& e) {
        EXPECT_EQ(e.Source(), "BinaryShift.RShift");
    }
    // The smallest int32 count has no positive counterpart to flip to. LShift reports "Overflow",
    // and RShift throws as well.
    const auto min = std::numeric_limits<std::int32_t>::min();
    try {
        bs::LShift(std::int16_t{1}, min);
        ADD_FAILURE() << "no error";
    } catch (const ddk::ComError& e) {
        EXPECT_EQ(e.Description(), "Overflow");
    }
    EXPECT_THROW(bs::RShift(std::int32_t{1}, min), ddk::ComError);
}

// Only the two infinities and NaNs, including negated and signalling NaN, count. Finite values do
// not, down to the smallest denormal and up to the largest double.
TEST(FloatTest, NaNAndInfinityOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, std::nan(""), -std::nan(""), std::numeric_limits<double>::signaling_NaN()})
        EXPECT_TRUE(dd::util::IsNaNOrInfinity(x)) << x;
    for (double x : {0.0, -0.0, 1.0, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()})
        EXPECT_FALSE(dd::util::IsNaNOrInfinity(x)) << x;
}
