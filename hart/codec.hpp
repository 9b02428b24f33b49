// HART data fields: how a variable's value goes on the wire by its type and size, most
// significant byte first. FLOAT is IEEE 754 single precision; INTEGER(n) two's complement in n
// bytes; UNSIGNED_INTEGER, ENUMERATED, BIT_ENUMERATED and INDEX(n) unsigned in n bytes;
// PACKED_ASCII(n) n six-bit characters in 3n/4 bytes; DATE day, month and year - 1900.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ddk/value.hpp"

namespace hart {

// A value that cannot be put into its field, or a field that cannot be read.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

// Variable type codes, as the component passes them.
enum class Type : std::int32_t {
    Float = 0,
    Integer = 2,
    Unsigned = 3,
    Enumerated = 4,
    BitEnumerated = 5,
    Index = 6,
    PackedAscii = 8,
    Date = 11,
};

// The name of a type code ("FLOAT", "INTEGER", ...), or "type N" for a code without one.
std::string type_name(std::int32_t type);

// The width in bytes of the field of a variable of `type` and `size` (characters for
// PACKED_ASCII; ignored for FLOAT and DATE). Throws CodecError for a type or size with no field.
std::size_t field_width(std::int32_t type, std::int32_t size);

// Writes `value` into `out`, which is field_width(type, size) bytes long. Integers take whole
// numbers in their range (an empty value is 0); PACKED_ASCII takes a text of at most `size`
// characters, padded with blanks (an empty value is all blanks); DATE takes the number the host
// holds a date as (see date_number) or a text "YYYY-MM-DD", and only a day that exists.
// Throws CodecError with the reason for a value that does not fit.
void encode_field(std::int32_t type, std::int32_t size, const ddk::Value& value, std::span<std::uint8_t> out);
// Reads the field in `in` (field_width bytes): integers as integers, FLOAT as a real, PACKED_ASCII
// as a text without its trailing blanks, DATE as its number (see date_number).
ddk::Value decode_field(std::int32_t type, std::int32_t size, std::span<const std::uint8_t> in);

// The bits of `mask` that a value of a variable sharing a byte occupies: value shifted to the
// mask's lowest bit. Throws CodecError when the value is no whole number or does not fit.
std::uint32_t encode_masked(std::uint32_t mask, const ddk::Value& value);
std::int64_t decode_masked(std::uint32_t mask, std::uint32_t field);

// IEEE 754 single precision, most significant byte first. HART's not-a-number is 7F A0 00 00.
std::array<std::uint8_t, 4> encode_float(float value);
float decode_float(std::span<const std::uint8_t> in);

// HART packed ASCII: the characters 0x20 to 0x5F (blank, digits, upper-case letters and the
// punctuation among them), six bits each, four in three bytes. `text` is padded with blanks to
// `characters` (a multiple of 4). Throws CodecError for a text that is too long or has a
// character outside the set (lower-case letters included; nothing is changed silently).
Bytes pack_ascii(std::string_view text, std::size_t characters);
// All characters of the packed bytes (3 bytes give 4 characters), trailing blanks included.
std::string unpack_ascii(std::span<const std::uint8_t> packed);
// How a character of user text outside the packed-ASCII set is named in a message: a printable
// one as itself in quotes (a whole UTF-8 sequence, so "é" shows as é in a UTF-8 terminal), a
// control character or a byte that is no UTF-8 by its code. `at` is a byte offset in `text`;
// `length` receives the bytes the character takes.
std::string describe_character(std::string_view text, std::size_t at, std::size_t& length);

// A calendar date, years 1900 to 2155. The host holds a date as one number, the three wire bytes
// day, month and year - 1900 read most significant first (2024-02-29 is 0x1D027C); users write it
// as "YYYY-MM-DD".
struct Date {
    int year = 1900;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};
// Parses "YYYY-MM-DD"; throws CodecError for anything else or a day that does not exist.
Date parse_date(std::string_view text);
std::string format_date(const Date& date);
// The three bytes on the wire: day, month, year - 1900.
std::array<std::uint8_t, 3> encode_date(const Date& date);
// The number a date is held as, and back (as it comes: a device may hold a day that does not exist).
std::int64_t date_number(const Date& date);
Date date_of_number(std::int64_t number);
// The wire bytes as they come; a device may send a date that does not exist (day 0, say).
Date decode_date(std::span<const std::uint8_t> in);

// "0A 1B FF": bytes as upper-case hex pairs separated by blanks.
std::string hex(std::span<const std::uint8_t> bytes);
// "0a1bff": bytes as lower-case hex digits, nothing between them (for files).
std::string hex_digits(std::span<const std::uint8_t> bytes);
// Reads hex pairs, with or without blanks, colons or a "0x" prefix per byte. Throws CodecError.
Bytes parse_hex(std::string_view text);

}  // namespace hart
