#include "host/methods/actions.hpp"

namespace host {

std::vector<std::string> action_methods(DeviceModel& model, const std::string& variable, ActionList list) {
    auto def = model.compute_variable(variable);
    ddk::ItemRefListPtr refs;
    switch (list) {
        case ActionList::PreEdit: refs = def->PreEditActions; break;
        case ActionList::PostEdit: refs = def->PostEditActions; break;
        case ActionList::PreRead: refs = def->PreReadActions; break;
        case ActionList::PostRead: refs = def->PostReadActions; break;
        case ActionList::PostWrite: refs = def->PostWriteActions; break;
    }
    std::vector<std::string> names;
    if (refs)
        for (const auto& e : refs->entries)
            if (e.ref) names.push_back(e.ref->Name);
    return names;
}

std::vector<std::pair<std::string, MethodOutcome>> run_actions(DeviceModel& model, const std::string& variable,
                                                               ActionList list, CommandSender* sender,
                                                               const MethodCallbacks& callbacks) {
    std::vector<std::pair<std::string, MethodOutcome>> ran;
    for (const auto& method : action_methods(model, variable, list)) {
        ran.emplace_back(method, run_method(model, method, sender, callbacks));
        if (!ran.back().second.completed) break;
    }
    return ran;
}

namespace {

// Appends the outcomes of a list to `out`; false when one did not complete.
bool take(ActionsOutcome& out, std::vector<std::pair<std::string, MethodOutcome>> ran) {
    for (auto& r : ran) {
        if (!r.second.completed && out.completed) {
            out.completed = false;
            out.reason = r.first + ": " + r.second.reason;
        }
        out.methods.push_back(std::move(r));
    }
    return out.completed;
}

ActionsOutcome around(DeviceModel& model, const std::string& variable, ActionList before, ActionList after,
                      const std::function<void()>& middle, CommandSender* sender, const MethodCallbacks& callbacks) {
    ActionsOutcome out;
    if (!model.registry().find(variable, ddk::kVariable)) throw UsageError("unknown variable '" + variable + "'");
    if (!take(out, run_actions(model, variable, before, sender, callbacks))) return out;
    middle();
    take(out, run_actions(model, variable, after, sender, callbacks));
    return out;
}

}  // namespace

ActionsOutcome edit_variable(DeviceModel& model, const std::string& variable, ddk::Value value,
                             CommandSender* sender, const MethodCallbacks& callbacks) {
    return around(
        model, variable, ActionList::PreEdit, ActionList::PostEdit,
        [&] { model.values().set(variable, std::move(value)); }, sender, callbacks);
}

ActionsOutcome write_variable(DeviceModel& model, const std::string& variable, const std::function<void()>& transfer,
                              CommandSender* sender, const MethodCallbacks& callbacks) {
    ActionsOutcome out;
    if (!model.registry().find(variable, ddk::kVariable)) throw UsageError("unknown variable '" + variable + "'");
    transfer();
    take(out, run_actions(model, variable, ActionList::PostWrite, sender, callbacks));
    return out;
}

}  // namespace host
