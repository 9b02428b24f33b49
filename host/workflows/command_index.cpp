/*
 * Builds the routing tables of one device model: for each command in the model's command list and
 * each of its transactions, the command is planned. Each variable in a read transaction's reply
 * and in a write transaction's request is then recorded. Indexed routes for the parameter
 * channel's array elements and the table points are laid over these. The model's values are saved
 * before planning and put back after, and the finished tables go through one_copy so that equal
 * tables are held once. Lookups read the shared tables, and reading_together works on a private
 * copy.
 */
#include "host/workflows/command_index.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "host/link/command_engine.hpp"
#include "host/workflows/profile.hpp"

namespace host {

namespace {

// The tables of the indexes alive in this process, each once: a new index whose tables equal the
// tables of one alive takes that one's, and its own go. Tables are never changed once made.
std::shared_ptr<const CommandIndex::Tables> one_copy(CommandIndex::Tables&& made) {
    // Shared by every index in the process; the entries are weak, so a set of tables goes away
    // once the last index holding it is destroyed.
    static std::mutex lock;
    static std::vector<std::weak_ptr<const CommandIndex::Tables>> alive;
    const std::lock_guard guard(lock);
    // Dead entries are dropped first, so the list only holds tables still in use.
    std::erase_if(alive, [](const auto& w) { return w.expired(); });
    for (const auto& w : alive)
        if (auto t = w.lock(); t && *t == made) return t;
    auto t = std::make_shared<const CommandIndex::Tables>(std::move(made));
    alive.push_back(t);
    return t;
}

}  // namespace

CommandIndex::CommandIndex(DeviceModel& model) {
    Tables t;
    auto& reads_ = t.reads;
    auto& all_reads_ = t.all_reads;
    auto& writes_ = t.writes;
    CommandEngine engine(model);
    // Restored after the loops, so building an index leaves the model's values as they were.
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
            // Read transactions are indexed by their reply, write transactions by their request;
            // other operations are skipped below.
            const bool read = plan.operation == ddk::kRead, write = plan.operation == ddk::kWrite;
            const auto& layout = read ? plan.reply : plan.request;
            if (!read && !write) continue;
            for (const auto& f : layout.fields) {
                // Unresolved fields and info fields add no routes.
                if (!f.resolved || f.info) continue;
                for (const auto& v : f.variables) {
                    if (v.name == "response_code" || v.name == "device_status") continue;
                    const CommandRoute route{name, number, std::nullopt, {}};
                    (read ? reads_ : writes_).emplace(v.name, route);
                    if (!read) continue;
                    auto& all = all_reads_[v.name];
                    // all_reads keeps every distinct route once, in command-list order.
                    if (std::find(all.begin(), all.end(), route) == all.end()) all.push_back(route);
                }
            }
        }
    }
    // The parameter channel: the elements of the parameter array by their numbers.
    if (model.registry().has(kProfile.parameter_array, ddk::kItemArray)) {
        auto array = model.compute_array(kProfile.parameter_array);
        if (array && array->Elements)
            for (const auto& e : array->Elements->entries) {
                if (!e->Ref || e->Ref->Kind != ddk::kVariable) continue;
                // operator[] overwrites any route from the command list, so the parameter channel
                // wins, transaction 1 with the element's number as index; its read route is
                // appended to all_reads last.
                reads_[e->Ref->Name] = CommandRoute{kProfile.parameter_read, 1, e->Index, kProfile.parameter_index};
                all_reads_[e->Ref->Name].push_back(reads_[e->Ref->Name]);
                writes_[e->Ref->Name] = CommandRoute{kProfile.parameter_write, 1, e->Index, kProfile.parameter_index};
            }
    }
    // The table's points: transaction 2 of the channel with the point's device index.
    if (model.registry().has(kProfile.table_index, ddk::kVariable))
        for (int k = 0; k < kProfile.table_points; ++k)
            for (const auto* prefix : {kProfile.table_level, kProfile.table_volume}) {
                const std::string name = prefix + std::to_string(k);
                if (!model.registry().has(name, ddk::kVariable)) continue;
                // Point k uses transaction 2 with index table_index_base + k, for each level and
                // volume variable the registry has.
                reads_[name] = CommandRoute{kProfile.parameter_read, 2, kProfile.table_index_base + k, kProfile.table_index};
                all_reads_[name].push_back(reads_[name]);
                writes_[name] = CommandRoute{kProfile.parameter_write, 2, kProfile.table_index_base + k, kProfile.table_index};
            }
    model.values() = saved;
    tables_ = one_copy(std::move(t));
}

std::optional<CommandRoute> CommandIndex::read_route(const std::string& variable) const {
    auto it = tables_->reads.find(variable);
    if (it == tables_->reads.end()) return std::nullopt;
    return it->second;
}

const std::vector<CommandRoute>& CommandIndex::read_routes(const std::string& variable) const {
    // A static empty vector, so the returned reference stays valid for a variable with no read
    // route.
    static const std::vector<CommandRoute> none;
    auto it = tables_->all_reads.find(variable);
    return it == tables_->all_reads.end() ? none : it->second;
}

CommandIndex CommandIndex::reading_together(const std::vector<std::string>& names) const {
    // A mutable copy: the result is not passed through one_copy, so it shares tables with no other
    // index.
    auto tables = std::make_shared<Tables>(*tables_);
    std::set<std::string> left;
    for (const auto& n : names)
        if (tables->reads.count(n)) left.insert(n);
    // Greedy rounds: for example, if R1 carries a, b, c and R2 carries c, d, round one places a,
    // b, c on R1; in round two R2 carries only d, so the loop stops and d keeps its route.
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
        // max_element returns the first of equal sizes, so a tie goes to the route met first.
        const auto best = std::max_element(carried.begin(), carried.end(),
                                           [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        // A route carrying fewer than two unplaced names saves no transaction.
        if (best == carried.end() || best->second.size() < 2) break;
        for (const auto& n : best->second) {
            tables->reads[n] = best->first;
            left.erase(n);
        }
    }
    CommandIndex out;
    out.tables_ = std::move(tables);
    return out;
}

std::optional<CommandRoute> CommandIndex::write_route(const std::string& variable) const {
    auto it = tables_->writes.find(variable);
    if (it == tables_->writes.end()) return std::nullopt;
    return it->second;
}

}  // namespace host
