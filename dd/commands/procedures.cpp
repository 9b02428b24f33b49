// Procedure table of the commands: every command is filled by the one command procedure from its
// data.
#include "commands/record.hpp"
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::CommandDef>>& command_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::CommandDef>> t;
        for (auto commands : {cmds::standard_commands(), cmds::device_commands()})
            for (const auto& c : commands)
                t.emplace(c.name, [&c](ddk::IKernel& kernel, ddk::IComponentModel& model, ddk::CommandDefPtr obj) {
                    return cmds::compute(c, kernel, model, std::move(obj));
                });
        return t;
    }();
    return table;
}

}  // namespace dd
