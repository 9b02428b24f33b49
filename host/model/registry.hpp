// The item registry: every item the component registered, in registration order.
#pragma once

#include <map>
#include <string>
#include <string_view>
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
    // Changes with every registration and clearing: what was looked up under an older one may be
    // gone or different.
    std::uint64_t generation() const { return generation_; }

private:
    // Looked up by name without building a key: the items of one name with the kind each was
    // registered as (a name is rarely used by more than one kind).
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<ddk::ItemDefPtr> items_;
    std::uint64_t generation_ = 0;
    std::unordered_map<std::string, std::vector<std::pair<std::int32_t, ddk::ItemDefPtr>>, NameHash, std::equal_to<>> by_name_;
};

}  // namespace host
