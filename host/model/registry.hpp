// The item registry: every item the component registered, in registration order.
#pragma once

#include <map>
#include <memory>
#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ddk/services.hpp"
#include "ddk/structure.hpp"
#include "ddk/variable.hpp"

namespace host {

class Registry final : public ddk::ItemRegistry {
public:
    Registry() = default;
    // A registry of one device's items on the items a loaded component registered (`loaded`, never
    // changed again and shared by the devices of a process). Each device gets its own definition
    // of a loaded item, made from the loaded one when first found, so that what is computed into
    // it from the device's values stays the device's; the loaded definitions are only read.
    explicit Registry(std::shared_ptr<const Registry> loaded);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void Add(ddk::ItemDefPtr item) override;
    ddk::ItemDefPtr Find(const ddk::ItemRef& ref) const override;

    ddk::ItemDefPtr find(const std::string& name, std::int32_t kind) const;
    // Every item (this registry's own definitions; on a loaded registry all of them are made).
    const std::vector<ddk::ItemDefPtr>& items() const;
    // The names of one kind in registration order.
    std::vector<std::string> names(std::int32_t kind) const;
    std::size_t count(std::int32_t kind) const;
    void clear();
    // Changes with every registration and clearing: what was looked up under an older one may be
    // gone or different.
    std::uint64_t generation() const { return generation_; }

    // Whether every definition can be handed to the devices as a fresh one of its own: each is of
    // a kind the host knows and carries no more than its reference and plain attributes.
    bool can_be_shared() const;
    // How many of the loaded items this registry made its own definitions of so far.
    std::size_t own_definitions() const;
    // Whether an item of the name and kind is registered (without making the device's own
    // definition of a loaded one, as find does).
    bool has(const std::string& name, std::int32_t kind) const;

private:
    // Looked up by name without building a key: the items of one name with the kind each was
    // registered as (a name is rarely used by more than one kind).
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The position of an item among the loaded ones, or -1.
    std::ptrdiff_t loaded_position(const std::string& name, std::int32_t kind) const;
    ddk::ItemDefPtr own(std::size_t position) const;

    std::vector<ddk::ItemDefPtr> items_;
    std::uint64_t generation_ = 0;
    struct Named {
        std::int32_t kind;
        ddk::ItemDefPtr item;
        std::size_t position;  // in items_
    };
    std::unordered_map<std::string, std::vector<Named>, NameHash, std::equal_to<>> by_name_;

    std::shared_ptr<const Registry> loaded_;
    // This device's definitions of the loaded items, by their position there (made when found).
    mutable std::vector<ddk::ItemDefPtr> own_;
    // Every item, loaded ones first, once asked for.
    mutable std::vector<ddk::ItemDefPtr> all_;
};

// The enumeration entries of computed variables, each value with its texts held once for the
// models of a process: the component makes new entries at every computation, and the devices of a
// plant would each keep copies of the same texts. An entry is only read once made (the component
// replaces entries, never changes one), so models on any thread may hold the same one.
//
// The same holds for a variable's action lists (the methods run around its edits, reads and
// writes) and an array's element list, made new at every computation too and only read after that.
class EntryPool {
public:
    // Replaces each enumeration entry of the variable by an equal one of the pool (value, texts),
    // and each action list by an equal one, adding those the pool has none like.
    void share(ddk::VariableDef& variable);
    // Replaces the array's element list by an equal one of the pool (indices, texts, items).
    void share(ddk::ItemArrayDef& array);

    // What a definition held of the pool before it was computed again: an entry or list that comes
    // out equal to the one it held in its place is taken back without looking in the pool.
    struct Held {
        std::vector<ddk::EnumValueDefPtr> enums;
        std::array<ddk::ItemRefListPtr, 5> lists;
        ddk::ElementListPtr elements;
    };
    static Held held(const ddk::VariableDef& variable);
    static Held held(const ddk::ItemArrayDef& array);
    void share(ddk::VariableDef& variable, const Held& before);
    void share(ddk::ItemArrayDef& array, const Held& before);
    // Computes a definition (`compute` returns what came out) and, with a pool, shares what it
    // holds, taking back what came out as `def` held it before.
    template <class Def, class Compute>
    static auto computed(EntryPool* pool, const Def& def, Compute&& compute) {
        if (!pool) return compute();
        const auto before = held(def);
        auto out = compute();
        if (out) pool->share(*out, before);
        return out;
    }
    // How many enumeration entries it holds.
    std::size_t size() const;
    // Lets go of every entry (before the component's code goes).
    void clear();

private:
    // Equal things are found by their hash, worked out before the lock is taken; the pool is cut
    // in shards by it, so that the jobs of a plant rarely wait for each other.
    template <class P>
    using ByHash = std::unordered_multimap<std::size_t, P>;
    struct Shard {
        std::mutex lock;
        ByHash<ddk::EnumValueDefPtr> entries;
        ByHash<ddk::ItemRefListPtr> lists;
        ByHash<ddk::ElementListPtr> elements;
    };
    static constexpr std::size_t kShards = 32;
    Shard& shard(std::size_t hash) const { return shards_[hash % kShards]; }
    mutable std::array<Shard, kShards> shards_;
};

}  // namespace host
