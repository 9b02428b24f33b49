// Device parameters of the service menus and those no menu shows, wizard page variables and
// local support variables.
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace dd::vars {

void add_service_variables(std::vector<VarSpec>&) {}

}  // namespace dd::vars
