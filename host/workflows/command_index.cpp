#include "host/workflows/command_index.hpp"

#include <algorithm>
#include <set>

#include "host/link/command_engine.hpp"
#include "host/workflows/profile.hpp"

namespace host {

CommandIndex::CommandIndex(DeviceModel& model) {
    CommandEngine engine(model);
    const auto saved = model.values();
    for (const auto& entry : model.command_list().entries) {
        if (!entry.ref || entry.ref->Kind != ddk::kCommand) continue;
        const auto& name = entry.ref->Name;
        for (const auto number : engine.transaction_numbers(name)) {
            CommandPlan plan;
            try {
                plan = engine.plan(name, number);
            } catch (const CommandError&) {
                continue;
            }
            const bool read = plan.operation == ddk::kRead, write = plan.operation == ddk::kWrite;
            const auto& layout = read ? plan.reply : plan.request;
            if (!read && !write) continue;
            for (const auto& f : layout.fields) {
                if (!f.resolved || f.info) continue;
                for (const auto& v : f.variables) {
                    if (v.name == "response_code" || v.name == "device_status") continue;
                    const CommandRoute route{name, number, std::nullopt, {}};
                    (read ? reads_ : writes_).emplace(v.name, route);
                    if (!read) continue;
                    auto& all = all_reads_[v.name];
                    if (std::find(all.begin(), all.end(), route) == all.end()) all.push_back(route);
                }
            }
        }
    }
    // The parameter channel: the elements of the parameter array by their numbers.
    if (model.registry().find(kProfile.parameter_array, ddk::kItemArray)) {
        auto array = model.compute_array(kProfile.parameter_array);
        if (array && array->Elements)
            for (const auto& e : array->Elements->entries) {
                if (!e->Ref || e->Ref->Kind != ddk::kVariable) continue;
                reads_[e->Ref->Name] = CommandRoute{kProfile.parameter_read, 1, e->Index, kProfile.parameter_index};
                all_reads_[e->Ref->Name].push_back(reads_[e->Ref->Name]);
                writes_[e->Ref->Name] = CommandRoute{kProfile.parameter_write, 1, e->Index, kProfile.parameter_index};
            }
    }
    // The table's points: transaction 2 of the channel with the point's device index.
    if (model.registry().find(kProfile.table_index, ddk::kVariable))
        for (int k = 0; k < kProfile.table_points; ++k)
            for (const auto* prefix : {kProfile.table_level, kProfile.table_volume}) {
                const std::string name = prefix + std::to_string(k);
                if (!model.registry().find(name, ddk::kVariable)) continue;
                reads_[name] = CommandRoute{kProfile.parameter_read, 2, kProfile.table_index_base + k, kProfile.table_index};
                all_reads_[name].push_back(reads_[name]);
                writes_[name] = CommandRoute{kProfile.parameter_write, 2, kProfile.table_index_base + k, kProfile.table_index};
            }
    model.values() = saved;
}

std::optional<CommandRoute> CommandIndex::read_route(const std::string& variable) const {
    auto it = reads_.find(variable);
    if (it == reads_.end()) return std::nullopt;
    return it->second;
}

const std::vector<CommandRoute>& CommandIndex::read_routes(const std::string& variable) const {
    static const std::vector<CommandRoute> none;
    auto it = all_reads_.find(variable);
    return it == all_reads_.end() ? none : it->second;
}

CommandIndex CommandIndex::reading_together(const std::vector<std::string>& names) const {
    CommandIndex out = *this;
    std::set<std::string> left;
    for (const auto& n : names)
        if (reads_.count(n)) left.insert(n);
    for (;;) {
        // The names each reply carries of those not placed yet (an indexed route carries one).
        std::vector<std::pair<CommandRoute, std::vector<std::string>>> carried;
        for (const auto& n : names) {
            if (!left.count(n)) continue;
            for (const auto& r : read_routes(n)) {
                if (r.index) continue;
                auto it = std::find_if(carried.begin(), carried.end(), [&](const auto& c) { return c.first == r; });
                if (it == carried.end()) carried.push_back({r, {n}});
                else if (std::find(it->second.begin(), it->second.end(), n) == it->second.end()) it->second.push_back(n);
            }
        }
        const auto best = std::max_element(carried.begin(), carried.end(),
                                           [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        if (best == carried.end() || best->second.size() < 2) break;
        for (const auto& n : best->second) {
            out.reads_[n] = best->first;
            left.erase(n);
        }
    }
    return out;
}

std::optional<CommandRoute> CommandIndex::write_route(const std::string& variable) const {
    auto it = writes_.find(variable);
    if (it == writes_.end()) return std::nullopt;
    return it->second;
}

}  // namespace host
