// Procedure table of the commands.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::CommandDef>>& command_procedures() {
    static const ProcedureTable<Procedure<ddk::CommandDef>> table;
    return table;
}

}  // namespace dd
