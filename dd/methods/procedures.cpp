// Procedure tables of the methods: attributes, validity and bodies.
#include "component/procedures.hpp"
#include "methods/run.hpp"

namespace dd {

namespace {

struct MethodLabel {
    std::string_view name;
    const char* label;
};

// Methods that set a label; the others keep the label the host gave them.
constexpr MethodLabel kLabels[] = {
    {"syncParProcessConditionToParOutputDamping", "parOutputDampingSync"},
    {"method_parDistanceUnit_offline", "method_parDistanceUnit_offline"},
    {"post_edit_parLevelUllageMode_offline", "post_edit_parLevelUllageMode_offline"},
    {"Reset_Config_changed_Flag", "Reset Configuration Changed Flag"},
    {"Restart_Device", "Restart Device"},
    {"m_CopyLocalToDevice_CustomerUnit", "m_CopyLocalToDevice_CustomerUnit"},
    {"m_CustomerUnit_CopyLocalToDevice", "m_CustomerUnit_CopyLocalToDevice"},
    {"abort_ReadTableFromDevice_StdLin", "abort_ReadTableFromDevice_StdLin"},
    {"ReadTableFromDevice_StdLin", "ReadTableFromDevice_StdLin"},
    {"abort_WriteTableToDevice_StdLin", "WriteTableToDevice_00"},
    {"WriteTableToDevice_StdLin", "WriteTableToDevice_StdLin"},
};

// The reserved clear-flag method of the diagnosis menu: label, help and only class flag 9.
ddk::MethodDefPtr reset_ccf_attrs(ddk::IKernel&, ddk::IComponentModel&, ddk::MethodDefPtr obj) {
    obj->Label = "|en|Clear Configuration Changed Flag|de|Löschen des Konfigurationsmerkers";
    obj->Help =
        "|en|Clear the Configuration Changed Flag of the device. It has to be cleared manually."
        "|de|Zurücksetzen des Konfigurationsmerkers (Configuration Changed Flag). Es muss vom Anwender manuell "
        "zurückgesetzt werden.";
    for (std::int32_t flag = 0; flag <= 10; ++flag) obj->ClassFlags.Set(flag, false);
    obj->ClassFlags.Set(9, true);
    return obj;
}

}  // namespace

const ProcedureTable<Procedure<ddk::MethodDef>>& method_procedures() {
    static const ProcedureTable<Procedure<ddk::MethodDef>> table = [] {
        ProcedureTable<Procedure<ddk::MethodDef>> t;
        for (const MethodLabel& entry : kLabels)
            t.emplace(entry.name, [label = entry.label](ddk::IKernel&, ddk::IComponentModel&, ddk::MethodDefPtr obj) {
                obj->Label = label;
                return obj;
            });
        t.emplace("__QPK__ResetCCFMethod", reset_ccf_attrs);
        return t;
    }();
    return table;
}

// No method has a validity rule: every method keeps the validity its definition holds.
const ProcedureTable<Procedure<ddk::MethodDef>>& method_validity_procedures() {
    static const ProcedureTable<Procedure<ddk::MethodDef>> table;
    return table;
}

const ProcedureTable<MethodBody>& method_bodies() {
    static const ProcedureTable<MethodBody> table = [] {
        ProcedureTable<MethodBody> t;
        for (auto group : {methods::edit_action_bodies(), methods::device_state_bodies(),
                           methods::table_transfer_bodies()})
            for (const methods::Body& body : group)
                t.emplace(body.name, [run = body.run](ddk::IKernel& k, ddk::IComponentModel& m,
                                                       const std::string& name, ddk::MethodContextPtr& obj,
                                                       bool in_abort) {
                    methods::MethodRun r(k, m, name, obj, in_abort);
                    run(r);
                });
        return t;
    }();
    return table;
}

}  // namespace dd
