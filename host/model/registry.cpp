#include "host/model/registry.hpp"

#include <array>
#include <stdexcept>
#include <typeinfo>

#include "ddk/command.hpp"
#include "ddk/menu.hpp"
#include "ddk/method.hpp"
#include "ddk/structure.hpp"
#include "ddk/variable.hpp"

namespace host {

namespace {

// A fresh definition of the same kind as a loaded one, with the same reference and attributes, and
// lists of its own (entries that are references only; can_share below keeps out the others).
template <class Def>
std::shared_ptr<Def> copy_of(const ddk::ItemDef& item) {
    return std::make_shared<Def>(static_cast<const Def&>(item));
}

template <class T>
void own_list(std::shared_ptr<T>& list) {
    if (list) list = std::make_shared<T>(*list);
}

ddk::ItemDefPtr fresh_definition(const ddk::ItemDef& item) {
    const auto& type = typeid(item);
    if (type == typeid(ddk::VariableDef)) {
        auto d = copy_of<ddk::VariableDef>(item);
        own_list(d->TypeDef);
        for (auto* list : {&d->PreEditActions, &d->PostEditActions, &d->PreReadActions, &d->PostReadActions,
                           &d->PostWriteActions})
            own_list(*list);
        return d;
    }
    if (type == typeid(ddk::CommandDef)) {
        auto d = copy_of<ddk::CommandDef>(item);
        own_list(d->Transactions);
        own_list(d->ResponseCodes);
        return d;
    }
    if (type == typeid(ddk::MenuDef)) {
        auto d = copy_of<ddk::MenuDef>(item);
        own_list(d->Items);
        return d;
    }
    if (type == typeid(ddk::MethodDef)) return copy_of<ddk::MethodDef>(item);
    if (type == typeid(ddk::RefreshRelationDef)) {
        auto d = copy_of<ddk::RefreshRelationDef>(item);
        own_list(d->UpdateItems);
        own_list(d->WatchItems);
        return d;
    }
    if (type == typeid(ddk::UnitRelationDef)) {
        auto d = copy_of<ddk::UnitRelationDef>(item);
        own_list(d->DependentItems);
        return d;
    }
    if (type == typeid(ddk::ItemArrayDef)) {
        auto d = copy_of<ddk::ItemArrayDef>(item);
        own_list(d->Elements);
        return d;
    }
    if (type == typeid(ddk::CollectionDef)) {
        auto d = copy_of<ddk::CollectionDef>(item);
        own_list(d->Members);
        return d;
    }
    if (type == typeid(ddk::ItemDef)) return std::make_shared<ddk::ItemDef>(item);
    return nullptr;
}

// Whether a loaded definition copies into a device's own in full: of a kind the host knows, and
// without entries that are objects of their own (enumeration entries, transactions, menu items,
// elements, members), which a copy would share.
bool can_share(const ddk::ItemDef& item) {
    if (!item.Ref) return false;
    if (const auto* v = dynamic_cast<const ddk::VariableDef*>(&item))
        return !v->TypeDef || (v->TypeDef->enums.empty() && v->TypeDef->bits.empty() && !v->TypeDef->IndexedArray &&
                               !v->TypeDef->IndexValues);
    if (const auto* c = dynamic_cast<const ddk::CommandDef*>(&item))
        return (!c->Transactions || c->Transactions->entries.empty()) &&
               (!c->ResponseCodes || c->ResponseCodes->entries.empty());
    if (const auto* m = dynamic_cast<const ddk::MenuDef*>(&item)) return !m->Items || m->Items->entries.empty();
    if (const auto* a = dynamic_cast<const ddk::ItemArrayDef*>(&item)) return !a->Elements || a->Elements->entries.empty();
    if (const auto* c = dynamic_cast<const ddk::CollectionDef*>(&item)) return !c->Members || c->Members->entries.empty();
    return fresh_definition(item) != nullptr;
}

}  // namespace

Registry::Registry(std::shared_ptr<const Registry> loaded) : loaded_(std::move(loaded)) {
    if (loaded_) own_.resize(loaded_->items_.size());
}

void Registry::Add(ddk::ItemDefPtr item) {
    if (!item || !item->Ref) throw std::invalid_argument("registry: item without a reference");
    if (loaded_position(item->Ref->Name, item->Ref->Kind) >= 0)
        throw std::invalid_argument("registry: item registered twice: " + item->Ref->Name);
    auto& same_name = by_name_[item->Ref->Name];
    for (const auto& n : same_name)
        if (n.kind == item->Ref->Kind) throw std::invalid_argument("registry: item registered twice: " + item->Ref->Name);
    same_name.push_back({item->Ref->Kind, item, items_.size()});
    items_.push_back(std::move(item));
    ++generation_;
}

ddk::ItemDefPtr Registry::Find(const ddk::ItemRef& ref) const { return find(ref.Name, ref.Kind); }

std::ptrdiff_t Registry::loaded_position(const std::string& name, std::int32_t kind) const {
    if (!loaded_) return -1;
    auto it = loaded_->by_name_.find(std::string_view(name));
    if (it == loaded_->by_name_.end()) return -1;
    for (const auto& n : it->second)
        if (n.kind == kind) return static_cast<std::ptrdiff_t>(n.position);
    return -1;
}

ddk::ItemDefPtr Registry::own(std::size_t position) const {
    auto& mine = own_[position];
    if (!mine) mine = fresh_definition(*loaded_->items_[position]);
    return mine;
}

ddk::ItemDefPtr Registry::find(const std::string& name, std::int32_t kind) const {
    // A device's registry on loaded items rarely has items of its own: no look-up there then.
    if (!by_name_.empty())
        if (auto it = by_name_.find(std::string_view(name)); it != by_name_.end())
            for (const auto& n : it->second)
                if (n.kind == kind) return n.item;
    if (const auto at = loaded_position(name, kind); at >= 0) return own(static_cast<std::size_t>(at));
    return nullptr;
}

const std::vector<ddk::ItemDefPtr>& Registry::items() const {
    if (!loaded_) return items_;
    all_.clear();
    all_.reserve(own_.size() + items_.size());
    for (std::size_t i = 0; i < own_.size(); ++i) all_.push_back(own(i));
    all_.insert(all_.end(), items_.begin(), items_.end());
    return all_;
}

std::vector<std::string> Registry::names(std::int32_t kind) const {
    std::vector<std::string> out;
    if (loaded_)
        for (const auto& i : loaded_->items_)
            if (i->Ref->Kind == kind) out.push_back(i->Ref->Name);
    for (const auto& i : items_)
        if (i->Ref->Kind == kind) out.push_back(i->Ref->Name);
    return out;
}

std::size_t Registry::count(std::int32_t kind) const {
    std::size_t n = loaded_ ? loaded_->count(kind) : 0;
    for (const auto& i : items_) n += i->Ref->Kind == kind;
    return n;
}

void Registry::clear() {
    by_name_.clear();
    items_.clear();
    loaded_.reset();
    own_.clear();
    all_.clear();
    ++generation_;
}

bool Registry::has(const std::string& name, std::int32_t kind) const {
    if (!by_name_.empty())
        if (auto it = by_name_.find(std::string_view(name)); it != by_name_.end())
            for (const auto& n : it->second)
                if (n.kind == kind) return true;
    return loaded_position(name, kind) >= 0;
}

bool Registry::can_be_shared() const {
    if (loaded_) return false;
    for (const auto& i : items_)
        if (!i || !can_share(*i)) return false;
    return true;
}

std::size_t Registry::own_definitions() const {
    std::size_t n = 0;
    for (const auto& i : own_) n += i != nullptr;
    return n;
}

namespace {

const std::hash<std::string_view> text_hash;

std::size_t hash_of(const ddk::EnumValueDef& e) {
    std::size_t h = std::hash<std::int32_t>{}(e.Value);
    h = h * 31 + (e.Description ? text_hash(*e.Description) : 1);
    h = h * 31 + (e.Help ? text_hash(*e.Help) : 1);
    return h;
}

bool same(const ddk::EnumValueDef& a, const ddk::EnumValueDef& b) {
    return a.Value == b.Value && a.Description == b.Description && a.Help == b.Help;
}

std::size_t hash_of(const ddk::ItemRefList& l) {
    std::size_t h = l.entries.size();
    for (const auto& e : l.entries)
        h = (h * 31 + (e.ref ? text_hash(e.ref->Name) + static_cast<std::size_t>(e.ref->Kind) : 1)) * 31 +
            static_cast<std::size_t>(e.a) * 7 + static_cast<std::size_t>(e.b);
    return h;
}

bool same(const ddk::ItemRefList& a, const ddk::ItemRefList& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto &x = a.entries[i], &y = b.entries[i];
        if (x.a != y.a || x.b != y.b || !x.ref != !y.ref) return false;
        if (x.ref && (x.ref->Name != y.ref->Name || x.ref->Kind != y.ref->Kind)) return false;
    }
    return true;
}

std::size_t hash_of(const ddk::ElementList& l) {
    std::size_t h = l.entries.size();
    for (const auto& e : l.entries) {
        if (!e) {
            h = h * 31 + 1;
            continue;
        }
        h = h * 31 + static_cast<std::size_t>(e->Index);
        h = h * 31 + (e->Ref ? text_hash(e->Ref->Name) + static_cast<std::size_t>(e->Ref->Kind) : 1);
        h = h * 31 + (e->Description ? text_hash(*e->Description) : 1);
    }
    return h;
}

bool same(const ddk::ElementList& a, const ddk::ElementList& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto &x = a.entries[i], &y = b.entries[i];
        if (!x != !y) return false;
        if (!x) continue;
        if (x->Index != y->Index || x->Description != y->Description || x->Help != y->Help || !x->Ref != !y->Ref)
            return false;
        if (x->Ref && (x->Ref->Name != y->Ref->Name || x->Ref->Kind != y->Ref->Kind)) return false;
    }
    return true;
}

// `p` becomes the held one equal to it, or is held from now on.
template <class P>
void hold_once(std::mutex& lock, std::unordered_multimap<std::size_t, P>& held, std::size_t h, P& p) {
    const std::lock_guard guard(lock);
    for (auto [it, end] = held.equal_range(h); it != end; ++it)
        if (same(*it->second, *p)) {
            p = it->second;
            return;
        }
    held.emplace(h, p);
}

}  // namespace

namespace {

std::array<ddk::ItemRefListPtr*, 5> action_lists(ddk::VariableDef& v) {
    return {&v.PreEditActions, &v.PostEditActions, &v.PreReadActions, &v.PostReadActions, &v.PostWriteActions};
}

// Whether `p` came out equal to what it held before (`old`), which it takes back then.
template <class P>
bool as_before(P& p, const P& old) {
    if (!old || p == old) return p == old;
    if (!same(*p, *old)) return false;
    p = old;
    return true;
}

}  // namespace

EntryPool::Held EntryPool::held(const ddk::VariableDef& variable) {
    Held h;
    if (variable.TypeDef) h.enums = variable.TypeDef->enums;
    h.lists = {variable.PreEditActions, variable.PostEditActions, variable.PreReadActions, variable.PostReadActions,
               variable.PostWriteActions};
    return h;
}

EntryPool::Held EntryPool::held(const ddk::ItemArrayDef& array) {
    Held h;
    h.elements = array.Elements;
    return h;
}

void EntryPool::share(ddk::VariableDef& variable) { share(variable, Held{}); }

void EntryPool::share(ddk::VariableDef& variable, const Held& before) {
    if (variable.TypeDef)
        for (std::size_t i = 0; i < variable.TypeDef->enums.size(); ++i) {
            auto& e = variable.TypeDef->enums[i];
            if (!e || (i < before.enums.size() && as_before(e, before.enums[i]))) continue;
            const auto h = hash_of(*e);
            auto& s = shard(h);
            hold_once(s.lock, s.entries, h, e);
        }
    const auto lists = action_lists(variable);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        auto& l = *lists[i];
        if (!l || as_before(l, before.lists[i])) continue;
        const auto h = hash_of(*l);
        auto& s = shard(h);
        hold_once(s.lock, s.lists, h, l);
    }
}

void EntryPool::share(ddk::ItemArrayDef& array) { share(array, Held{}); }

void EntryPool::share(ddk::ItemArrayDef& array, const Held& before) {
    if (!array.Elements || as_before(array.Elements, before.elements)) return;
    const auto h = hash_of(*array.Elements);
    auto& s = shard(h);
    hold_once(s.lock, s.elements, h, array.Elements);
}

std::size_t EntryPool::size() const {
    std::size_t n = 0;
    for (auto& s : shards_) {
        const std::lock_guard guard(s.lock);
        n += s.entries.size();
    }
    return n;
}

void EntryPool::clear() {
    for (auto& s : shards_) {
        const std::lock_guard guard(s.lock);
        s.entries.clear();
        s.lists.clear();
        s.elements.clear();
    }
}

}  // namespace host
