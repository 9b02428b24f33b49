// frame: the request and reply bytes of a command (built with the wire codec).
#include "apps/ddhost/commands.hpp"

namespace ddhost {

void add_frame_commands(CLI::App&, const Options&, Subcommands&) {}

}  // namespace ddhost
