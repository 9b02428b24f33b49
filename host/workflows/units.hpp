// Engineering units, for quantities the host must keep or compare physically across a change of
// unit (lengths, volumes, masses, speeds): by their HART codes and by the texts the description
// shows for them.
#pragma once

#include <optional>
#include <string>

#include "ddk/value.hpp"

namespace host {

enum class Dimension { Length, Volume, Mass, Speed };

struct UnitScale {
    Dimension dimension;
    double to_base;  // metres, cubic metres, kilograms or metres per second per unit
};

// The scale of a unit code; nullopt for a code that is none of the units the host knows.
std::optional<UnitScale> unit_scale(double code);
// The scale of a unit as the description writes it ("m", "inch", "m³", "mm/s").
std::optional<UnitScale> unit_scale_of_text(const std::string& text);
// `value` in unit `from` expressed in unit `to`; nullopt when either is unknown or the two measure
// different things. The same code gives the value unchanged.
std::optional<double> convert_unit(double value, double from, double to);
// Whether two values with their unit texts are the same quantity: numbers in known units of one
// kind compared physically (as far as 4-byte floats carry), 15 m and 15 ft differ, 500 mm and
// 19.685 inch do not; otherwise the units must be the same and the values equal as a download
// judges them (same_value).
bool same_quantity(const ddk::Value& a, const std::string& unit_a, const ddk::Value& b, const std::string& unit_b);

}  // namespace host
