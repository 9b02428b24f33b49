// HART data fields: every wire type both ways, packed ASCII, dates, masks and the values that do
// not fit.
#include <gtest/gtest.h>

#include <cmath>

#include "hart/codec.hpp"

namespace {

constexpr std::int32_t kFloat = 0, kInteger = 2, kUnsigned = 3, kEnumerated = 4, kBitEnumerated = 5, kIndex = 6,
                       kPackedAscii = 8, kDate = 11;

hart::Bytes encode(std::int32_t type, std::int32_t size, const ddk::Value& v) {
    hart::Bytes out(hart::field_width(type, size), 0xEE);
    hart::encode_field(type, size, v, out);
    return out;
}

}  // namespace

TEST(HartCodec, EveryWireTypeRoundTrips) {
    struct Case {
        std::int32_t type, size;
        ddk::Value value;
        const char* wire;
    };
    const Case cases[] = {
        {kFloat, 0, 1.0, "3F 80 00 00"},
        {kFloat, 0, -2.5, "C0 20 00 00"},
        {kFloat, 0, 0.0, "00 00 00 00"},
        {kFloat, 0, 12.25, "41 44 00 00"},
        {kInteger, 1, -1, "FF"},
        {kInteger, 1, 127, "7F"},
        {kInteger, 1, -128, "80"},
        {kInteger, 2, -2, "FF FE"},
        {kInteger, 2, 371, "01 73"},
        {kInteger, 4, -100000, "FF FE 79 60"},
        {kUnsigned, 1, 255, "FF"},
        {kUnsigned, 2, 716, "02 CC"},
        {kUnsigned, 3, 0x123456, "12 34 56"},
        {kUnsigned, 4, 4294967295LL, "FF FF FF FF"},
        {kEnumerated, 1, 44, "2C"},
        {kEnumerated, 2, 513, "02 01"},
        {kBitEnumerated, 1, 0xC1, "C1"},
        {kIndex, 1, 88, "58"},
        {kPackedAscii, 8, "ABCD", "04 20 C4 82 08 20"},
        {kPackedAscii, 8, "TAG-0815", "50 11 ED C3 8C 75"},
        {kPackedAscii, 16, "LEVEL @ [TANK]_", "30 55 85 32 00 20 6D 40 4E 2D D7 E0"},
        {kDate, 0, "2024-02-29", "1D 02 7C"},
        {kDate, 0, "1900-01-01", "01 01 00"},
        {kDate, 0, "2155-12-31", "1F 0C FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        auto bytes = encode(c.type, c.size, c.value);
        EXPECT_EQ(hart::hex(bytes), c.wire);
        auto back = hart::decode_field(c.type, c.size, bytes);
        // A date comes back as the number the host holds it as.
        if (c.type == kDate)
            EXPECT_EQ(hart::format_date(hart::date_of_number(back.as_int())), c.value.as_text());
        else
            EXPECT_EQ(back, c.value);
    }
}

TEST(HartCodec, DatesAreHeldAsTheNumberOfTheirWireBytes) {
    EXPECT_EQ(hart::decode_field(kDate, 3, hart::Bytes{0x1D, 0x02, 0x7C}), ddk::Value(0x1D027C));
    EXPECT_EQ(hart::hex(encode(kDate, 3, 0x1D027C)), "1D 02 7C");
    EXPECT_EQ(hart::hex(encode(kDate, 3, "2024-02-29")), "1D 02 7C");
    EXPECT_EQ(hart::date_number({2024, 2, 29}), 0x1D027C);
    EXPECT_EQ(hart::date_of_number(0x1D027C), (hart::Date{2024, 2, 29}));
    // A device may hold a day that does not exist; it reads as it is but is not sent.
    EXPECT_EQ(hart::decode_field(kDate, 3, hart::Bytes{0, 0, 0}), ddk::Value(0));
    EXPECT_THROW(encode(kDate, 3, 0), hart::CodecError);
    EXPECT_THROW(encode(kDate, 3, 0x1000000), hart::CodecError);
}

TEST(HartCodec, FieldWidthsFollowTypeAndSize) {
    EXPECT_EQ(hart::field_width(kFloat, 0), 4u);
    EXPECT_EQ(hart::field_width(kDate, 3), 3u);
    EXPECT_EQ(hart::field_width(kUnsigned, 3), 3u);
    EXPECT_EQ(hart::field_width(kEnumerated, 2), 2u);
    EXPECT_EQ(hart::field_width(kPackedAscii, 8), 6u);
    EXPECT_EQ(hart::field_width(kPackedAscii, 16), 12u);
    EXPECT_EQ(hart::field_width(kPackedAscii, 32), 24u);
    EXPECT_THROW(hart::field_width(kInteger, 0), hart::CodecError);
    EXPECT_THROW(hart::field_width(kInteger, 5), hart::CodecError);
    EXPECT_THROW(hart::field_width(kPackedAscii, 6), hart::CodecError);
    EXPECT_THROW(hart::field_width(7, 1), hart::CodecError);
}

TEST(HartCodec, DecodingKeepsTheWireMeaning) {
    // A packed text comes back without its padding blanks; an empty one as the empty text.
    EXPECT_EQ(hart::decode_field(kPackedAscii, 8, hart::pack_ascii("", 8)), ddk::Value(""));
    EXPECT_EQ(hart::unpack_ascii(hart::pack_ascii("AB", 4)), "AB  ");
    // Every packed code reads back as its character.
    std::string all;
    for (int c = 0x20; c <= 0x5F; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(hart::unpack_ascii(hart::pack_ascii(all, 64)), all);
    // Two's complement only for INTEGER.
    EXPECT_EQ(hart::decode_field(kInteger, 2, hart::Bytes{0x80, 0x00}), ddk::Value(-32768));
    EXPECT_EQ(hart::decode_field(kUnsigned, 2, hart::Bytes{0x80, 0x00}), ddk::Value(32768));
    // Floats: the single-precision value; HART's not-a-number.
    EXPECT_EQ(hart::decode_field(kFloat, 0, hart::Bytes{0x3D, 0xCC, 0xCC, 0xCD}), ddk::Value(double(0.1f)));
    EXPECT_EQ(hart::hex(encode(kFloat, 0, std::nan(""))), "7F A0 00 00");
    EXPECT_TRUE(std::isnan(hart::decode_field(kFloat, 0, hart::Bytes{0x7F, 0xA0, 0, 0}).as_real()));
}

TEST(HartCodec, EmptyValuesSendZeroOrBlanks) {
    EXPECT_EQ(hart::hex(encode(kUnsigned, 2, ddk::Value())), "00 00");
    EXPECT_EQ(hart::hex(encode(kFloat, 0, ddk::Value())), "00 00 00 00");
    EXPECT_EQ(encode(kPackedAscii, 8, ddk::Value()), hart::pack_ascii("        ", 8));
    // Whole reals are whole numbers; integers are texts of packed fields.
    EXPECT_EQ(hart::hex(encode(kInteger, 1, 3.0)), "03");
    EXPECT_EQ(encode(kPackedAscii, 8, 12345), hart::pack_ascii("12345", 8));
}

TEST(HartCodec, ValuesThatDoNotFitAreRejectedWithTheReason) {
    struct Case {
        std::int32_t type, size;
        ddk::Value value;
        const char* reason;
    };
    const Case cases[] = {
        {kInteger, 1, 128, "outside INTEGER(1), -128 to 127"},
        {kInteger, 2, -32769, "outside INTEGER(2)"},
        {kUnsigned, 1, 256, "outside UNSIGNED_INTEGER(1), 0 to 255"},
        {kUnsigned, 3, -1, "outside UNSIGNED_INTEGER(3)"},
        {kEnumerated, 1, 1.5, "expects a whole number, got 1.5"},
        {kIndex, 1, "88", "expects a whole number, got the text \"88\""},
        {kUnsigned, 2, ddk::Null{}, "null"},
        {kFloat, 0, "1.0", "FLOAT expects a number"},
        {kFloat, 0, 1e39, "beyond the range of a single-precision FLOAT"},
        {kPackedAscii, 8, "TOO LONG!", "has 9 characters, the field holds 8"},
        {kPackedAscii, 8, "tag", "lower-case 't' at position 1 is not a packed ASCII character"},
        {kPackedAscii, 8, "A`B", "'`' at position 2"},
        {kPackedAscii, 8, "A\tB", "the character 0x09 at position 2"},
        {kPackedAscii, 8, "A\xC3\x84", "'\xC3\x84' at position 2"},  // a UTF-8 character as itself
        {kPackedAscii, 8, "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84", "'\xC3\x84' at position 1"},
        {kPackedAscii, 8, "A\xC3", "the character 0xC3 at position 2"},  // no UTF-8
        {kPackedAscii, 8, 1.5, "PACKED_ASCII expects a text"},
        {kDate, 0, "29.02.2024", "is no date YYYY-MM-DD"},
        {kDate, 0, "2023-02-29", "no such day"},
        {kDate, 0, "2024-13-01", "no month 13"},
        {kDate, 0, "1899-12-31", "from 1900 to 2155"},
        {kDate, 0, ddk::Value(), "DATE expects a date number or a text YYYY-MM-DD, got empty"},
        {kDate, 0, 0x1E0200, "\"1900-02-30\" is no date YYYY-MM-DD: no such day"},
    };
    for (const auto& c : cases) {
        try {
            encode(c.type, c.size, c.value);
            ADD_FAILURE() << "accepted: " << c.reason;
        } catch (const hart::CodecError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(HartCodec, MaskedValuesShareOneByte) {
    // Hardware revision in bits 7 to 3, signalling code in bits 2 to 0.
    const std::uint32_t field = hart::encode_masked(0xF8, 5) | hart::encode_masked(0x07, 6);
    EXPECT_EQ(field, 0x2Eu);
    EXPECT_EQ(hart::decode_masked(0xF8, field), 5);
    EXPECT_EQ(hart::decode_masked(0x07, field), 6);
    EXPECT_EQ(hart::encode_masked(0xF8, 31), 0xF8u);
    EXPECT_EQ(hart::encode_masked(0x07, ddk::Value()), 0u);
    EXPECT_THROW(hart::encode_masked(0xF8, 32), hart::CodecError);
    EXPECT_THROW(hart::encode_masked(0x07, -1), hart::CodecError);
    EXPECT_THROW(hart::encode_masked(0x07, "1"), hart::CodecError);
}

TEST(HartCodec, HexTextsParseInTheUsualForms) {
    EXPECT_EQ(hart::parse_hex("06 80 00"), (hart::Bytes{0x06, 0x80, 0x00}));
    EXPECT_EQ(hart::parse_hex("068000"), (hart::Bytes{0x06, 0x80, 0x00}));
    EXPECT_EQ(hart::parse_hex("0x06,0x80:ff"), (hart::Bytes{0x06, 0x80, 0xFF}));
    EXPECT_THROW(hart::parse_hex(""), hart::CodecError);
    EXPECT_THROW(hart::parse_hex("068"), hart::CodecError);
    EXPECT_THROW(hart::parse_hex("06 8G"), hart::CodecError);
}
