// Procedure table of the collections.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::CollectionDef>>& collection_procedures() {
    static const ProcedureTable<Procedure<ddk::CollectionDef>> table;
    return table;
}

}  // namespace dd
