// Texts, conditions, unit factors and unit texts that many catalogue rows share. Every function
// reads the current values through the kernel when it is called.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ddk/services.hpp"

namespace dd::vars {

// A device text of which only the English segment exists: "|en|" and the text, or the lines
// joined by line breaks.
std::string en(std::string_view text);
std::string en(std::initializer_list<std::string_view> lines);

// Unlock levels on `parOperationCode` (the unlock parameter) and the selectors beside it.
bool user_unlocked(ddk::IKernel& k);     // the user, service or debug code
bool service_unlocked(ddk::IKernel& k);  // the service or debug code
bool debug_unlocked(ddk::IKernel& k);    // the debug code
// User level, and polling address 0 (the loop current follows the measured value).
bool user_unlocked_at_address_0(ddk::IKernel& k);
// User level, and a level/ullage mode in the customer unit (parLevelUllageMode 0 or 2).
bool user_unlocked_in_customer_unit(ddk::IKernel& k);

// Factors from millimetres, read from the current unit selection.
ddk::Value mm_to_distance_unit(ddk::IKernel& k);  // parDistanceUnit: ft 1/304.8, m 0.001, inch 1/25.4, else 1
ddk::Value mm_to_customer_unit(ddk::IKernel& k);  // parCustomerUnit: ft 1/304.8, m 1/1000, inch 1/25.4, else 1
// To the unit a distance parameter is held in: inches under an imperial distance unit (ft, inch),
// millimetres otherwise.
ddk::Value mm_to_held_unit(ddk::IKernel& k);

// Texts of the held units, chosen by parDistanceUnit.
std::string held_length_unit(ddk::IKernel& k);  // ft, inch: "inch"; else "mm"
std::string held_speed_unit(ddk::IKernel& k);   // ft, inch: "in/s"; else "mm/s"

// The maximum of a linearisation level point (also used by the linearisation tool's X type).
ddk::Value level_point_max(ddk::IKernel& k);

}  // namespace dd::vars
