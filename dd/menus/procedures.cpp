// Procedure table of the menus: every menu is filled from its data by the one menu procedure.
#include "component/procedures.hpp"
#include "menus/record.hpp"

namespace dd {

const ProcedureTable<Procedure<ddk::MenuDef>>& menu_procedures() {
    static const ProcedureTable<Procedure<ddk::MenuDef>> table = [] {
        ProcedureTable<Procedure<ddk::MenuDef>> t;
        for (auto list : {menus::online_menus(), menus::offline_menus()})
            for (const menus::Menu& menu : list)
                t.emplace(menu.name, [&menu](ddk::IKernel& k, ddk::IComponentModel& m, ddk::MenuDefPtr obj) {
                    return menus::fill_menu(k, m, menu, std::move(obj));
                });
        return t;
    }();
    return table;
}

}  // namespace dd
