// Procedure tables of the methods: attributes, validity and bodies.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::MethodDef>>& method_procedures() {
    static const ProcedureTable<Procedure<ddk::MethodDef>> table;
    return table;
}

const ProcedureTable<Procedure<ddk::MethodDef>>& method_validity_procedures() {
    static const ProcedureTable<Procedure<ddk::MethodDef>> table;
    return table;
}

const ProcedureTable<MethodBody>& method_bodies() {
    static const ProcedureTable<MethodBody> table;
    return table;
}

}  // namespace dd
