#include "host/units.hpp"

namespace host {

namespace {

struct UnitRow {
    int code;
    Dimension dimension;
    double to_base;
};

constexpr UnitRow kUnits[] = {
    {44, Dimension::Length, 0.3048},          // ft
    {45, Dimension::Length, 1.0},             // m
    {47, Dimension::Length, 0.0254},          // in
    {48, Dimension::Length, 0.01},            // cm
    {49, Dimension::Length, 0.001},           // mm
    {40, Dimension::Volume, 0.003785411784},  // US gallons
    {41, Dimension::Volume, 0.001},           // litres
    {42, Dimension::Volume, 0.00454609},      // imperial gallons
    {43, Dimension::Volume, 1.0},             // cubic metres
    {46, Dimension::Volume, 0.158987294928},  // barrels (42 US gallons)
    {111, Dimension::Volume, 0.764554857984}, // cubic yards
    {112, Dimension::Volume, 0.028316846592}, // cubic feet
    {113, Dimension::Volume, 1.6387064e-5},   // cubic inches
};

}  // namespace

std::optional<UnitScale> unit_scale(double code) {
    for (const auto& u : kUnits)
        if (code == u.code) return UnitScale{u.dimension, u.to_base};
    return std::nullopt;
}

std::optional<double> convert_unit(double value, double from, double to) {
    if (from == to) return value;
    const auto a = unit_scale(from), b = unit_scale(to);
    if (!a || !b || a->dimension != b->dimension) return std::nullopt;
    return value * a->to_base / b->to_base;
}

}  // namespace host
