// The host services a component calls during a computation: the kernel look-ups, the
// diagnostics sink and the component model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ddk/interfaces.hpp"
#include "host/model/registry.hpp"
#include "host/model/values.hpp"

namespace host {

class DiagnosticsLog final : public ddk::DiagnosticsSink {
public:
    void Report(const std::string& text) noexcept override;
    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

class ComponentModel final : public ddk::IComponentModel {
public:
    explicit ComponentModel(host::Registry& registry) : registry_(registry) {}
    ddk::ItemRegistry& Registry() override { return registry_; }
    ddk::DiagnosticsSink& Diagnostics() override { return diagnostics_; }
    ddk::MethodRuntimePtr CreateMethodRuntime(ddk::MethodContextPtr Obj, const std::string& name) override;

    DiagnosticsLog& log() { return diagnostics_; }

private:
    host::Registry& registry_;
    DiagnosticsLog diagnostics_;
};

// Look-ups answer from the registry; a variable carries the value the host holds now; array
// elements and collection members come from computing the array or collection through the
// component. The component looks an element up as GetItemArray then GetElement of the array it
// got; GetElement takes that array as computed, without computing it again, when nothing came
// between and the computation could not turn out otherwise now (see ComputedArray).
class Kernel final : public ddk::IKernel {
public:
    Kernel(Registry& registry, ValueStore& values, ddk::IDDDataModel& model, ddk::IComponentModel& component_model)
        : registry_(registry), values_(values), model_(model), component_model_(component_model) {}
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& ref) override;
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& ref) override;
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& ref) override;
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& ref) override;
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& array, const ddk::Value& index) override;
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& collection, const std::string& member) override;

    // Collects the names of the variables the component reads through GetVariable while it lives
    // (recordings nest: an inner one does not hide the reads from an outer one).
    class Recording {
    public:
        explicit Recording(Kernel& kernel) : kernel_(kernel) { kernel_.recorders_.push_back(&names_); }
        ~Recording() { std::erase(kernel_.recorders_, &names_); }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        const std::set<std::string>& names() const { return names_; }

    private:
        Kernel& kernel_;
        std::set<std::string> names_;
    };

    // A name the kernel keeps, with how many times its item (of any kind) was computed into since
    // it was first kept: a result kept from a computation holds only while that count is
    // unchanged for every item the computation looked up. Kept names stay in place while the
    // kernel lives.
    using Named = std::pair<const std::string, std::uint64_t>;
    const Named& named(const std::string& name);
    // Counts a computation into an item, when its name is kept.
    void note_computed(const std::string& name);
    // How many times an item was computed into since its name was kept (0 for a name not kept).
    std::uint64_t computations(const std::string& name) const;

    // What a computation asks the kernel for while it lives (traces nest, as recordings do): the
    // variables it reads, in order and as often as it reads them, and the other items it is
    // handed (arrays, collections, methods, elements, members).
    class Trace {
    public:
        explicit Trace(Kernel& kernel) : kernel_(kernel) { kernel_.traces_.push_back(this); }
        ~Trace() { std::erase(kernel_.traces_, this); }
        Trace(const Trace&) = delete;
        Trace& operator=(const Trace&) = delete;
        const std::vector<const Named*>& reads() const { return reads_; }
        const std::vector<const Named*>& items() const { return items_; }

    private:
        friend class Kernel;
        Kernel& kernel_;
        std::vector<const Named*> reads_;
        std::vector<const Named*> items_;
    };
    // Makes the look-ups of a traced computation again without computing anything: read counts,
    // recordings and traces come out as the computation itself leaves them. For a result kept
    // from that computation and taken instead of computing again.
    void repeat(const std::vector<const Named*>& reads, const std::vector<const Named*>& items);

    // How many times each variable was read through GetVariable.
    std::size_t reads(const std::string& name) const;
    void reset_reads() {
        for (auto& [name, v] : variables_) v.reads = 0;
    }
    // Whether GetVariable computes a variable whose type was never computed (on by default).
    void set_compute_on_demand(bool on) { compute_on_demand_ = on; }
    // Where the enumeration entries and action lists of the variables it computes on demand, and
    // the element lists of the arrays it computes, are held once (none: each keeps its own).
    void share_entries_in(EntryPool* entries) { entries_ = entries; }
    // Forgets every array computation kept for reuse (for a computation that went past the kernel).
    void forget_computed_arrays() { known_arrays_.clear(); }
    // Lets go of every item of the component the kernel holds (before the component goes).
    void forget_items() {
        for (auto& [name, v] : variables_) v.def = nullptr;
        known_arrays_.clear();
        last_array_ = {};
    }

private:
    ddk::ItemDefPtr item_of(const ddk::ItemRefPtr& ref);
    // An element or member handed to the component, noted in the traces.
    ddk::ItemDefPtr handed(ddk::ItemDefPtr item);
    // Whether every variable still holds the value a computation saw.
    bool still_hold(const std::vector<std::pair<std::string, ddk::Value>>& reads) const;

    // What a computation of an array asked the kernel for directly: the variables it read with
    // the values it saw, and whether it asked for anything else.
    struct ArrayCalls {
        std::size_t depth = 0;  // the depth inside the GetItemArray call, where its direct calls start
        bool reads_only = true;
        std::vector<std::pair<std::string, ddk::Value>> reads;
    };
    // The array the last kernel call computed, while it may stand in for computing it again: its
    // computation asked for nothing but variables and reported nothing. It is taken when those
    // variables still hold the values it saw, and their reads are made again, so that counts,
    // recordings and computations on demand come out as a second computation leaves them.
    struct ComputedArray {
        const ddk::ItemArrayDef* def = nullptr;
        const ddk::ElementList* elements = nullptr;
        std::vector<std::pair<std::string, ddk::Value>> reads;
    };
    // Entered by every look-up: notes a direct call of a computation being watched, keeps the
    // depth, and ends the stand-in of the last computed array.
    class Call {
    public:
        Call(Kernel& kernel, bool read, const std::string& name);
        ~Call() { --kernel_.depth_; }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Kernel& kernel_;
    };
    friend class Call;

    Registry& registry_;
    ValueStore& values_;
    ddk::IDDDataModel& model_;
    ddk::IComponentModel& component_model_;
    // Per variable name read through GetVariable: the registered variable (found once per
    // generation of the registry) and how many times it was read.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct VariableSlot {
        ddk::VariableDefPtr def;
        std::size_t reads = 0;
        // The stored value, as the value store answered under `values_generation` (0: not asked).
        const ddk::Value* value = nullptr;
        std::uint64_t values_generation = 0;
        const Named* named = nullptr;  // once traced
    };
    // The slot of a variable name; before hashing, a small table by the reference's address
    // (components hand the same references over and over), taken when the name matches.
    VariableSlot& variable_slot(const ddk::ItemRef& ref);
    struct RecentSlot {
        const ddk::ItemRef* ref = nullptr;
        const std::string* name = nullptr;
        VariableSlot* slot = nullptr;
    };
    std::array<RecentSlot, 64> recent_{};
    // The current value of a variable (ValueStore::get), through its slot.
    const ddk::Value& current_value(VariableSlot& slot, const std::string& name);
    std::unordered_map<std::string, VariableSlot, NameHash, std::equal_to<>> variables_;
    std::uint64_t variables_generation_ = 0;
    std::unordered_set<std::string> computing_;
    std::vector<std::set<std::string>*> recorders_;
    std::vector<Trace*> traces_;
    std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> named_;
    bool compute_on_demand_ = true;
    EntryPool* entries_ = nullptr;
    std::size_t depth_ = 0;
    ArrayCalls* watched_ = nullptr;
    ComputedArray last_array_;
    // Per array, its last computation through GetItemArray that may stand in for the next one (the
    // same conditions as for the last computed array, kept across look-ups): an upload looks the
    // same parameter arrays up for every command it sends, while their variables rarely change.
    struct KnownArray {
        std::weak_ptr<ddk::ItemArrayDef> def;
        std::weak_ptr<ddk::ElementList> elements;
        std::vector<std::pair<std::string, ddk::Value>> reads;
    };
    std::unordered_map<std::string, KnownArray> known_arrays_;
};

// An array index as a whole number, or none for a value that is not one.
std::optional<std::int64_t> whole_index(const ddk::Value& index);

}  // namespace host
