// The menu record.
#pragma once

#include <algorithm>

#include "ddk/item.hpp"

namespace ddk {

inline constexpr std::int32_t kQualifierReadOnly = 1;

class MenuItemDef {
public:
    ItemRefPtr Ref;
    void SetQualifier(std::int32_t flag, bool on) { qualifiers.Set(flag, on); }
    bool Qualifier(std::int32_t flag) const { return qualifiers.Get(flag); }
    FlagSet<16> qualifiers;
};
using MenuItemDefPtr = std::shared_ptr<MenuItemDef>;

// Entries in display order. `Add`(entry, before, after) places like `DataItemList::Insert`;
// with both 0 the entry is appended.
class MenuItemList {
public:
    void Add(MenuItemDefPtr item, std::int32_t before, std::int32_t after) {
        std::size_t pos = entries.size();
        if (before > 0)
            pos = std::min(static_cast<std::size_t>(before - 1), entries.size());
        else if (after > 0)
            pos = std::min(static_cast<std::size_t>(after), entries.size());
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
    }
    std::vector<MenuItemDefPtr> entries;
};
using MenuItemListPtr = std::shared_ptr<MenuItemList>;

class MenuDef : public ItemDef {
public:
    std::shared_ptr<MenuDef> AsMenu() override { return self<MenuDef>(); }
    std::optional<std::string> Label;
    MenuItemListPtr Items = std::make_shared<MenuItemList>();
};
using MenuDefPtr = std::shared_ptr<MenuDef>;

}  // namespace ddk
