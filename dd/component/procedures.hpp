// Item procedures by name. Each kind's module hands the dispatcher a table from item name to
// the procedure that computes that item; a registered name without a procedure computes
// nothing and leaves the definition as it came.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ddk/services.hpp"

namespace dd {

template <class Def>
using Procedure = std::function<std::shared_ptr<Def>(ddk::IKernel&, ddk::IComponentModel&, std::shared_ptr<Def>)>;

using MethodBody = std::function<void(ddk::IKernel&, ddk::IComponentModel&, const std::string& name,
                                      ddk::MethodContextPtr& obj, bool in_abort)>;

template <class Proc>
using ProcedureTable = std::unordered_map<std::string_view, Proc>;

// The tables of the kinds. Each is built once; a kind not yet described returns an empty table.
const ProcedureTable<Procedure<ddk::VariableDef>>& variable_procedures();
const ProcedureTable<Procedure<ddk::VariableDef>>& variable_validity_procedures();
const ProcedureTable<Procedure<ddk::CommandDef>>& command_procedures();
const ProcedureTable<Procedure<ddk::MenuDef>>& menu_procedures();
const ProcedureTable<Procedure<ddk::MethodDef>>& method_procedures();
const ProcedureTable<Procedure<ddk::MethodDef>>& method_validity_procedures();
const ProcedureTable<MethodBody>& method_bodies();
const ProcedureTable<Procedure<ddk::RefreshRelationDef>>& refresh_relation_procedures();
const ProcedureTable<Procedure<ddk::UnitRelationDef>>& unit_relation_procedures();
const ProcedureTable<Procedure<ddk::ItemArrayDef>>& array_procedures();
const ProcedureTable<Procedure<ddk::CollectionDef>>& collection_procedures();

}  // namespace dd
