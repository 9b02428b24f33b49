// What the programs (ddhost, ktvsim) do with their command line once its parser is set up.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace apps {

// Parses the command line. Help asked for is printed and ends the program (status 0); a bad
// argument is said with the usage and ends it with `usage_status`. Returns the status to end
// with, nothing when the program goes on.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, int usage_status) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return usage_status;
    }
    return std::nullopt;
}

}  // namespace apps
