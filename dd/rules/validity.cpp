// Validity procedures of the variables.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::VariableDef>>& variable_validity_procedures() {
    static const ProcedureTable<Procedure<ddk::VariableDef>> table;
    return table;
}

}  // namespace dd
