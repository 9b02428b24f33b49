// The download's plan and the comparisons of the device with data sets.
#include "host/workflows/download_plan.hpp"

#include <map>
#include <optional>
#include <set>

#include "host/views/menu_view.hpp"
#include "host/workflows/profile.hpp"
#include "host/workflows/units.hpp"
#include "host/workflows/value_check.hpp"
#include "host/model/values.hpp"

namespace host {

namespace {

// A value as the user reads it under the values the store holds now; the raw form when the
// display needs a value nobody holds.
std::string plan_shown(DeviceModel& model, const std::string& name) {
    if (model.values().origin(name) == Origin::Unknown && model.values().get(name).is_empty()) return "(none)";
    try {
        return trim_blanks(formatted_value(model, name));
    } catch (const std::exception&) {
        return format_value(model.values().get(name));
    }
}

std::string plan_label(DeviceModel& model, const std::string& name, const std::string& language) {
    try {
        auto def = model.compute_variable(name);
        if (def && def->Label) return localized(*def->Label, language);
    } catch (const std::exception&) {
    }
    return name;
}

bool is_table_point(const std::string& name) {
    return name.starts_with(kProfile.table_level) || name.starts_with(kProfile.table_volume);
}

// The unit a value is in under the values the store holds: the description's, and for the table's
// points the distance unit (levels) or the customer unit (volumes).
std::string plan_unit(DeviceModel& model, const std::string& name) {
    try {
        if (name.starts_with(kProfile.table_level)) return plan_shown(model, kProfile.distance_unit);
        if (name.starts_with(kProfile.table_volume)) return plan_shown(model, kProfile.table_settings[1]);
        return trim_blanks(unit_text(model, name));
    } catch (const std::exception&) {
        return {};
    }
}

// One side of a comparison: a variable's value, as shown to the user, and its unit.
struct Side {
    ddk::Value value;
    std::string shown;
    std::string unit;
};

Side plan_side(DeviceModel& model, const std::string& name) {
    Side side{model.values().get(name), plan_shown(model, name), plan_unit(model, name)};
    if (is_table_point(name) && !side.unit.empty() && side.shown != "(none)") side.shown += " " + side.unit;
    return side;
}

// The sides of `names` under the data set's values; the store is put back afterwards.
std::map<std::string, Side> plan_sides_in(DeviceModel& model, const DataSet& data, const std::vector<std::string>& names) {
    std::map<std::string, Side> out;
    const ValuesKept kept(model);
    model.values().clear();
    apply_dataset(model, data);
    for (const auto& n : names) out[n] = data.find(n) ? plan_side(model, n) : Side{{}, "(not in the data set)", {}};
    return out;
}

// Whether the data set holds the whole table (a download then writes it in the modes in customer
// units; dataset_faults refuses a part of one).
bool holds_table(DeviceModel& model, const DataSet& data) {
    if (!model.registry().has(kProfile.table_level + std::string("0"), ddk::kVariable)) return false;
    for (int k = 0; k < kLinPoints; ++k)
        if (!data.find(kProfile.table_level + std::to_string(k)) || !data.find(kProfile.table_volume + std::to_string(k)))
            return false;
    return true;
}

// The variables of the data set the component knows, in the data set's order. For a comparison
// (`configuration`) the measured values are left out: dynamic variables that cannot be written
// even with the device unlocked change by themselves and say nothing about the configuration.
std::vector<std::string> plan_known(DeviceModel& model, const DataSet& data, bool configuration = false) {
    std::optional<UnlockedView> unlocked;
    if (configuration) unlocked.emplace(model);
    std::vector<std::string> names;
    for (const auto& [n, _] : data.values) {
        if (!model.registry().has(n, ddk::kVariable)) continue;
        if (configuration) {
            auto def = model.compute_variable(n);
            const bool writable = !def->handling || (*def->handling)[ddk::kHandlingWrite];
            if (def->ClassFlags.Get(kProfile.dynamic_class) && !writable) continue;
        }
        names.push_back(n);
    }
    return names;
}

}  // namespace

const char* plan_action_name(PlanEntry::Action a) {
    switch (a) {
        case PlanEntry::Action::Write: return "write";
        case PlanEntry::Action::Unchanged: return "unchanged";
        case PlanEntry::Action::LeftOut: return "left out";
    }
    return "left out";
}

Json differences_json(const std::string& left, const std::string& right, const std::vector<ValueDifference>& diffs) {
    Json rows = Json::array();
    for (const auto& d : diffs)
        rows.push_back({{"name", d.name}, {"label", d.label}, {"left", d.left}, {"right", d.right}});
    return {{"left", left}, {"right", right}, {"differences", rows}};
}

Json plan_json(const DownloadPlan& plan) {
    Json entries = Json::array();
    for (const auto& e : plan.entries)
        entries.push_back({{"name", e.name},
                           {"label", e.label},
                           {"action", plan_action_name(e.action)},
                           {"device", e.device},
                           {"wanted", e.wanted},
                           {"reason", e.reason}});
    return {{"entries", entries}, {"faults", plan.faults}, {"warnings", plan.warnings}};
}

std::vector<ValueDifference> compare_with_device(DeviceModel& model, Session& session, const CommandIndex& index,
                                                 const DataSet& data, const std::string& language) {
    const auto& id = session.identity();
    check_dataset_type(data, id.manufacturer, id.device_type, id.device_revision, "the device is " + id.describe());
    std::vector<std::string> names;
    const bool table = holds_table(model, data);
    for (const auto& n : plan_known(model, data, true))
        if ((!is_local(*model.compute_variable(n)) && index.read_route(n)) || (table && is_table_point(n)))
            names.push_back(n);
    // What the device holds now, read afresh; the table point by point.
    std::vector<std::string> read;
    for (const auto& n : names)
        if (!is_table_point(n)) read.push_back(n);
    for (const auto& n : read) model.values().forget(n);
    read_variables(model, session, index, read);
    if (table) read_device_table(model, session, index);
    // Quantities with their units: 15 m and 15 ft differ, 500 mm and 19.685 inch do not.
    const auto theirs = plan_sides_in(model, data, names);
    std::vector<ValueDifference> out;
    for (const auto& n : names) {
        const auto mine = plan_side(model, n);
        const auto& other = theirs.at(n);
        if (same_quantity(mine.value, mine.unit, other.value, other.unit)) continue;
        out.push_back({n, plan_label(model, n, language), mine.shown, other.shown});
    }
    return out;
}

std::vector<ValueDifference> compare_datasets(DeviceModel& model, const DataSet& first, const DataSet& second,
                                              const std::string& language) {
    check_dataset_for_model(model, first);
    check_dataset_for_model(model, second);
    std::vector<std::string> names = plan_known(model, first, true);
    std::set<std::string> seen(names.begin(), names.end());
    for (const auto& n : plan_known(model, second, true))
        if (seen.insert(n).second) names.push_back(n);
    const auto left = plan_sides_in(model, first, names), right = plan_sides_in(model, second, names);
    std::vector<ValueDifference> out;
    for (const auto& n : names) {
        const auto &a = left.at(n), &b = right.at(n);
        if (first.find(n) && second.find(n) && same_quantity(a.value, a.unit, b.value, b.unit)) continue;
        out.push_back({n, plan_label(model, n, language), a.shown, b.shown});
    }
    return out;
}

DownloadPlan plan_download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                           const std::string& language) {
    const auto& id = session.identity();
    check_dataset_type(data, id.manufacturer, id.device_type, id.device_revision, "the device is " + id.describe());
    DownloadPlan plan;
    plan.faults = dataset_faults(model, data, index);
    plan.warnings = download_warnings(model, session, index, data);

    // Judged as the download judges it, by the download's own rule: under the data set's values,
    // the device unlocked.
    std::vector<DownloadEntry> entries;
    {
        const ValuesKept kept(model);
        apply_dataset(model, data);
        UnlockedView unlocked(model);
        entries = download_entries(model, data, index);
    }
    // What the device holds now, read afresh; the table point by point when the data set holds one.
    std::vector<std::string> candidates, names;
    for (const auto& e : entries) {
        names.push_back(e.name);
        if (e.reason.empty()) candidates.push_back(e.name);
    }
    for (const auto& n : candidates) model.values().forget(n);
    read_variables(model, session, index, candidates);
    const bool table = holds_table(model, data);
    if (table) read_device_table(model, session, index);
    // The post-download hook writes the table in the level/ullage modes in customer units, under
    // the mode the download leaves: the data set's.
    bool moves_table = false;
    if (const auto* mode = data.find(kProfile.level_ullage_mode); mode && mode->is_number())
        for (const auto m : kProfile.table_modes) moves_table = moves_table || mode->number() == m;

    const auto wanted = plan_sides_in(model, data, names);
    for (const auto& entry : entries) {
        const auto& n = entry.name;
        PlanEntry e;
        e.name = n;
        e.label = plan_label(model, n, language);
        e.wanted = wanted.at(n).shown;
        e.reason = entry.reason;
        const bool point = table && is_table_point(n);
        if (point && !moves_table)
            e.reason = "a point of the linearisation table: the download's hooks write the table only in the "
                       "level/ullage modes in customer units";
        else if (entry.reason.empty() || point) {
            // Compared as quantities: a value the download finds unchanged after a new unit has
            // converted it is planned as unchanged.
            const auto device = plan_side(model, n);
            e.device = device.shown;
            e.reason.clear();
            e.action = same_quantity(device.value, device.unit, wanted.at(n).value, wanted.at(n).unit)
                           ? PlanEntry::Action::Unchanged
                           : PlanEntry::Action::Write;
        }
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

}  // namespace host
