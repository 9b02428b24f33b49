// Procedure tables of the relations.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::RefreshRelationDef>>& refresh_relation_procedures() {
    static const ProcedureTable<Procedure<ddk::RefreshRelationDef>> table;
    return table;
}

const ProcedureTable<Procedure<ddk::UnitRelationDef>>& unit_relation_procedures() {
    static const ProcedureTable<Procedure<ddk::UnitRelationDef>> table;
    return table;
}

}  // namespace dd
