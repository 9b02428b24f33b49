#include "host/model/kernel.hpp"

#include <cmath>
#include <stdexcept>

namespace host {

void DiagnosticsLog::Report(const std::string& text) noexcept {
    try {
        lines_.push_back(text);
    } catch (...) {
        // A sink must not fail; a line that cannot be stored is dropped.
    }
}

Kernel::Call::Call(Kernel& kernel, bool read, const std::string& name) : kernel_(kernel) {
    if (!read && !kernel.traces_.empty()) {
        const auto* n = &kernel.named(name);
        for (auto* t : kernel.traces_) t->items_.push_back(n);
    }
    if (auto* w = kernel.watched_; w && kernel.depth_ == w->depth) {
        if (read)
            w->reads.emplace_back(name, kernel.values_.get(name));
        else
            w->reads_only = false;
    }
    ++kernel.depth_;
    kernel.last_array_.def = nullptr;
}

ddk::VariableDefPtr Kernel::GetVariable(const ddk::ItemRefPtr& ref) {
    Call call(*this, true, ref->Name);
    if (variables_generation_ != registry_.generation()) {
        for (auto& [name, v] : variables_) v.def = nullptr;
        variables_generation_ = registry_.generation();
    }
    auto& slot = variable_slot(*ref);
    if (!slot.def) {
        auto item = registry_.find(ref->Name, ddk::kVariable);
        slot.def = item ? item->AsVariable() : nullptr;
    }
    if (!slot.def) throw std::out_of_range("unknown variable '" + ref->Name + "'");
    ++slot.reads;
    auto var = slot.def;
    for (auto* names : recorders_) names->insert(ref->Name);
    if (!traces_.empty()) {
        if (!slot.named) slot.named = &named(ref->Name);
        for (auto* t : traces_) t->reads_.push_back(slot.named);
    }
    // A variable whose type was never computed (an enumeration another variable copies from)
    // is computed now; one already being computed is handed out as it stands.
    if (compute_on_demand_ && (!var->TypeDef || !var->TypeDef->Type)) {
        if (computing_.insert(ref->Name).second) {
            struct Done {
                std::unordered_set<std::string>& set;
                std::string name;
                ~Done() { set.erase(name); }
            } done{computing_, ref->Name};
            var->Value = current_value(slot, ref->Name);
            note_computed(ref->Name);
            EntryPool::computed(entries_, *var, [&] {
                model_.ComputeVarAttrs(*this, component_model_, ref->Name, var);
                return var;
            });
        }
    }
    var->Value = current_value(slot, ref->Name);
    return var;
}

Kernel::VariableSlot& Kernel::variable_slot(const ddk::ItemRef& ref) {
    auto& r = recent_[(reinterpret_cast<std::uintptr_t>(&ref) >> 4) % recent_.size()];
    if (r.ref == &ref && *r.name == ref.Name) return *r.slot;
    auto& entry = *variables_.try_emplace(ref.Name).first;
    r = {&ref, &entry.first, &entry.second};
    return entry.second;
}

const ddk::Value& Kernel::current_value(VariableSlot& slot, const std::string& name) {
    if (values_.has_layers()) return values_.get(name);
    if (slot.values_generation != values_.generation()) {
        slot.value = values_.stored(name);
        slot.values_generation = values_.generation();
    }
    static const ddk::Value empty;
    return slot.value ? *slot.value : empty;
}

ddk::ItemArrayDefPtr Kernel::GetItemArray(const ddk::ItemRefPtr& ref) {
    auto item = registry_.find(ref->Name, ddk::kItemArray);
    auto array = item ? item->AsItemArray() : nullptr;
    if (!array) {
        Call call(*this, false, ref->Name);
        return array;
    }
    if (auto known = known_arrays_.find(ref->Name); known != known_arrays_.end()) {
        const auto& k = known->second;
        if (k.def.lock() == array && array->Elements && k.elements.lock() == array->Elements && still_hold(k.reads)) {
            // Its reads are made again, so that counts, recordings and computations on demand come
            // out as a second computation leaves them.
            auto reads = k.reads;
            {
                Call call(*this, false, ref->Name);
                for (const auto& read : reads) GetVariable(ddk::make_ref(read.first, ddk::kVariable));
            }
            last_array_ = {array.get(), array->Elements.get(), std::move(reads)};
            return array;
        }
        known_arrays_.erase(known);
    }
    auto* log = dynamic_cast<DiagnosticsLog*>(&component_model_.Diagnostics());
    const auto lines = log ? log->lines().size() : 0;
    ArrayCalls calls;
    {
        Call call(*this, false, ref->Name);
        calls.depth = depth_;
        struct Watch {
            ArrayCalls*& slot;
            ArrayCalls* outer;
            ~Watch() { slot = outer; }
        } watch{watched_, watched_};
        watched_ = &calls;
        note_computed(ref->Name);
        EntryPool::computed(entries_, *array, [&] {
            model_.ComputeArrayAttrs(*this, component_model_, ref->Name, array);
            return array;
        });
    }
    if (array && log && calls.reads_only && log->lines().size() == lines) {
        known_arrays_[ref->Name] = {array, array->Elements, calls.reads};
        last_array_ = {array.get(), array->Elements.get(), std::move(calls.reads)};
    }
    return array;
}

ddk::CollectionDefPtr Kernel::GetCollection(const ddk::ItemRefPtr& ref) {
    Call call(*this, false, ref->Name);
    auto item = registry_.find(ref->Name, ddk::kCollection);
    auto collection = item ? item->AsCollection() : nullptr;
    if (collection) {
        note_computed(ref->Name);
        model_.ComputeCollectionAttrs(*this, component_model_, ref->Name, collection);
    }
    return collection;
}

ddk::MethodDefPtr Kernel::GetMethod(const ddk::ItemRefPtr& ref) {
    Call call(*this, false, ref->Name);
    auto item = registry_.find(ref->Name, ddk::kMethod);
    return item ? item->AsMethod() : nullptr;
}

std::optional<std::int64_t> whole_index(const ddk::Value& index) {
    if (index.is_int()) return index.as_int();
    if (index.is_empty()) return 0;
    double d = 0;
    if (index.is_real()) {
        d = index.as_real();
    } else if (index.is_text()) {
        const auto& t = index.as_text();
        char* end = nullptr;
        d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0') return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Beyond the 64-bit range no element can match, and the conversion would not be defined.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

ddk::ItemDefPtr Kernel::item_of(const ddk::ItemRefPtr& ref) {
    if (!ref) return nullptr;
    if (auto found = registry_.Find(*ref)) return found;
    // An item the component names but never registered: a bare view carrying the reference.
    auto bare = std::make_shared<ddk::ItemDef>();
    bare->Ref = ref;
    return bare;
}

ddk::ItemDefPtr Kernel::GetElement(const ddk::ItemArrayDefPtr& array, const ddk::Value& index) {
    auto last = std::move(last_array_);
    Call call(*this, false, array && array->Ref ? array->Ref->Name : std::string());
    if (!array || !array->Ref) return nullptr;
    auto wanted = whole_index(index);
    if (!wanted) return nullptr;
    ddk::ItemArrayDefPtr obj = array;
    if (last.def == array.get() && last.elements == array->Elements.get() && still_hold(last.reads)) {
        for (const auto& read : last.reads) GetVariable(ddk::make_ref(read.first, ddk::kVariable));
    } else {
        known_arrays_.erase(array->Ref->Name);
        note_computed(array->Ref->Name);
        EntryPool::computed(entries_, *obj, [&] {
            model_.ComputeArrayAttrs(*this, component_model_, array->Ref->Name, obj);
            return obj;
        });
    }
    if (!obj || !obj->Elements) return nullptr;
    for (const auto& el : obj->Elements->entries)
        if (el && el->Index == *wanted) return handed(item_of(el->Ref));
    return nullptr;
}

ddk::ItemDefPtr Kernel::GetMember(const ddk::CollectionDefPtr& collection, const std::string& member) {
    if (!collection || !collection->Ref) return nullptr;
    Call call(*this, false, collection->Ref->Name);
    ddk::CollectionDefPtr obj = collection;
    note_computed(collection->Ref->Name);
    model_.ComputeCollectionAttrs(*this, component_model_, collection->Ref->Name, obj);
    if (!obj || !obj->Members) return nullptr;
    for (const auto& m : obj->Members->entries)
        if (m && m->Name == member) return handed(item_of(m->Ref));
    return nullptr;
}

ddk::ItemDefPtr Kernel::handed(ddk::ItemDefPtr item) {
    if (item && item->Ref && !traces_.empty()) {
        const auto* n = &named(item->Ref->Name);
        for (auto* t : traces_) t->items_.push_back(n);
    }
    return item;
}

void Kernel::repeat(const std::vector<const Named*>& reads, const std::vector<const Named*>& items) {
    last_array_.def = nullptr;
    for (const auto* n : reads) {
        if (auto it = variables_.find(n->first); it != variables_.end()) ++it->second.reads;
        for (auto* names : recorders_) names->insert(n->first);
    }
    for (auto* t : traces_) {
        t->reads_.insert(t->reads_.end(), reads.begin(), reads.end());
        t->items_.insert(t->items_.end(), items.begin(), items.end());
    }
}

const Kernel::Named& Kernel::named(const std::string& name) {
    if (auto it = named_.find(name); it != named_.end()) return *it;
    return *named_.emplace(name, 0).first;
}

void Kernel::note_computed(const std::string& name) {
    if (auto it = named_.find(name); it != named_.end()) ++it->second;
}

std::uint64_t Kernel::computations(const std::string& name) const {
    auto it = named_.find(name);
    return it == named_.end() ? 0 : it->second;
}

bool Kernel::still_hold(const std::vector<std::pair<std::string, ddk::Value>>& reads) const {
    for (const auto& [name, value] : reads)
        if (!(values_.get(name) == value)) return false;
    return true;
}

std::size_t Kernel::reads(const std::string& name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? 0 : it->second.reads;
}

}  // namespace host
