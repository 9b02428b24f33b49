#include "host/model/registry.hpp"

#include <stdexcept>

namespace host {

namespace {
std::string key(const std::string& name, std::int32_t kind) { return std::to_string(kind) + ':' + name; }
}  // namespace

void Registry::Add(ddk::ItemDefPtr item) {
    if (!item || !item->Ref) throw std::invalid_argument("registry: item without a reference");
    auto k = key(item->Ref->Name, item->Ref->Kind);
    if (by_key_.count(k)) throw std::invalid_argument("registry: item registered twice: " + item->Ref->Name);
    by_key_.emplace(std::move(k), item);
    items_.push_back(std::move(item));
}

ddk::ItemDefPtr Registry::Find(const ddk::ItemRef& ref) const { return find(ref.Name, ref.Kind); }

ddk::ItemDefPtr Registry::find(const std::string& name, std::int32_t kind) const {
    auto it = by_key_.find(key(name, kind));
    return it == by_key_.end() ? nullptr : it->second;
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
    by_key_.clear();
    items_.clear();
}

}  // namespace host
