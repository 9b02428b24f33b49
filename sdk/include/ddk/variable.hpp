// The variable record and its type descriptor.
#pragma once

#include <array>
#include <map>

#include "ddk/item.hpp"
#include "ddk/value.hpp"

namespace ddk {

// Only declared, so VarTypeDef can hold a shared_ptr to an item array without this header needing
// its definition.
class ItemArrayDef;

// Variable type codes.
enum VarType : std::int32_t {
    kFloat = 0,
    kInteger = 2,
    kUnsignedInteger = 3,
    kEnumerated = 4,
    kBitEnumerated = 5,
    kIndex = 6,
    kPackedAscii = 8,
    kDate = 11,
};

// Handling flags.
inline constexpr std::int32_t kHandlingWrite = 0;
// The two handling flags double as indexes into VariableDef::handling: WRITE is slot 0 and READ is
// slot 1.
inline constexpr std::int32_t kHandlingRead = 1;

class EnumValueDef {
public:
    std::int32_t Value = 0;
    std::optional<std::string> Description;
    std::optional<std::string> Help;
};
using EnumValueDefPtr = std::shared_ptr<EnumValueDef>;

// An output class holds a Kind number plus two flags kept in a FlagSet<2>.
class OutputClassDef {
public:
    std::int32_t Kind = 0;
    void Set(std::int32_t flag, bool on) { flags_.Set(flag, on); }
    bool Get(std::int32_t flag) const { return flags_.Get(flag); }

private:
    FlagSet<2> flags_;
};
using OutputClassDefPtr = std::shared_ptr<OutputClassDef>;

class OutputClassList {
public:
    void Add(OutputClassDefPtr def) { entries.push_back(std::move(def)); }
    std::vector<OutputClassDefPtr> entries;
};

// Status classes of one bit-enumeration entry: flags held in a FlagSet<16> and an optional list of
// output classes.
class StatusClassSet {
public:
    void Set(std::int32_t flag, bool on) { flags_.Set(flag, on); }
    bool Get(std::int32_t flag) const { return flags_.Get(flag); }
    std::vector<std::int32_t> on() const { return flags_.on(); }
    std::shared_ptr<OutputClassList> OutputClasses;

private:
    FlagSet<16> flags_;
};

class BitEnumValueDef {
public:
    std::int32_t Value = 0;
    std::optional<std::string> Description;
    std::optional<std::string> Help;
    std::shared_ptr<::ddk::ClassFlags> ClassFlags;
    ItemRefPtr Action;
    std::shared_ptr<StatusClassSet> StatusClasses;
};
using BitEnumValueDefPtr = std::shared_ptr<BitEnumValueDef>;

class IndexValueSet {
public:
    // Appends every value, duplicates included, in the order of the calls.
    void Add(std::int16_t v) { values.push_back(v); }
    std::vector<std::int16_t> values;
};

// The type descriptor. Enumeration and bit-enumeration entries keep one entry per value or
// mask: adding a value again replaces the entry in its place.
class VarTypeDef {
public:
    std::optional<std::int32_t> Type;
    std::optional<std::int16_t> Size;
    std::optional<std::int16_t> ArithmeticFlags;
    std::map<std::int32_t, ::ddk::Value> MinValue;
    std::map<std::int32_t, ::ddk::Value> MaxValue;
    std::optional<double> ScalingFactor;
    std::optional<std::string> DisplayFormat;
    std::optional<std::string> EditFormat;
    std::optional<std::int32_t> MaxEnumValue;
    std::optional<std::int32_t> MaxBitValue;
    std::shared_ptr<ItemArrayDef> IndexedArray;
    std::shared_ptr<IndexValueSet> IndexValues;

    // Linear search by the entries' own Value field; returns nullptr when no entry matches.
    EnumValueDefPtr Enum(std::int32_t value) const {
        for (const auto& e : enums)
            if (e->Value == value) return e;
        return nullptr;
    }
    // Matches `value` against the Value field of the entries already stored, so the new entry
    // takes the place of an equal one or goes to the end.
    void AddEnum(std::int32_t value, EnumValueDefPtr entry) { put(enums, value, std::move(entry)); }
    BitEnumValueDefPtr BitEnum(std::int32_t mask) const {
        for (const auto& e : bits)
            if (e->Value == mask) return e;
        return nullptr;
    }
    void AddBitEnum(std::int32_t mask, BitEnumValueDefPtr entry) { put(bits, mask, std::move(entry)); }

    std::vector<EnumValueDefPtr> enums;    // in the order added
    std::vector<BitEnumValueDefPtr> bits;  // in the order added

private:
    template <class P>
    static void put(std::vector<P>& list, std::int32_t key, P entry) {
        for (auto& e : list)
            if (e->Value == key) {
                e = std::move(entry);
                return;
            }
        list.push_back(std::move(entry));
    }
};
using VarTypeDefPtr = std::shared_ptr<VarTypeDef>;

class VariableDef : public ItemDef {
public:
    std::optional<std::string> Label;
    std::optional<std::string> Help;
    ::ddk::ClassFlags ClassFlags;
    bool Validity = true;
    // Each variable gets its own empty type descriptor; the edit, read and write action lists
    // below stay null until assigned.
    VarTypeDefPtr TypeDef = std::make_shared<VarTypeDef>();
    std::optional<std::string> ConstantUnit;
    ItemRefListPtr PreEditActions;
    ItemRefListPtr PostEditActions;
    ItemRefListPtr PreReadActions;
    ItemRefListPtr PostReadActions;
    ItemRefListPtr PostWriteActions;
    ::ddk::Value Value;

    // Handling: null until the component switches a flag; then {WRITE, READ}.
    void SetHandling(std::int32_t flag, bool on) {
        // Rejects any other flag before touching handling, so a bad call leaves it exactly as it
        // was, null or not.
        if (flag != kHandlingWrite && flag != kHandlingRead) throw std::out_of_range("handling flag out of range");
        // The first switch creates both slots false, so SetHandling(kHandlingRead, true) on a
        // fresh variable gives {false, true}.
        if (!handling) handling = std::array<bool, 2>{false, false};
        (*handling)[static_cast<std::size_t>(flag)] = on;
    }
    // Null means the component never switched a flag, which stays distinct from both flags
    // switched off.
    std::optional<std::array<bool, 2>> handling;

    // Downcast via shared_from_this; valid only on an object owned by a std::shared_ptr.
    std::shared_ptr<VariableDef> AsVariable() override {
        return std::static_pointer_cast<VariableDef>(shared_from_this());
    }
};
using VariableDefPtr = std::shared_ptr<VariableDef>;

}  // namespace ddk
