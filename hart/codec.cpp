#include "hart/codec.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace hart {

namespace {

bool is_integer_type(std::int32_t type) {
    switch (static_cast<Type>(type)) {
        case Type::Integer:
        case Type::Unsigned:
        case Type::Enumerated:
        case Type::BitEnumerated:
        case Type::Index:
            return true;
        default:
            return false;
    }
}

std::string describe(const ddk::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_text()) return "the text \"" + v.as_text() + "\"";
    if (v.is_real()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v.as_real());
        return buf;
    }
    if (v.is_int()) return std::to_string(v.as_int());
    return "empty";
}

// A whole number from an integer, a whole real or an empty value (0).
std::int64_t whole_number(const ddk::Value& v) {
    if (v.is_empty()) return 0;
    if (v.is_int()) return v.as_int();
    if (v.is_real()) {
        double d = v.as_real();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    throw CodecError("expects a whole number, got " + describe(v));
}

}  // namespace

std::string type_name(std::int32_t type) {
    switch (static_cast<Type>(type)) {
        case Type::Float: return "FLOAT";
        case Type::Integer: return "INTEGER";
        case Type::Unsigned: return "UNSIGNED_INTEGER";
        case Type::Enumerated: return "ENUMERATED";
        case Type::BitEnumerated: return "BIT_ENUMERATED";
        case Type::Index: return "INDEX";
        case Type::PackedAscii: return "PACKED_ASCII";
        case Type::Date: return "DATE";
    }
    return "type " + std::to_string(type);
}

std::size_t field_width(std::int32_t type, std::int32_t size) {
    if (type == static_cast<std::int32_t>(Type::Float)) return 4;
    if (type == static_cast<std::int32_t>(Type::Date)) return 3;
    if (is_integer_type(type)) {
        if (size < 1 || size > 4)
            throw CodecError(type_name(type) + " of size " + std::to_string(size) + " has no field (sizes 1 to 4)");
        return static_cast<std::size_t>(size);
    }
    if (type == static_cast<std::int32_t>(Type::PackedAscii)) {
        if (size < 4 || size % 4 != 0)
            throw CodecError("PACKED_ASCII of " + std::to_string(size) +
                             " characters has no field (a multiple of 4 characters)");
        return static_cast<std::size_t>(size) / 4 * 3;
    }
    throw CodecError(type_name(type) + " has no HART field");
}

void encode_field(std::int32_t type, std::int32_t size, const ddk::Value& value, std::span<std::uint8_t> out) {
    const std::size_t width = field_width(type, size);
    if (out.size() != width) throw CodecError("field of " + std::to_string(width) + " bytes given " + std::to_string(out.size()));
    if (value.is_null()) throw CodecError("a null value cannot be sent");
    switch (static_cast<Type>(type)) {
        case Type::Float: {
            if (!value.is_empty() && !value.is_number()) throw CodecError("FLOAT expects a number, got " + describe(value));
            const double d = value.number();
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
                throw CodecError(describe(value) + " is beyond the range of a single-precision FLOAT");
            auto b = encode_float(static_cast<float>(d));
            std::copy(b.begin(), b.end(), out.begin());
            return;
        }
        case Type::PackedAscii: {
            std::string text;
            if (value.is_text())
                text = value.as_text();
            else if (value.is_int())
                text = std::to_string(value.as_int());
            else if (!value.is_empty())
                throw CodecError("PACKED_ASCII expects a text, got " + describe(value));
            auto b = pack_ascii(text, static_cast<std::size_t>(size));
            std::copy(b.begin(), b.end(), out.begin());
            return;
        }
        case Type::Date: {
            Date date;
            if (value.is_text()) {
                date = parse_date(value.as_text());
            } else if (value.is_number()) {
                const std::int64_t n = whole_number(value);
                if (n < 0 || n > 0xFFFFFF) throw CodecError(describe(value) + " is no date number (3 bytes)");
                date = parse_date(format_date(date_of_number(n)));
            } else {
                throw CodecError("DATE expects a date number or a text YYYY-MM-DD, got " + describe(value));
            }
            auto b = encode_date(date);
            std::copy(b.begin(), b.end(), out.begin());
            return;
        }
        default:
            break;
    }
    // The integer types.
    const std::int64_t n = whole_number(value);
    const int bits = static_cast<int>(width) * 8;
    const bool is_signed = type == static_cast<std::int32_t>(Type::Integer);
    const std::int64_t lo = is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
    const std::int64_t hi = is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
    if (n < lo || n > hi)
        throw CodecError(describe(value) + " is outside " + type_name(type) + "(" + std::to_string(size) + "), " +
                         std::to_string(lo) + " to " + std::to_string(hi));
    auto u = static_cast<std::uint64_t>(n);
    for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(u >> (8 * i));
}

ddk::Value decode_field(std::int32_t type, std::int32_t size, std::span<const std::uint8_t> in) {
    const std::size_t width = field_width(type, size);
    if (in.size() != width) throw CodecError("field of " + std::to_string(width) + " bytes given " + std::to_string(in.size()));
    switch (static_cast<Type>(type)) {
        case Type::Float:
            return ddk::Value(static_cast<double>(decode_float(in)));
        case Type::PackedAscii: {
            auto text = unpack_ascii(in);
            text.erase(text.find_last_not_of(' ') + 1);
            return ddk::Value(std::move(text));
        }
        case Type::Date:
            return ddk::Value(static_cast<long long>(date_number(decode_date(in))));
        default:
            break;
    }
    std::uint64_t u = 0;
    for (auto b : in) u = (u << 8) | b;
    if (type == static_cast<std::int32_t>(Type::Integer)) {
        const int bits = static_cast<int>(width) * 8;
        if (u & (std::uint64_t{1} << (bits - 1))) return ddk::Value(static_cast<long long>(u) - (1LL << bits));
    }
    return ddk::Value(static_cast<long long>(u));
}

std::uint32_t encode_masked(std::uint32_t mask, const ddk::Value& value) {
    if (mask == 0) throw CodecError("empty mask");
    if (value.is_null()) throw CodecError("a null value cannot be sent");
    const std::int64_t n = whole_number(value);
    const int shift = std::countr_zero(mask);
    const std::int64_t max = static_cast<std::int64_t>(mask >> shift);
    if (n < 0 || n > max)
    {
        char bits[16];
        std::snprintf(bits, sizeof bits, "0x%02X", mask);
        throw CodecError(describe(value) + " does not fit the bits " + bits + " (0 to " + std::to_string(max) + ")");
    }
    return (static_cast<std::uint32_t>(n) << shift) & mask;
}

std::int64_t decode_masked(std::uint32_t mask, std::uint32_t field) {
    if (mask == 0) return 0;
    return static_cast<std::int64_t>((field & mask) >> std::countr_zero(mask));
}

std::array<std::uint8_t, 4> encode_float(float value) {
    std::uint32_t u = std::isnan(value) ? 0x7FA00000u : std::bit_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u)};
}

float decode_float(std::span<const std::uint8_t> in) {
    if (in.size() != 4) throw CodecError("a FLOAT takes 4 bytes, got " + std::to_string(in.size()));
    std::uint32_t u = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
    return std::bit_cast<float>(u);
}

std::string describe_character(std::string_view text, std::size_t at, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[at]);
    length = 1;
    char code[16];
    if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
    // A UTF-8 sequence: a lead byte and its continuation bytes.
    const std::size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool whole = n > 0 && c < 0xF8 && at + n <= text.size();
    for (std::size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
    if (whole) {
        length = n;
        return "'" + std::string(text.substr(at, n)) + "'";
    }
    std::snprintf(code, sizeof code, "0x%02X", c);
    return std::string("the character ") + code;
}

Bytes pack_ascii(std::string_view text, std::size_t characters) {
    if (characters % 4 != 0) throw CodecError("packed ASCII takes a multiple of 4 characters");
    // Every character in the set is one byte, so the length is checked after the characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x5F) {
            std::size_t length = 1;
            std::string what = describe_character(text, i, length);
            if (c >= 0x61 && c <= 0x7A) what = "lower-case " + what;
            throw CodecError("\"" + std::string(text) + "\": " + what + " at position " + std::to_string(i + 1) +
                             " is not a packed ASCII character (blank, digits, upper-case letters and " +
                             "!\"#$%&'()*+,-./:;<=>?@[\\]^_)");
        }
    }
    if (text.size() > characters)
        throw CodecError("\"" + std::string(text) + "\" has " + std::to_string(text.size()) +
                         " characters, the field holds " + std::to_string(characters));
    Bytes out;
    out.reserve(characters / 4 * 3);
    for (std::size_t i = 0; i < characters; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const auto c = i + j < text.size() ? static_cast<unsigned char>(text[i + j]) : ' ';
            group = (group << 6) | (c & 0x3Fu);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::string unpack_ascii(std::span<const std::uint8_t> packed) {
    if (packed.size() % 3 != 0) throw CodecError("packed ASCII comes in groups of 3 bytes, got " + std::to_string(packed.size()));
    std::string out;
    for (std::size_t i = 0; i < packed.size(); i += 3) {
        std::uint32_t group = (std::uint32_t{packed[i]} << 16) | (std::uint32_t{packed[i + 1]} << 8) | packed[i + 2];
        for (int j = 3; j >= 0; --j) {
            std::uint32_t code = (group >> (6 * j)) & 0x3F;
            // Codes below 0x20 are the letters and signs of 0x40 to 0x5F.
            out.push_back(static_cast<char>(code < 0x20 ? code | 0x40 : code));
        }
    }
    return out;
}

namespace {

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

}  // namespace

Date parse_date(std::string_view text) {
    auto bad = [&](const std::string& why) {
        return CodecError("\"" + std::string(text) + "\" is no date YYYY-MM-DD" + (why.empty() ? "" : ": " + why));
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw bad("");
    auto number = [&](std::size_t pos, std::size_t len) {
        int n = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (text[i] < '0' || text[i] > '9') throw bad("");
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    Date d{number(0, 4), number(5, 2), number(8, 2)};
    if (d.year < 1900 || d.year > 2155) throw bad("HART dates run from 1900 to 2155");
    if (d.month < 1 || d.month > 12) throw bad("no month " + std::to_string(d.month));
    if (d.day < 1 || d.day > days_in(d.year, d.month)) throw bad("no such day");
    return d;
}

std::string format_date(const Date& date) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year, date.month, date.day);
    return buf;
}

std::array<std::uint8_t, 3> encode_date(const Date& date) {
    return {static_cast<std::uint8_t>(date.day), static_cast<std::uint8_t>(date.month),
            static_cast<std::uint8_t>(date.year - 1900)};
}

std::int64_t date_number(const Date& date) {
    return (std::int64_t{date.day & 0xFF} << 16) | (std::int64_t{date.month & 0xFF} << 8) | ((date.year - 1900) & 0xFF);
}

Date date_of_number(std::int64_t number) {
    return {1900 + static_cast<int>(number & 0xFF), static_cast<int>((number >> 8) & 0xFF),
            static_cast<int>((number >> 16) & 0xFF)};
}

Date decode_date(std::span<const std::uint8_t> in) {
    if (in.size() != 3) throw CodecError("a DATE takes 3 bytes, got " + std::to_string(in.size()));
    return {1900 + in[2], in[1], in[0]};
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::string hex_digits(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

Bytes parse_hex(std::string_view text) {
    Bytes out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\n') {
            ++i;
            continue;
        }
        // One token: an optional 0x, then pairs of hex digits.
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != ':' && text[end] != ',' &&
               text[end] != '\n')
            ++end;
        std::string_view token = text.substr(i, end - i);
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token.remove_prefix(2);
        if (token.size() % 2 != 0)
            throw CodecError("\"" + std::string(text.substr(i, end - i)) + "\" is not a whole number of hex bytes");
        for (std::size_t k = 0; k < token.size(); k += 2) {
            int hi = digit(token[k]), lo = digit(token[k + 1]);
            if (hi < 0 || lo < 0) throw CodecError("\"" + std::string(text.substr(i, end - i)) + "\" is not hex");
            out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        i = end;
    }
    if (out.empty()) throw CodecError("no hex bytes given");
    return out;
}

}  // namespace hart
