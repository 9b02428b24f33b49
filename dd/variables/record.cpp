#include "variables/record.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "component/procedures.hpp"
#include "model/conditions.hpp"

namespace dd::vars {

ValueFn current(std::string_view variable) {
    return [variable](ddk::IKernel& k) { return read(k, variable); };
}

namespace {

std::string copied_text(ddk::IKernel& kernel, std::string_view source, std::int32_t value) {
    auto def = kernel.GetVariable(ddk::make_ref(std::string(source), ddk::kVariable));
    auto entry = def->Item()->AsVariable()->TypeDef->Enum(value);
    if (!entry) throw std::out_of_range("no entry " + std::to_string(value) + " in " + std::string(source));
    return entry->Description.value_or(std::string());
}

ddk::ItemRefListPtr action_list(const std::vector<std::string_view>& methods) {
    auto list = std::make_shared<ddk::ItemRefList>();
    for (auto m : methods) list->Add(ddk::make_ref(std::string(m), ddk::kMethod), 1, 0);
    return list;
}

bool arithmetic(std::int32_t type) {
    return type == ddk::kFloat || type == ddk::kInteger || type == ddk::kUnsignedInteger;
}

}  // namespace

ddk::VariableDefPtr compute(const VarSpec& spec, ddk::IKernel& kernel, ddk::IComponentModel&,
                            ddk::VariableDefPtr obj) {
    // 1. Validity.
    validity::apply(spec.validity, kernel, *obj);

    // Label and help, when the variable gives them (otherwise the host keeps its default).
    if (spec.label) obj->Label = *spec.label;
    if (spec.help) obj->Help = *spec.help;

    // 2. Class: all off in ascending order, then the variable's own on.
    for (std::int32_t f = 0; f < 13; ++f) obj->ClassFlags.Set(f, false);
    for (auto f : spec.classes) obj->ClassFlags.Set(f, true);

    // 3. Handling.
    if (spec.handling != Handling::None) {
        obj->SetHandling(ddk::kHandlingWrite, false);
        obj->SetHandling(ddk::kHandlingRead, false);
        switch (spec.handling) {
            case Handling::Read: obj->SetHandling(ddk::kHandlingRead, true); break;
            case Handling::Write: obj->SetHandling(ddk::kHandlingWrite, true); break;
            case Handling::ReadWrite:
                obj->SetHandling(ddk::kHandlingRead, true);
                obj->SetHandling(ddk::kHandlingWrite, true);
                break;
            case Handling::ReadWriteIf:
                obj->SetHandling(ddk::kHandlingRead, true);
                if (spec.write_if(kernel)) obj->SetHandling(ddk::kHandlingWrite, true);
                break;
            case Handling::None: break;
        }
    }

    // 4. Type descriptor.
    if (spec.type == ddk::kFloat || spec.type == ddk::kInteger) obj->TypeDef = std::make_shared<ddk::VarTypeDef>();
    auto& t = *obj->TypeDef;
    t.Type = spec.type;
    if (spec.type != ddk::kFloat) t.Size = spec.size;
    if (arithmetic(spec.type)) {
        t.ScalingFactor = 1.0;
        t.DisplayFormat = "%G";
        t.EditFormat = "%G";
        t.ArithmeticFlags = 0;
        if (spec.display_format) t.DisplayFormat = *spec.display_format;
        if (spec.edit_format) t.EditFormat = *spec.edit_format;
        if (spec.max_first) {
            if (spec.max) t.MaxValue[0] = spec.max(kernel);
            if (spec.min) t.MinValue[0] = spec.min(kernel);
        } else {
            if (spec.min) t.MinValue[0] = spec.min(kernel);
            if (spec.max) t.MaxValue[0] = spec.max(kernel);
        }
    }
    if (spec.type == ddk::kEnumerated) {
        std::int32_t largest = 0;
        for (std::size_t i = 0; i < spec.enums.size(); ++i)
            largest = i == 0 ? spec.enums[i].value : std::max(largest, spec.enums[i].value);
        t.MaxEnumValue = largest;
        for (const auto& e : spec.enums) {
            auto entry = std::make_shared<ddk::EnumValueDef>();
            entry->Value = e.value;
            entry->Description = e.copy_from.empty() ? e.description : copied_text(kernel, e.copy_from, e.value);
            entry->Help = e.help;
            t.AddEnum(e.value, entry);
        }
    }
    if (spec.type == ddk::kBitEnumerated) {
        std::int32_t largest = 0;
        for (const auto& b : spec.bits) largest = std::max(largest, b.mask);
        t.MaxBitValue = largest;
        for (const auto& b : spec.bits) {
            auto entry = std::make_shared<ddk::BitEnumValueDef>();
            entry->Value = b.mask;
            entry->Description = b.copy_from.empty() ? b.description : copied_text(kernel, b.copy_from, b.mask);
            entry->Help = std::string();
            entry->Action = nullptr;
            entry->ClassFlags = nullptr;
            entry->StatusClasses = std::make_shared<ddk::StatusClassSet>();
            entry->StatusClasses->OutputClasses = std::make_shared<ddk::OutputClassList>();
            for (auto f : b.status_classes) entry->StatusClasses->Set(f, true);
            for (const auto& o : b.output_classes) {
                auto oc = std::make_shared<ddk::OutputClassDef>();
                oc->Kind = o.kind;
                oc->Set(0, o.flag0);
                oc->Set(1, o.flag1);
                entry->StatusClasses->OutputClasses->Add(oc);
            }
            t.AddBitEnum(b.mask, entry);
        }
    }
    if (spec.type == ddk::kIndex) {
        auto array = kernel.GetItemArray(ddk::make_ref(std::string(spec.indexed_array), ddk::kItemArray));
        t.IndexedArray = array->Item()->AsItemArray();
        t.IndexValues = std::make_shared<ddk::IndexValueSet>();
        for (const auto& el : t.IndexedArray->Elements->entries) t.IndexValues->Add(el->Index);
    }

    // 5. Constant unit.
    if (spec.unit.kind == Unit::Kind::Constant) {
        obj->ConstantUnit = spec.unit.text;
    } else if (spec.unit.kind == Unit::Kind::Dependent) {
        obj->ConstantUnit = std::string();
        obj->ConstantUnit = spec.unit.choose(kernel);
    }

    // 6. Action lists.
    if (!spec.pre_edit.empty()) obj->PreEditActions = action_list(spec.pre_edit);
    if (!spec.post_edit.empty()) obj->PostEditActions = action_list(spec.post_edit);
    if (!spec.pre_read.empty()) obj->PreReadActions = action_list(spec.pre_read);
    if (!spec.post_read.empty()) obj->PostReadActions = action_list(spec.post_read);
    if (!spec.post_write.empty()) obj->PostWriteActions = action_list(spec.post_write);
    return obj;
}

const std::vector<VarSpec>& catalogue() {
    static const std::vector<VarSpec> all = [] {
        std::vector<VarSpec> v;
        add_wizard_pages(v);
        add_hart_variables(v);
        add_device_parameters(v);
        add_support_variables(v);
        add_table_points(v);
        add_linearisation_tool_variables(v);
        return v;
    }();
    return all;
}

const VarSpec* find(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const VarSpec*> m;
        for (const auto& s : catalogue()) m.emplace(s.name, &s);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::int16_t parameter_number(std::string_view name) {
    const auto* spec = find(name);
    if (!spec || spec->parameter.number < 0)
        throw std::logic_error("variable '" + std::string(name) + "' holds no device parameter");
    return spec->parameter.number;
}

std::vector<std::string_view> in_places(const std::vector<VarSpec>& rows, std::string_view list,
                                        std::initializer_list<PlaceOf> places) {
    std::vector<std::pair<int, std::string_view>> placed;
    for (const auto& spec : rows)
        for (auto place : places)
            if (const int p = place(spec); p > 0) placed.emplace_back(p, spec.name);
    std::sort(placed.begin(), placed.end());
    std::vector<std::string_view> out;
    for (const auto& [p, name] : placed) {
        if (p != static_cast<int>(out.size()) + 1)
            throw std::logic_error(std::string(list) + ": place " + std::to_string(p) + " of " + std::string(name) +
                                   " out of sequence");
        out.push_back(name);
    }
    return out;
}

}  // namespace dd::vars

namespace dd {

const ProcedureTable<Procedure<ddk::VariableDef>>& variable_procedures() {
    static const auto table = [] {
        ProcedureTable<Procedure<ddk::VariableDef>> t;
        for (const auto& spec : vars::catalogue())
            t.emplace(spec.name, [&spec](ddk::IKernel& k, ddk::IComponentModel& m, ddk::VariableDefPtr obj) {
                return vars::compute(spec, k, m, std::move(obj));
            });
        return t;
    }();
    return table;
}

}  // namespace dd
