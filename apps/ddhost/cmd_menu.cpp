// menu: the device's menu trees with labels, values and units.
#include "apps/ddhost/commands.hpp"

namespace ddhost {

void add_menu_commands(CLI::App&, const Options&, Subcommands&) {}

}  // namespace ddhost
