// The validity rules of the variables. Every registered variable belongs to exactly one family
// of variables that share a rule; the procedure table of the rules is
// `variable_validity_procedures()` (component/procedures.hpp).
#pragma once

#include <string_view>
#include <vector>

namespace dd {

// The members of one family, in table order. Family 1 holds the variables without a rule (not
// in the procedure table), family 2 the always valid ones, families 3 to 20 those valid or
// invalid under a condition, families 21 and 22 those that walk a selection cascade.
struct ValidityFamily {
    int number;
    std::vector<std::string_view> members;
};

const std::vector<ValidityFamily>& validity_families();

}  // namespace dd
