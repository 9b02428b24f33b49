// Device parameters shown by the user menus, and the linearisation table points.
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

void add_setup_variables(std::vector<VarSpec>&) {}

}  // namespace dd::vars
