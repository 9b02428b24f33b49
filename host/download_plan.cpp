// The download's plan and the comparisons of the device with data sets.
#include "host/download_plan.hpp"

#include <map>
#include <optional>
#include <set>

#include "host/menu_view.hpp"
#include "host/profile.hpp"
#include "host/value_check.hpp"
#include "host/values.hpp"

namespace host {

namespace {

// A value as the user reads it under the values the store holds now; the raw form when the
// display needs a value nobody holds.
std::string plan_shown(DeviceModel& model, const std::string& name) {
    // A name with unknown origin that holds no value is shown as "(none)" without asking the
    // formatter, which could otherwise throw or print an empty text.
    if (model.values().origin(name) == Origin::Unknown && model.values().get(name).is_empty()) return "(none)";
    try {
        return trim_blanks(formatted_value(model, name));
    } catch (const std::exception&) {
        return format_value(model.values().get(name));
    }
}

// Gives the variable's label in the requested language; if computing the variable throws, or it
// has no label, the bare name is used.
std::string plan_label(DeviceModel& model, const std::string& name, const std::string& language) {
    try {
        auto def = model.compute_variable(name);
        if (def && def->Label) return localized(*def->Label, language);
    } catch (const std::exception&) {
    }
    return name;
}

// The texts of `names` under the data set's values; the store is put back afterwards.
std::map<std::string, std::string> plan_shown_in(DeviceModel& model, const DataSet& data,
                                                 const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    // Clearing before applying matters: names the data set does not give then hold no value
    // instead of the device's, so dependent display rules see only the data set. Names missing
    // from the data set are marked rather than formatted.
    const ValuesKept kept(model);
    model.values().clear();
    apply_dataset(model, data);
    for (const auto& n : names) out[n] = data.find(n) ? plan_shown(model, n) : "(not in the data set)";
    return out;
}

// The variables of the data set the component knows, in the data set's order. For a comparison
// (`configuration`) the measured values are left out: dynamic variables that cannot be written
// even with the device unlocked change by themselves and say nothing about the configuration.
std::vector<std::string> plan_known(DeviceModel& model, const DataSet& data, bool configuration = false) {
    // The unlocked view exists only for a comparison, where writability must be judged as with the
    // device unlocked; the optional leaves the model's state alone otherwise.
    std::optional<UnlockedView> unlocked;
    if (configuration) unlocked.emplace(model);
    std::vector<std::string> names;
    for (const auto& [n, _] : data.values) {
        // Data-set names the registry does not know as variables are dropped here, so later calls
        // can compute them safely.
        if (!model.registry().find(n, ddk::kVariable)) continue;
        if (configuration) {
            auto def = model.compute_variable(n);
            // A variable with no handling at all counts as writable, so only dynamic variables
            // explicitly without write access are left out.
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
    // Reached only for a value outside the three enumerators.
    return "left out";
}

std::vector<ValueDifference> compare_with_device(DeviceModel& model, Session& session, const CommandIndex& index,
                                                 const DataSet& data, const std::string& language) {
    const auto& id = session.identity();
    // The data set must belong to the connected device's manufacturer, type and revision;
    // otherwise this throws before anything is read.
    check_dataset_type(data, id.manufacturer, id.device_type, id.device_revision, "the device is " + id.describe());
    // Only comparable variables that are not local and that the index can read are compared,
    // because each must be read back from the device.
    std::vector<std::string> names;
    for (const auto& n : plan_known(model, data, true))
        if (!is_local(*model.compute_variable(n)) && index.read_route(n)) names.push_back(n);
    // What the device holds now, read afresh.
    for (const auto& n : names) model.values().forget(n);
    // Forgetting first means every compared value comes from this read, not from an older reading
    // or a data set applied earlier.
    read_variables(model, session, index, names);
    // The data set's texts are made after the read; plan_shown_in puts the device values back, so
    // the label and device text below still see the device.
    const auto theirs = plan_shown_in(model, data, names);
    std::vector<ValueDifference> out;
    for (const auto& n : names) {
        // Equality is judged on the raw values, not on the texts, so two values that display alike
        // can still be reported as different.
        if (same_value(model.values().get(n), *data.find(n))) continue;
        out.push_back({n, plan_label(model, n, language), plan_shown(model, n), theirs.at(n)});
    }
    return out;
}

std::vector<ValueDifference> compare_datasets(DeviceModel& model, const DataSet& first, const DataSet& second,
                                              const std::string& language) {
    // Both data sets are checked against the model before anything is compared; a mismatch throws.
    check_dataset_for_model(model, first);
    check_dataset_for_model(model, second);
    // The names are the union of both sets: first-set order, then second-set names not yet seen,
    // each once.
    std::vector<std::string> names = plan_known(model, first, true);
    std::set<std::string> seen(names.begin(), names.end());
    for (const auto& n : plan_known(model, second, true))
        if (seen.insert(n).second) names.push_back(n);
    std::vector<std::string> differ;
    for (const auto& n : names) {
        const auto *a = first.find(n), *b = second.find(n);
        // A name present in only one data set always counts as a difference, and its other side
        // shows "(not in the data set)".
        if (!a || !b || !same_value(*a, *b)) differ.push_back(n);
    }
    // Each side is rendered under its own data set's values, so display rules that depend on other
    // variables follow that set.
    const auto left = plan_shown_in(model, first, differ), right = plan_shown_in(model, second, differ);
    std::vector<ValueDifference> out;
    for (const auto& n : differ) out.push_back({n, plan_label(model, n, language), left.at(n), right.at(n)});
    return out;
}

DownloadPlan plan_download(DeviceModel& model, Session& session, const CommandIndex& index, const DataSet& data,
                           const std::string& language) {
    const auto& id = session.identity();
    check_dataset_type(data, id.manufacturer, id.device_type, id.device_revision, "the device is " + id.describe());
    DownloadPlan plan;
    // Faults and warnings are collected into the plan; they do not stop it from being built.
    plan.faults = dataset_faults(model, data);
    plan.warnings = download_warnings(model, session, index, data);

    // Judged as the download judges it: under the data set's values, the device unlocked.
    const auto names = plan_known(model, data);
    std::map<std::string, std::string> reasons;
    std::vector<std::string> order, candidates;
    {
        // The store and the lock state are restored when this block ends, before the device is
        // read below.
        const ValuesKept kept(model);
        apply_dataset(model, data);
        UnlockedView unlocked(model);
        std::set<std::string> writable_entry, any_entry;
        // The upload menu sets the order; a variable listed twice appears once and counts as
        // writable if any of its entries is not read-only. For example, entries A (read-only) then
        // A give one writable A.
        auto menu = model.compute_menu(kProfile.upload_menu);
        if (menu && menu->Items)
            for (const auto& item : menu->Items->entries) {
                if (!item->Ref || item->Ref->Kind != ddk::kVariable) continue;
                const auto& n = item->Ref->Name;
                if (any_entry.insert(n).second) order.push_back(n);
                if (!item->Qualifier(ddk::kQualifierReadOnly)) writable_entry.insert(n);
            }
        // Data-set variables absent from the menu follow the menu's variables, in the data set's
        // order.
        for (const auto& n : names)
            if (!any_entry.count(n)) order.push_back(n);
        for (const auto& n : order) {
            // Menu variables that the data set does not give are skipped here and again when
            // shown_names is built, so they get no entry.
            if (!data.find(n) || !model.registry().find(n, ddk::kVariable)) continue;
            std::string why;
            if (!any_entry.count(n)) why = "not in the upload menu";
            else if (!writable_entry.count(n)) why = "read-only in the upload menu";
            else why = download_exclusion(model, index, n);
            if (why.empty()) candidates.push_back(n);
            else reasons[n] = why;
        }
    }
    // What the device holds now, read afresh.
    for (const auto& n : candidates) model.values().forget(n);
    // Only the candidates are read, since only they get a device value and an action.
    read_variables(model, session, index, candidates);
    std::vector<std::string> shown_names;
    for (const auto& n : order)
        if (data.find(n) && model.registry().find(n, ddk::kVariable)) shown_names.push_back(n);
    // The wanted texts use the data set's values; the store is put back afterwards, so the device
    // texts below show the fresh readings.
    const auto wanted = plan_shown_in(model, data, shown_names);
    std::set<std::string> candidate_set(candidates.begin(), candidates.end());
    for (const auto& n : shown_names) {
        PlanEntry e;
        e.name = n;
        e.label = plan_label(model, n, language);
        e.wanted = wanted.at(n);
        if (candidate_set.count(n)) {
            e.device = plan_shown(model, n);
            // A candidate whose fresh device value already equals the data set's is marked
            // unchanged, so the download can skip it.
            e.action = same_value(model.values().get(n), *data.find(n)) ? PlanEntry::Action::Unchanged
                                                                        : PlanEntry::Action::Write;
        } else {
            // Entries that are not candidates carry only the reason, with no device text.
            e.reason = reasons[n];
        }
        plan.entries.push_back(std::move(e));
    }
    return plan;
}

}  // namespace host
