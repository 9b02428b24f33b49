#include "host/link/universal.hpp"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "hart/codec.hpp"

namespace host {

namespace {

using K = FieldKind;

// Command 0 (and 11). The fields `frame --raw` lists come first, in the order it lists them; the
// rest it tells in its identity line. From HART 6 on bytes 1 and 2 are one expanded device type;
// HART 7 adds the manufacturer's 16-bit code at bytes 17 and 18.
constexpr UniversalField kIdentification[] = {
    {"device id", 9, 3, K::Hex},
    {"request preambles", 3, 1, K::Unsigned},
    {"software revision", 6, 1, K::Unsigned},
    {"hardware revision", 7, 1, K::Unsigned, 0xF8},
    {"expansion", 0, 1, K::Marker, 0, 254, false, false},
    {"manufacturer", 1, 1, K::Unsigned, 0, 0, false, false},
    {"device type", 2, 1, K::Unsigned, 0, 0, false, false},
    {"expanded device type", 1, 2, K::Hex, 0, 0, false, false},
    {"universal revision", 4, 1, K::Unsigned, 0, 0, false, false},
    {"device revision", 5, 1, K::Unsigned, 0, 0, false, false},
    {"physical signaling", 7, 1, K::Unsigned, 0x07, 0, false, false},
    {"flags", 8, 1, K::Hex, 0, 0, false, false},
    {"manufacturer code", 17, 2, K::Unsigned, 0, 0, false, false},
};

constexpr UniversalField kPrimaryVariable[] = {
    {"PV unit code", 0, 1, K::Unsigned},
    {"PV", 1, 4, K::Float},
};

constexpr UniversalField kCurrentAndPercent[] = {
    {"loop current (mA)", 0, 4, K::Float},
    {"percent of range", 4, 4, K::Float},
};

constexpr UniversalField kDynamicVariables[] = {
    {"loop current (mA)", 0, 4, K::Float},
    {"variable", 4, 5, K::UnitFloat, 0, 0, true},
};

constexpr UniversalField kMessage[] = {
    {"message", 0, 24, K::PackedAscii},
};

constexpr UniversalField kTagDescriptorDate[] = {
    {"tag", 0, 6, K::PackedAscii},
    {"descriptor", 6, 12, K::PackedAscii},
    {"date", 18, 3, K::Date},
};

constexpr UniversalField kLongTag[] = {
    {"long tag", 0, 32, K::Latin1},
};

constexpr UniversalReply kReplies[] = {
    {0, "identification", 12, kIdentification},
    {1, "primary variable", 5, kPrimaryVariable},
    {2, "loop current and percent of range", 8, kCurrentAndPercent},
    {3, "loop current and dynamic variables", 9, kDynamicVariables},
    {12, "message", 24, kMessage},
    {13, "tag, descriptor and date", 21, kTagDescriptorDate},
    {20, "long tag", 32, kLongTag},
};

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::uint64_t unsigned_of(std::span<const std::uint8_t> bytes) {
    std::uint64_t u = 0;
    for (auto b : bytes) u = (u << 8) | b;
    return u;
}

UniversalValue value_of(const UniversalField& f, std::span<const std::uint8_t> bytes, std::size_t repetition) {
    UniversalValue v;
    v.field = &f;
    v.label = f.repeats ? fmt::format("{} {}", f.label, repetition) : f.label;
    switch (f.kind) {
        case K::Marker:
        case K::Unsigned:
            v.number = f.mask ? static_cast<std::uint64_t>(hart::decode_masked(f.mask, bytes[0])) : unsigned_of(bytes);
            v.text = std::to_string(v.number);
            break;
        case K::Hex:
            v.number = unsigned_of(bytes);
            v.text = fmt::format("0x{:0{}X}", v.number, 2 * f.width);
            break;
        case K::Float:
            v.real = hart::decode_float(bytes);
            v.text = fmt::format("{:g}", v.real);
            break;
        case K::UnitFloat:
            v.number = bytes[0];
            v.real = hart::decode_float(bytes.subspan(1, 4));
            v.label += fmt::format(" (unit {})", v.number);
            v.text = fmt::format("{:g}", v.real);
            break;
        case K::PackedAscii:
            v.text = trimmed(hart::unpack_ascii(bytes));
            break;
        case K::Latin1:
            v.text = trimmed(std::string(bytes.begin(), bytes.end()));
            break;
        case K::Date:
            v.text = hart::format_date(hart::decode_date(bytes));
            break;
    }
    return v;
}

}  // namespace

const UniversalReply* universal_reply(std::uint8_t command) {
    if (command == 11) command = 0;
    for (const auto& r : kReplies)
        if (r.command == command) return &r;
    return nullptr;
}

std::span<const std::uint8_t> after_status(std::span<const std::uint8_t> data) {
    return data.size() < 2 ? std::span<const std::uint8_t>() : data.subspan(2);
}

const UniversalValue* UniversalDecoding::find(std::string_view label) const {
    for (const auto& v : values)
        if (v.field->label == label) return &v;
    return nullptr;
}

std::uint64_t UniversalDecoding::number(std::string_view label) const {
    const auto* v = find(label);
    if (!v) throw std::out_of_range("the reply carries no " + std::string(label));
    return v->number;
}

UniversalDecoding decode_universal_reply(const UniversalReply& reply, std::span<const std::uint8_t> data) {
    UniversalDecoding out;
    bool marked = true;
    for (const auto& f : reply.fields) {
        for (std::size_t at = f.offset, n = 1; at + f.width <= data.size(); at += f.width, ++n) {
            out.values.push_back(value_of(f, data.subspan(at, f.width), n));
            if (f.kind == K::Marker && out.values.back().number != f.expect) marked = false;
            if (!f.repeats) break;
        }
    }
    if (data.size() < reply.min_length) out.outcome = UniversalDecoding::Outcome::Short;
    else if (!marked) out.outcome = UniversalDecoding::Outcome::Foreign;
    if (!out.decoded()) out.refusal = fmt::format("no {} (command {} reply) in these bytes", reply.name, reply.command);
    return out;
}

}  // namespace host
