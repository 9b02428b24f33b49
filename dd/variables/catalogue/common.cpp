#include "variables/catalogue/common.hpp"

#include "model/conditions.hpp"

namespace dd::vars {

bool cond_a(ddk::IKernel& k) {
    return any({eq(read(k, "parOperationCode"), 716), eq(read(k, "parOperationCode"), 572),
                eq(read(k, "parOperationCode"), 858)});
}

bool cond_b(ddk::IKernel& k) {
    return any({eq(read(k, "parOperationCode"), 572), eq(read(k, "parOperationCode"), 858)});
}

bool cond_c(ddk::IKernel& k) { return eq(read(k, "parOperationCode"), 858); }

bool cond_d(ddk::IKernel& k) { return all({cond_a(k), eq(read(k, "parCommAddress"), 0)}); }

bool cond_e(ddk::IKernel& k) {
    return all({cond_a(k), any({eq(read(k, "parLevelUllageMode"), 0), eq(read(k, "parLevelUllageMode"), 2)})});
}

namespace {

// A selection by value: the selector is read once.
template <class T>
T by_unit(ddk::IKernel& k, const char* selector, T ft, T m, T inch, T other) {
    auto v = read(k, selector);
    if (eq(v, 44)) return ft;
    if (eq(v, 45)) return m;
    if (eq(v, 47)) return inch;
    return other;
}

}  // namespace

ddk::Value factor_d(ddk::IKernel& k) {
    return by_unit<ddk::Value>(k, "parDistanceUnit", div(1, 304.8), 0.001, div(1, 25.4), 1);
}

ddk::Value factor_c(ddk::IKernel& k) {
    return by_unit<ddk::Value>(k, "parCustomerUnit", div(1, 304.8), div(1, 1000), div(1, 25.4), 1);
}

ddk::Value factor_i(ddk::IKernel& k) {
    return by_unit<ddk::Value>(k, "parDistanceUnit", div(1, 25.4), 1, div(1, 25.4), 1);
}

std::string unit_l(ddk::IKernel& k) {
    return by_unit<std::string>(k, "parDistanceUnit", "inch", "mm", "inch", "mm");
}

std::string unit_v(ddk::IKernel& k) {
    return by_unit<std::string>(k, "parDistanceUnit", "in/s", "mm/s", "in/s", "mm/s");
}

ddk::Value level_point_max(ddk::IKernel& k) {
    bool service = any({eq(read(k, "parOperationCode"), 47214), eq(read(k, "parOperationCode"), 931),
                        eq(read(k, "parOperationCode"), 572), eq(read(k, "parOperationCode"), 858)});
    if (!service) return 37000;
    struct Row {
        ddk::Value low, high, threshold;
    };
    auto unit = read(k, "parDistanceUnit");
    Row row{22, 37, 22.5};
    if (eq(unit, 44))
        row = {72.178, 121.391, 72.178};
    else if (eq(unit, 47))
        row = {866.142, 1456.69, 866.142};
    else if (eq(unit, 49))
        row = {22000, 37000, 22000};
    return le(read(k, "parAbsMaxMessDist"), row.threshold) ? row.low : row.high;
}

}  // namespace dd::vars
