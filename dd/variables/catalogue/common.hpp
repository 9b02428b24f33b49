// Conditions, unit factors and unit texts that many catalogue rows share. Every function reads
// the current values through the kernel when it is called.
#pragma once

#include <string>

#include "ddk/services.hpp"

namespace dd::vars {

// Unlock conditions on `parOperationCode` (the unlock parameter) and the selectors beside it.
bool cond_a(ddk::IKernel& k);  // 716, 572 or 858
bool cond_b(ddk::IKernel& k);  // 572 or 858
bool cond_c(ddk::IKernel& k);  // 858
bool cond_d(ddk::IKernel& k);  // A, and parCommAddress = 0
bool cond_e(ddk::IKernel& k);  // A, and parLevelUllageMode = 0 or 2

// Unit factors read from the current unit selection.
ddk::Value factor_d(ddk::IKernel& k);  // parDistanceUnit: 44 1/304.8, 45 0.001, 47 1/25.4, else 1
ddk::Value factor_c(ddk::IKernel& k);  // parCustomerUnit: 44 1/304.8, 45 1/1000, 47 1/25.4, else 1
ddk::Value factor_i(ddk::IKernel& k);  // parDistanceUnit: 44 and 47 1/25.4, else 1

// Unit texts chosen by parDistanceUnit.
std::string unit_l(ddk::IKernel& k);  // 44, 47 "inch"; else "mm"
std::string unit_v(ddk::IKernel& k);  // 44, 47 "in/s"; else "mm/s"

// The maximum of a linearisation level point (also used by the linearisation tool's X type).
ddk::Value level_point_max(ddk::IKernel& k);

}  // namespace dd::vars
