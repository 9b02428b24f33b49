// The universal replies every device gives the same layout (commands 0, 1, 2, 3, 11, 12, 13, 20),
// one table each, read by one function: the device's identification, `ddhost frame --raw` and the
// scan take their fields from here instead of counting bytes themselves. Offsets count the data
// after the two status bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class FieldKind {
    Marker,       // a byte that must hold `expect`; a reply without it is another reply
    Unsigned,     // a whole number, most significant byte first (of one byte: the bits of `mask`)
    Hex,          // the same, shown as 0x and two hex digits a byte
    Float,        // IEEE 754 single precision
    UnitFloat,    // a unit code and a float after it; the label is numbered and names the unit
    PackedAscii,  // packed ASCII, trailing blanks off
    Latin1,       // one character a byte, trailing blanks and zeros off
    Date,         // day, month, year - 1900; shown YYYY-MM-DD
};

struct UniversalField {
    const char* label;
    std::size_t offset;
    std::size_t width;
    FieldKind kind;
    std::uint8_t mask = 0;    // Unsigned of one byte: the bits it takes (0: all)
    std::uint8_t expect = 0;  // Marker: the value it holds
    bool repeats = false;     // again every `width` bytes while the reply has them ("variable 1", "variable 2", ...)
    bool listed = true;       // printed by `ddhost frame --raw` (the others are told by a summary line)
};

struct UniversalReply {
    std::uint8_t command;
    const char* name;         // "identification": what a refusal says is missing
    std::size_t min_length;   // data bytes it takes
    std::span<const UniversalField> fields;
};

// The table of a command's reply; nullptr for a command that is not universal. Command 11 (find
// by tag) answers with command 0's layout.
const UniversalReply* universal_reply(std::uint8_t command);

struct UniversalValue {
    const UniversalField* field = nullptr;
    std::string label;         // the field's, numbered and with its unit where it repeats
    std::uint64_t number = 0;  // Marker, Unsigned, Hex: the value; UnitFloat: the unit code
    float real = 0;            // Float, UnitFloat
    std::string text;          // as shown
};

struct UniversalDecoding {
    enum class Outcome {
        Decoded,
        Short,    // fewer data bytes than the reply takes
        Foreign,  // a marker byte does not hold its value: this is no such reply
    };
    Outcome outcome = Outcome::Decoded;
    // "no identification (command 0 reply) in these bytes"; empty when decoded.
    std::string refusal;
    // Every field whose bytes are there, in the table's order (also for a short reply).
    std::vector<UniversalValue> values;

    bool decoded() const { return outcome == Outcome::Decoded; }
    // The field of that label (its first, for a repeated one); nullptr when its bytes are missing.
    const UniversalValue* find(std::string_view label) const;
    // The number of a field that is there; std::out_of_range for one that is not.
    std::uint64_t number(std::string_view label) const;
};

// Reads `data` (the bytes after the two status bytes) by the table.
UniversalDecoding decode_universal_reply(const UniversalReply& reply, std::span<const std::uint8_t> data);

// The data after the two status bytes of a reply's data; empty when they are not both there.
std::span<const std::uint8_t> after_status(std::span<const std::uint8_t> data);

}  // namespace host
