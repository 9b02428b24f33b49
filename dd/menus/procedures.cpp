// Procedure table of the menus.
#include "component/procedures.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::MenuDef>>& menu_procedures() {
    static const ProcedureTable<Procedure<ddk::MenuDef>> table;
    return table;
}

}  // namespace dd
