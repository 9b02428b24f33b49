#include "host/workflows/tasks.hpp"

#include <algorithm>

#include "host/model/values.hpp"
#include "host/workflows/profile.hpp"

namespace host {

std::vector<std::string> trend_variables(DeviceModel& model) { return menu_variables(model, kProfile.trend_menu); }

std::vector<std::string> user_methods(DeviceModel& model) {
    std::vector<std::string> out;
    for (const char* name : kProfile.user_methods)
        if (model.registry().has(name, ddk::kMethod)) out.emplace_back(name);
    return out;
}

std::optional<std::string> read_device_tag(DeviceModel& model, Session& session, const CommandIndex& index,
                                           const WorkflowCallbacks& callbacks) {
    if (!model.registry().has(kProfile.tag, ddk::kVariable)) return std::nullopt;
    model.values().forget(kProfile.tag);
    read_variables(model, session, index, {kProfile.tag}, callbacks);
    const auto& tag = model.values().get(kProfile.tag);
    if (!tag.is_text()) return std::nullopt;
    return trim_blanks(tag.as_text());
}

std::optional<long long> moved_polling_address(DeviceModel& model, const std::vector<std::string>& written,
                                               long long before) {
    const auto& names = kProfile.polling_address;
    for (const auto& name : written) {
        if (std::find(std::begin(names), std::end(names), name) == std::end(names)) continue;
        const auto& v = model.values().get(name);
        if (v.is_int() && v.as_int() != before) return v.as_int();
    }
    return std::nullopt;
}

std::vector<std::string> unknown_names(DeviceModel& model, const DataSet& data) {
    std::vector<std::string> unknown;
    for (const auto& [n, _] : data.values)
        if (!model.registry().has(n, ddk::kVariable)) unknown.push_back(n);
    return unknown;
}

std::string unknown_names_note(const std::vector<std::string>& unknown) {
    if (unknown.empty()) return {};
    std::string some;
    for (std::size_t i = 0; i < unknown.size() && i < 5; ++i) some += (i ? ", " : "") + unknown[i];
    return "the data set names " + std::to_string(unknown.size()) + " variable" + (unknown.size() == 1 ? "" : "s") +
           " this component does not have, skipped: " + some + (unknown.size() > 5 ? ", ..." : "");
}

std::string take_dataset(DeviceModel& model, const DataSet& data) {
    check_dataset_for_model(model, data);
    return unknown_names_note(apply_dataset(model, data));
}

SetReport set_with_warnings(DeviceModel& model, Session& session, const CommandIndex& index,
                            const Assignments& assignments, const WorkflowCallbacks& callbacks,
                            const std::function<void(const std::string&)>& warn) {
    if (const auto w = multidrop_warning(assignments); !w.empty()) {
        if (warn) warn(w);
        else if (callbacks.note) callbacks.note("warning: " + w);
    }
    return set_assignments_online(model, session, index, assignments, callbacks);
}

std::vector<LinPoint> checked_table_edit(DeviceModel& model, const TableTarget& target,
                                         const std::function<std::vector<LinPoint>()>& edit) {
    std::vector<LinPoint> table;
    settle(model, target.session, target.session ? target.index : nullptr, "the table", [&] { table = edit(); });
    return table;
}

TableStored edit_and_store_table(DeviceModel& model, const TableTarget& target,
                                 const std::function<std::vector<LinPoint>()>& edit, const WorkflowCallbacks& callbacks) {
    TableStored out;
    out.table = checked_table_edit(model, target, edit);
    store_lin_table(model, out.table);
    if (target.data) {
        store_lin_table_in(*target.data, out.table);
        if (!target.file.empty()) save_dataset(*target.data, target.file);
    } else if (target.session) {
        out.state = lin_transfer(model, *target.session, true, callbacks);
    }
    return out;
}

}  // namespace host
