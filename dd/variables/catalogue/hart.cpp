// Standard HART variables: reserved variables, HART common tables, universal variables and the
// common-practice variables as the device redefines them.
#include "variables/record.hpp"

namespace dd::vars {

void add_hart_variables(std::vector<VarSpec>&) {}

}  // namespace dd::vars
