#include "host/workflows/units.hpp"

#include <algorithm>
#include <cmath>

#include "host/workflows/workflows.hpp"

namespace host {

namespace {

struct UnitRow {
    int code;  // 0: a unit the description shows that has no code of its own
    const char* text;
    Dimension dimension;
    double to_base;
};

constexpr UnitRow kUnits[] = {
    {44, "ft", Dimension::Length, 0.3048},
    {45, "m", Dimension::Length, 1.0},
    {47, "inch", Dimension::Length, 0.0254},
    {0, "in", Dimension::Length, 0.0254},
    {48, "cm", Dimension::Length, 0.01},
    {49, "mm", Dimension::Length, 0.001},
    {40, "usgal", Dimension::Volume, 0.003785411784},
    {41, "l", Dimension::Volume, 0.001},
    {42, "i gal", Dimension::Volume, 0.00454609},
    {43, "m³", Dimension::Volume, 1.0},
    {46, "bbl", Dimension::Volume, 0.158987294928},
    {111, "yd³", Dimension::Volume, 0.764554857984},
    {112, "ft³", Dimension::Volume, 0.028316846592},
    {113, "in³", Dimension::Volume, 1.6387064e-5},
    {236, "hl", Dimension::Volume, 0.1},
    {244, "dm³", Dimension::Volume, 0.001},
    {245, "cm³", Dimension::Volume, 1e-6},
    {61, "kg", Dimension::Mass, 1.0},
    {62, "t", Dimension::Mass, 1000.0},
    {63, "lb", Dimension::Mass, 0.45359237},
    {64, "ton", Dimension::Mass, 907.18474},
    {0, "mm/s", Dimension::Speed, 0.001},
    {0, "in/s", Dimension::Speed, 0.0254},
};

}  // namespace

std::optional<UnitScale> unit_scale(double code) {
    for (const auto& u : kUnits)
        if (u.code != 0 && code == u.code) return UnitScale{u.dimension, u.to_base};
    return std::nullopt;
}

std::optional<UnitScale> unit_scale_of_text(const std::string& text) {
    for (const auto& u : kUnits)
        if (text == u.text) return UnitScale{u.dimension, u.to_base};
    return std::nullopt;
}

std::optional<double> convert_unit(double value, double from, double to) {
    if (from == to) return value;
    const auto a = unit_scale(from), b = unit_scale(to);
    if (!a || !b || a->dimension != b->dimension) return std::nullopt;
    return value * a->to_base / b->to_base;
}

bool same_quantity(const ddk::Value& a, const std::string& unit_a, const ddk::Value& b, const std::string& unit_b) {
    if (unit_a == unit_b || !a.is_number() || !b.is_number()) return unit_a == unit_b && same_value(a, b);
    const auto sa = unit_scale_of_text(unit_a), sb = unit_scale_of_text(unit_b);
    if (!sa || !sb || sa->dimension != sb->dimension) return false;
    const double x = a.number() * sa->to_base, y = b.number() * sb->to_base;
    // A 4-byte float carries about seven digits; a value converted by the device or a data set
    // editor may differ in the last of them.
    return std::abs(x - y) <= 2e-6 * std::max(std::abs(x), std::abs(y));
}

}  // namespace host
