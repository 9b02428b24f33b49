// Which command reads and which writes each device variable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/model/model.hpp"

namespace host {

// The command and transaction that carry a variable; `index` is the number that selects it in an
// indexed command (a parameter number, a table point's device index), set into `index_variable`
// while the command is computed and sent.
struct CommandRoute {
    std::string command;
    std::int32_t transaction = 0;
    std::optional<std::int32_t> index;
    std::string index_variable;
    bool operator<(const CommandRoute& o) const {
        return std::tie(command, transaction, index) < std::tie(o.command, o.transaction, o.index);
    }
    bool operator==(const CommandRoute& o) const = default;
};

// The reply items of read commands, the request items of write commands, the parameter
// channel's variables by their numbers (the channel wins where both exist) and the linearisation
// table's points by their device indices.
//
// Each device's index is computed from its own model. Its tables are immutable once made: indexes
// whose tables came out the same (the devices of a plant backup, as a rule) hold one copy of them.
class CommandIndex {
public:
    explicit CommandIndex(DeviceModel& model);
    std::optional<CommandRoute> read_route(const std::string& variable) const;
    std::optional<CommandRoute> write_route(const std::string& variable) const;
    // Every command and transaction whose reply carries the variable, in the component's command
    // order, the parameter channel last.
    const std::vector<CommandRoute>& read_routes(const std::string& variable) const;
    // This index with the read routes of `names` chosen so that reading them takes the fewest
    // transactions: where one reply carries several of them, they are read with it (the reply that
    // carries the most first); the others, and every other variable, keep their routes.
    CommandIndex reading_together(const std::vector<std::string>& names) const;

    // Whether two indexes hold their tables in one copy (the same routes, computed by each).
    bool shares_tables_with(const CommandIndex& other) const { return tables_ == other.tables_; }

    struct Tables {
        std::map<std::string, CommandRoute> reads;
        std::map<std::string, std::vector<CommandRoute>> all_reads;
        std::map<std::string, CommandRoute> writes;
        bool operator==(const Tables&) const = default;
    };

private:
    CommandIndex() = default;
    std::shared_ptr<const Tables> tables_;
};

}  // namespace host
