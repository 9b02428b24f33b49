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

// Entries in display order. `Add`(entry, before, after) places as `insert_at` does; with both 0
// the entry is appended.
class MenuItemList {
public:
    void Add(MenuItemDefPtr item, std::int32_t before, std::int32_t after) {
        insert_at(entries, std::move(item), before, after);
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
