#include "host/model/registry.hpp"

#include <stdexcept>

namespace host {

void Registry::Add(ddk::ItemDefPtr item) {
    if (!item || !item->Ref) throw std::invalid_argument("registry: item without a reference");
    auto& same_name = by_name_[item->Ref->Name];
    for (const auto& [kind, i] : same_name)
        if (kind == item->Ref->Kind) throw std::invalid_argument("registry: item registered twice: " + item->Ref->Name);
    same_name.emplace_back(item->Ref->Kind, item);
    items_.push_back(std::move(item));
    ++generation_;
}

ddk::ItemDefPtr Registry::Find(const ddk::ItemRef& ref) const { return find(ref.Name, ref.Kind); }

ddk::ItemDefPtr Registry::find(const std::string& name, std::int32_t kind) const {
    auto it = by_name_.find(std::string_view(name));
    if (it == by_name_.end()) return nullptr;
    for (const auto& [k, i] : it->second)
        if (k == kind) return i;
    return nullptr;
}

std::vector<std::string> Registry::names(std::int32_t kind) const {
    std::vector<std::string> out;
    for (const auto& i : items_)
        if (i->Ref->Kind == kind) out.push_back(i->Ref->Name);
    return out;
}

std::size_t Registry::count(std::int32_t kind) const {
    std::size_t n = 0;
    for (const auto& i : items_) n += i->Ref->Kind == kind;
    return n;
}

void Registry::clear() {
    by_name_.clear();
    items_.clear();
    ++generation_;
}

}  // namespace host
