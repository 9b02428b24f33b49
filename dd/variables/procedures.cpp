// Procedure table of the variables (filled as the catalogue is described).
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::VariableDef>>& variable_procedures() {
    static const ProcedureTable<Procedure<ddk::VariableDef>> table;
    return table;
}

}  // namespace dd
