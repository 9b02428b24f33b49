// The item registry: every item the component registered, in registration order.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ddk/services.hpp"

namespace host {

class Registry final : public ddk::ItemRegistry {
public:
    void Add(ddk::ItemDefPtr item) override;
    ddk::ItemDefPtr Find(const ddk::ItemRef& ref) const override;

    ddk::ItemDefPtr find(const std::string& name, std::int32_t kind) const;
    const std::vector<ddk::ItemDefPtr>& items() const { return items_; }
    // The names of one kind in registration order.
    std::vector<std::string> names(std::int32_t kind) const;
    std::size_t count(std::int32_t kind) const;
    void clear();

private:
    std::vector<ddk::ItemDefPtr> items_;
    std::unordered_map<std::string, ddk::ItemDefPtr> by_key_;
};

}  // namespace host
