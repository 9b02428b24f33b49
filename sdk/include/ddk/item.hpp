// Item references, the generic item view and the small host lists and flag sets the
// item records share.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ddk {

// Item kind codes passed between component and host.
enum ItemKind : std::int32_t {
    kVariable = 0,
    kCommand = 1,
    kMenu = 2,
    kEditDisplay = 3,
    kMethod = 4,
    kRefreshRelation = 5,
    kUnitRelation = 6,
    kWriteAsOneRelation = 7,
    kItemArray = 8,
    kCollection = 9,
};

class ItemRef {
public:
    void Init(std::string name, std::int32_t kind) {
        Name = std::move(name);
        Kind = kind;
    }
    std::string Name;
    std::int32_t Kind = 0;
};
using ItemRefPtr = std::shared_ptr<ItemRef>;

inline ItemRefPtr make_ref(std::string name, std::int32_t kind) {
    auto r = std::make_shared<ItemRef>();
    r->Init(std::move(name), kind);
    return r;
}

class VariableDef;
class MethodDef;
class ItemArrayDef;
class CollectionDef;
class CommandDef;
class MenuDef;
class RefreshRelationDef;
class UnitRelationDef;

// The host's view of one registered item. Every definition record is one; its `Item`
// property yields that view and the typed views give the definition back.
class ItemDef : public std::enable_shared_from_this<ItemDef> {
public:
    virtual ~ItemDef() = default;

    ItemRefPtr Ref;

    std::shared_ptr<ItemDef> Item() { return shared_from_this(); }
    virtual std::shared_ptr<VariableDef> AsVariable() { return nullptr; }
    virtual std::shared_ptr<MethodDef> AsMethod() { return nullptr; }
    virtual std::shared_ptr<ItemArrayDef> AsItemArray() { return nullptr; }
    virtual std::shared_ptr<CollectionDef> AsCollection() { return nullptr; }
    // Views the host uses for the other kinds.
    virtual std::shared_ptr<CommandDef> AsCommand() { return nullptr; }
    virtual std::shared_ptr<MenuDef> AsMenu() { return nullptr; }
    virtual std::shared_ptr<RefreshRelationDef> AsRefreshRelation() { return nullptr; }
    virtual std::shared_ptr<UnitRelationDef> AsUnitRelation() { return nullptr; }

protected:
    template <class T>
    std::shared_ptr<T> self() {
        return std::static_pointer_cast<T>(shared_from_this());
    }
};
using ItemDefPtr = std::shared_ptr<ItemDef>;

// Inserts into a host list by position: with `before` n > 0 in front of the n-th entry (1-based,
// clamped to the end); else with `after` n > 0 behind the n-th entry; with both 0 at the end.
template <class T>
void insert_at(std::vector<T>& list, T item, std::int32_t before, std::int32_t after) {
    std::size_t pos = list.size();
    if (before > 0)
        pos = std::min(static_cast<std::size_t>(before - 1), list.size());
    else if (after > 0)
        pos = std::min(static_cast<std::size_t>(after), list.size());
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
}

// A list of item references, each with two integers, in call order; duplicates stay.
class ItemRefList {
public:
    struct Entry {
        ItemRefPtr ref;
        std::int32_t a = 0;
        std::int32_t b = 0;
    };
    void Add(ItemRefPtr ref, std::int32_t a, std::int32_t b) { entries.push_back({std::move(ref), a, b}); }
    std::size_t Count() const { return entries.size(); }
    std::vector<Entry> entries;
};
using ItemRefListPtr = std::shared_ptr<ItemRefList>;

// A fixed number of numbered on/off flags. Switching a flag outside the set is a failure.
template <std::size_t N>
class FlagSet {
public:
    static constexpr std::size_t size = N;
    void Set(std::int32_t flag, bool on) { bits_.set(checked(flag), on); }
    bool Get(std::int32_t flag) const { return bits_.test(checked(flag)); }
    std::vector<std::int32_t> on() const {
        std::vector<std::int32_t> v;
        for (std::size_t i = 0; i < N; ++i)
            if (bits_.test(i)) v.push_back(static_cast<std::int32_t>(i));
        return v;
    }
    friend bool operator==(const FlagSet&, const FlagSet&) = default;

private:
    static std::size_t checked(std::int32_t flag) {
        if (flag < 0 || static_cast<std::size_t>(flag) >= N) throw std::out_of_range("flag number out of range");
        return static_cast<std::size_t>(flag);
    }
    std::bitset<N> bits_;
};

// The 13 class flags of a variable (0 to 12).
class ClassFlags : public FlagSet<13> {};
// The class flags of a method (0 to 10).
class MethodClassFlags : public FlagSet<11> {};

// A generic attribute collection; the component's compiler attributes are an empty one.
class AttrCollection {
public:
    std::size_t Count() const { return entries.size(); }
    std::vector<std::pair<std::string, std::string>> entries;
};

}  // namespace ddk
