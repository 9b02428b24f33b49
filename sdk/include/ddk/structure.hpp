// Relations, item arrays and collections.
#pragma once

#include "ddk/item.hpp"

namespace ddk {

// A list of item references in `Add` order; a name added twice stands twice.
class RelationItemList {
public:
    void Add(ItemRefPtr ref) { entries.push_back(std::move(ref)); }
    std::vector<ItemRefPtr> entries;
};
using RelationItemListPtr = std::shared_ptr<RelationItemList>;

// A refresh relation keeps two separate reference lists, UpdateItems and WatchItems, each created
// empty per object so no two relations share a list.
class RefreshRelationDef : public ItemDef {
public:
    std::shared_ptr<RefreshRelationDef> AsRefreshRelation() override { return self<RefreshRelationDef>(); }
    RelationItemListPtr UpdateItems = std::make_shared<RelationItemList>();
    RelationItemListPtr WatchItems = std::make_shared<RelationItemList>();
};
using RefreshRelationDefPtr = std::shared_ptr<RefreshRelationDef>;

// Pairs one unit item with the items that depend on it; DependentItems starts as an empty list of
// its own.
class UnitRelationDef : public ItemDef {
public:
    std::shared_ptr<UnitRelationDef> AsUnitRelation() override { return self<UnitRelationDef>(); }
    ItemRefPtr UnitItem;
    RelationItemListPtr DependentItems = std::make_shared<RelationItemList>();
};
using UnitRelationDefPtr = std::shared_ptr<UnitRelationDef>;

class ElementDef {
public:
    std::int16_t Index = 0;
    std::optional<std::string> Description;
    std::optional<std::string> Help;
    ItemRefPtr Ref;
};
using ElementDefPtr = std::shared_ptr<ElementDef>;

class ElementList {
public:
    // Ignores both position arguments and always appends, unlike MenuItemList::Add, which places
    // its entry as insert_at does; elements therefore stay in call order.
    void Add(ElementDefPtr e, std::int32_t /*a*/, std::int32_t /*b*/) { entries.push_back(std::move(e)); }
    std::vector<ElementDefPtr> entries;
};
using ElementListPtr = std::shared_ptr<ElementList>;

class ItemArrayDef : public ItemDef {
public:
    std::optional<std::string> Label;
    ElementListPtr Elements = std::make_shared<ElementList>();

    // Downcast via shared_from_this; valid only when the array is already owned by a
    // std::shared_ptr.
    std::shared_ptr<ItemArrayDef> AsItemArray() override {
        return std::static_pointer_cast<ItemArrayDef>(shared_from_this());
    }
};
using ItemArrayDefPtr = std::shared_ptr<ItemArrayDef>;

class MemberDef {
public:
    // A member is identified by this name, where an element has a numeric index.
    std::string Name;
    std::optional<std::string> Description;
    std::optional<std::string> Help;
    ItemRefPtr Ref;
};
using MemberDefPtr = std::shared_ptr<MemberDef>;

class MemberList {
public:
    // Appends without looking at Name, so a member name added twice stands twice in entries.
    void Add(MemberDefPtr m) { entries.push_back(std::move(m)); }
    std::vector<MemberDefPtr> entries;
};
using MemberListPtr = std::shared_ptr<MemberList>;

// A collection holds an optional label and a member list that starts empty per object.
class CollectionDef : public ItemDef {
public:
    std::optional<std::string> Label;
    MemberListPtr Members = std::make_shared<MemberList>();

    std::shared_ptr<CollectionDef> AsCollection() override {
        return std::static_pointer_cast<CollectionDef>(shared_from_this());
    }
};
using CollectionDefPtr = std::shared_ptr<CollectionDef>;

}  // namespace ddk
