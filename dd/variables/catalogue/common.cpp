/*
 * Builds English-tagged device texts, unlock tests on the unlock parameter, unit factors, unit
 * texts and a level-point limit chosen from the current unit selections. Each function reads its
 * parameters through the kernel on every call, so results follow the device state. The factor
 * constants are built once and picked by pointer through one shared selector.
 */
#include "variables/catalogue/common.hpp"

#include "device_codes.hpp"
#include "model/conditions.hpp"

namespace dd::vars {

// The tag comes first, and each line after the first is preceded by a carriage return and line
// feed: {"a", "b"} gives the tag, a, the line break, then b. An empty list gives the bare tag.
std::string en(std::initializer_list<std::string_view> lines) {
    std::string text = "|en|";
    bool first = true;
    for (auto line : lines) {
        if (!first) text += "\r\n";
        text += line;
        first = false;
    }
    return text;
}

std::string en(std::string_view text) { return en({text}); }

namespace {

// The unlock parameter compared with one access code; every comparison reads it afresh.
bool unlock_is(ddk::IKernel& k, std::int32_t code) { return eq(read(k, "parOperationCode"), code); }

}  // namespace

// All three comparisons are evaluated before any combines them, so the unlock parameter is read
// three times per call.
bool user_unlocked(ddk::IKernel& k) {
    return any({unlock_is(k, ktv::kUserCode), unlock_is(k, ktv::kServiceCode), unlock_is(k, ktv::kDebugCode)});
}

bool service_unlocked(ddk::IKernel& k) {
    return any({unlock_is(k, ktv::kServiceCode), unlock_is(k, ktv::kDebugCode)});
}

bool debug_unlocked(ddk::IKernel& k) { return unlock_is(k, ktv::kDebugCode); }

bool user_unlocked_at_address_0(ddk::IKernel& k) {
    return all({user_unlocked(k), eq(read(k, "parCommAddress"), 0)});
}

bool user_unlocked_in_customer_unit(ddk::IKernel& k) {
    return all({user_unlocked(k),
                any({eq(read(k, "parLevelUllageMode"), 0), eq(read(k, "parLevelUllageMode"), 2)})});
}

namespace {

// A selection by value: the selector is read once. The choices are constants, made once.
template <class T>
T by_unit(ddk::IKernel& k, const char* selector, T ft, T m, T inch, T other) {
    // Codes 44, 45 and 47 pick the ft, m and inch choices; any other code, such as 49, falls to
    // the last argument.
    auto v = read(k, selector);
    if (eq(v, 44)) return ft;
    if (eq(v, 45)) return m;
    if (eq(v, 47)) return inch;
    return other;
}

const ddk::Value mm_factor_ft = div(1, 304.8);
const ddk::Value mm_factor_inch = div(1, 25.4);
const ddk::Value mm_factor_m_by_division = div(1, 1000);
const ddk::Value mm_factor_m = 0.001;
const ddk::Value mm_factor_mm = 1;

}  // namespace

ddk::Value mm_to_distance_unit(ddk::IKernel& k) {
    // The choices are passed as pointers to the constants above, and the selected pointer is
    // dereferenced into the returned value.
    return *by_unit(k, "parDistanceUnit", &mm_factor_ft, &mm_factor_m, &mm_factor_inch, &mm_factor_mm);
}

ddk::Value mm_to_customer_unit(ddk::IKernel& k) {
    return *by_unit(k, "parCustomerUnit", &mm_factor_ft, &mm_factor_m_by_division, &mm_factor_inch, &mm_factor_mm);
}

ddk::Value mm_to_held_unit(ddk::IKernel& k) {
    return *by_unit(k, "parDistanceUnit", &mm_factor_inch, &mm_factor_mm, &mm_factor_inch, &mm_factor_mm);
}

std::string held_length_unit(ddk::IKernel& k) {
    return by_unit(k, "parDistanceUnit", "inch", "mm", "inch", "mm");
}

std::string held_speed_unit(ddk::IKernel& k) {
    return by_unit(k, "parDistanceUnit", "in/s", "mm/s", "in/s", "mm/s");
}

ddk::Value level_point_max(ddk::IKernel& k) {
    bool service = any({unlock_is(k, ktv::kWhgServiceCode), unlock_is(k, ktv::kServiceViewCode),
                        unlock_is(k, ktv::kServiceCode), unlock_is(k, ktv::kDebugCode)});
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
    // With parDistanceUnit 45 the default row applies: a maximum distance of 20 is at most 22.5
    // and gives 22, while 30 gives 37. Without any of the four service-level codes the limit is
    // 37000 whatever the unit.
    return le(read(k, "parAbsMaxMessDist"), row.threshold) ? row.low : row.high;
}

}  // namespace dd::vars
