// Procedure table of the item arrays.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::ItemArrayDef>>& array_procedures() {
    static const ProcedureTable<Procedure<ddk::ItemArrayDef>> table;
    return table;
}

}  // namespace dd
