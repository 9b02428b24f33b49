// Engineering units by their HART codes, for quantities the host must keep physical when a unit
// changes (lengths and volumes): a value in one unit expressed in another.
#pragma once

#include <optional>

namespace host {

enum class Dimension { Length, Volume };

struct UnitScale {
    Dimension dimension;
    double to_base;  // metres or cubic metres per unit
};

// The scale of a unit code; nullopt for a code that is no length or volume the host knows.
std::optional<UnitScale> unit_scale(double code);
// `value` in unit `from` expressed in unit `to`; nullopt when either is unknown or the two measure
// different things. The same code gives the value unchanged.
std::optional<double> convert_unit(double value, double from, double to);

}  // namespace host
