// Item arrays: the parameter-number maps, the dynamic variables, the display formats, the
// device identifier and the linearisation table views.
#include <map>
#include <set>

#include "support/test_model.hpp"

namespace {

// index -> (item name, kind), checking on the way that indices are unique.
std::map<int, std::pair<std::string, int>> by_index(const ddk::ItemArrayDef& a) {
    std::map<int, std::pair<std::string, int>> out;
    for (const auto& e : a.Elements->entries) {
        // `emplace` keeps the first entry when an index repeats and then returns false. The
        // failure is recorded but the loop goes on, so a repeated index shows up as a failed check
        // and as a map one entry smaller than the array.
        bool fresh = out.emplace(e->Index, std::pair(e->Ref->Name, e->Ref->Kind)).second;
        EXPECT_TRUE(fresh) << "index " << e->Index << " twice";
    }
    return out;
}

std::string element_name(test::TestModel& m, const std::string& array, const ddk::Value& index) {
    auto a = m.kernel->GetItemArray(ddk::make_ref(array, ddk::kItemArray));
    auto el = m.kernel->GetElement(a->Item()->AsItemArray(), index);
    return el ? el->Ref->Name : "<none>";
}

}  // namespace

// Each case gives the array, its label (none for most), its element count and the one kind shared
// by every element. `dynamic_variables` points at a collection, and `SmallArraysAndTheirTexts`
// checks that kind against `ddk::kCollection` by name.
TEST(Arrays, LabelsCountsAndKinds) {
    struct Case {
        std::string name;
        std::optional<std::string> label;
        std::size_t elements;
        int kind;
    };
    const std::vector<Case> cases = {
        {"hart_var", std::nullopt, 1, 0},
        {"variable_array_val", "VARIABLE_ARRAY_VALUE", 152, 0},
        {"variable_array_unit", "VARIABLE_ARRAY_UNIT", 134, 0},
        {"format_table", "FORMAT_TABLE", 3, 0},
        {"dynamic_variables", std::nullopt, 1, 9},
        {"XValue_00_00", std::nullopt, 32, 0},
        {"XValue_00_00_com", std::nullopt, 32, 0},
        {"YValue_00_00", std::nullopt, 32, 0},
        {"YValue_00_00_com", std::nullopt, 32, 0},
    };
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = m.array(c.name);
        EXPECT_EQ(a->Label, c.label);
        // ASSERT rather than EXPECT, so a wrong count stops this case before the element loop
        // compares the wrong set of entries.
        ASSERT_EQ(a->Elements->entries.size(), c.elements);
        // Collects the addresses of every element and every element reference. A repeated address
        // means two entries share one object instead of each having its own.
        std::set<const void*> objects;
        for (const auto& e : a->Elements->entries) {
            EXPECT_EQ(e->Ref->Kind, c.kind);
            // The element must exist in the registry under the kind in the case, not just under
            // its name.
            EXPECT_TRUE(m.registry.find(e->Ref->Name, c.kind)) << e->Ref->Name;
            EXPECT_TRUE(objects.insert(e.get()).second);
            EXPECT_TRUE(objects.insert(e->Ref.get()).second);
            // Asserted because both optionals are dereferenced below. Description and help are
            // present on every element, but only `hart_var` and `dynamic_variables` carry
            // non-empty text, which `SmallArraysAndTheirTexts` checks.
            ASSERT_TRUE(e->Description && e->Help);
            if (c.name != "hart_var" && c.name != "dynamic_variables") {
                EXPECT_EQ(*e->Description, "");
                EXPECT_EQ(*e->Help, "");
            }
        }
        // A map the same size as the entry list proves that no index repeats, since `by_index`
        // drops repeats.
        EXPECT_EQ(by_index(*a).size(), c.elements);
    }
}

TEST(Arrays, SmallArraysAndTheirTexts) {
    test::TestModel m;
    auto format = m.array("format_table");
    // `format_table` holds three elements that all refer to the same item `format`, at indices 0,
    // 88 and 89.
    EXPECT_EQ(by_index(*format), (std::map<int, std::pair<std::string, int>>{
                                     {0, {"format", 0}}, {88, {"format", 0}}, {89, {"format", 0}}}));
    // The second entry has index 88, so entries keep the table's order rather than being
    // renumbered from 0.
    EXPECT_EQ(format->Elements->entries[1]->Index, 88);

    auto hart = m.array("hart_var")->Elements->entries.at(0);
    EXPECT_EQ(hart->Index, 1);
    EXPECT_EQ(hart->Ref->Name, "device_id");
    // `Description` is an optional, so this compares its contained text. An empty optional would
    // not equal even an empty string.
    EXPECT_EQ(hart->Description, "Dev id");
    EXPECT_EQ(hart->Help, "");

    auto pv = m.array("dynamic_variables")->Elements->entries.at(0);
    EXPECT_EQ(pv->Index, 1);
    EXPECT_EQ(pv->Ref->Name, "var_collection_level_1");
    EXPECT_EQ(pv->Ref->Kind, ddk::kCollection);
    EXPECT_EQ(pv->Description, "PV");
    EXPECT_EQ(pv->Help,
              "Primary Variable- Digital representation that tracks the Analog Output(if it exists) Number 1, under "
              "normal operating modes.");
}

// Builds both index maps and splits their keys into shared, value-only and unit-only sets.
TEST(Arrays, ParameterMapsShareTheirIndicesExceptTheListedOnes) {
    test::TestModel m;
    auto val = by_index(*m.array("variable_array_val"));
    auto unit = by_index(*m.array("variable_array_unit"));
    std::set<int> only_val, only_unit;
    std::size_t shared = 0;
    for (const auto& [i, _] : val) {
        if (unit.count(i))
            ++shared;
        else
            only_val.insert(i);
    }
    for (const auto& [i, _] : unit)
        if (!val.count(i)) only_unit.insert(i);
    // Worked numbers: 124 shared plus 28 value-only gives the 152 value elements, and 124 shared
    // plus 10 unit-only gives the 134 unit elements.
    EXPECT_EQ(shared, 124u);
    EXPECT_EQ(only_unit, (std::set<int>{39, 206, 105, 146, 156, 157, 94, 96, 138, 139}));
    EXPECT_EQ(only_val, (std::set<int>{736, 737, 738, 450, 740, 771, 772, 773, 735, 997, 741, 742, 966, 967,
                                       968, 969, 998, 999, 970, 920, 972, 915, 916, 917, 918, 919, 921, 461}));

    std::map<std::string, int> units;
    // Counts how many unit-map indices point at each unit variable: 94 + 35 + 5 = 134, so every
    // unit element refers to one of these three variables.
    for (const auto& [_, item] : unit) ++units[item.first];
    EXPECT_EQ(units, (std::map<std::string, int>{{"nul_unit", 94}, {"parDistanceUnit", 35}, {"parCustomerUnit", 5}}));

    // Order is the table's, neither sorted nor contiguous.
    auto val_array = m.array("variable_array_val");
    const auto& first = val_array->Elements->entries;
    // The first entries are 59 then 36, and the last is 965, which shows the order is not
    // ascending.
    EXPECT_EQ(first.front()->Index, 59);
    EXPECT_EQ(first[1]->Index, 36);
    EXPECT_EQ(first.back()->Index, 965);
    // Entry 25 of the unit array has index 39, one of the unit-only indices above.
    EXPECT_EQ(m.array("variable_array_unit")->Elements->entries[25]->Index, 39);
}

TEST(Arrays, LinearisationViewsRunInAscendingOrder) {
    test::TestModel m;
    for (const char* name : {"XValue_00_00", "XValue_00_00_com", "YValue_00_00", "YValue_00_00_com"}) {
        SCOPED_TRACE(name);
        const std::string n = name;
        // The `_com` views are numbered from 212 and the others from 0. X views refer to
        // `LEInputLevelManual_1_*` and Y views to `LE_InputVolume_1_*`.
        const int base = n.ends_with("_com") ? 212 : 0;
        const std::string prefix = n[0] == 'X' ? "LEInputLevelManual_1_" : "LE_InputVolume_1_";
        auto array = m.array(name);
        const auto& entries = array->Elements->entries;
        ASSERT_EQ(entries.size(), 32u);
        for (int i = 0; i < 32; ++i) {
            // Example: for `XValue_00_00_com`, entry 31 must have index 212 + 31 = 243 and refer
            // to `LEInputLevelManual_1_31`.
            EXPECT_EQ(entries[i]->Index, base + i);
            EXPECT_EQ(entries[i]->Ref->Name, prefix + std::to_string(i));
        }
    }
}

// Elements looked up through the host, as commands and menus reach them.
TEST(Arrays, HostFindsElementsByWholeNumberIndex) {
    // Shows how the host matches an index. The integer 59, the double 59.0 and the string "59" all
    // find element 59. A fractional number or string, a non-numeric string, `Null`, 1e30 and 65536
    // + 59 find nothing, so large values are not cut down to a smaller range before matching.
    test::TestModel m;
    struct Case {
        std::string array;
        ddk::Value index;
        std::string expected;
    };
    // Index 1 is absent from the value map and 736 is value-only, so both miss. For the `_com`
    // view, 244 is one past its last index, 212 + 31 = 243.
    const std::vector<Case> cases = {
        {"variable_array_val", 0, "parOperationCode"},
        {"variable_array_val", 59, "parMeasuredValue"},
        {"variable_array_val", 965, "parDetectionWindow"},
        {"variable_array_val", 25, "parDistanceUnit"},
        {"variable_array_val", 1, "<none>"},
        {"variable_array_val", 59.0, "parMeasuredValue"},
        {"variable_array_val", "59", "parMeasuredValue"},
        {"variable_array_val", 59.5, "<none>"},
        {"variable_array_val", "59.5", "<none>"},
        {"variable_array_val", "level", "<none>"},
        {"variable_array_val", ddk::Null{}, "<none>"},
        {"variable_array_val", 1e30, "<none>"},
        {"variable_array_val", 65536 + 59, "<none>"},
        {"variable_array_unit", 59, "parCustomerUnit"},
        {"variable_array_unit", 66, "parDistanceUnit"},
        {"variable_array_unit", 736, "<none>"},
        {"XValue_00_00_com", 212, "LEInputLevelManual_1_0"},
        {"XValue_00_00_com", 243, "LEInputLevelManual_1_31"},
        {"XValue_00_00_com", 244, "<none>"},
        {"YValue_00_00", 31, "LE_InputVolume_1_31"},
        {"format_table", 89, "format"},
        {"hart_var", 1, "device_id"},
        {"dynamic_variables", 1, "var_collection_level_1"},
        {"dynamic_variables", 0, "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(element_name(m, c.array, c.index), c.expected) << c.array;
    // None of these lookups, including the misses, may leave a diagnostic.
    EXPECT_TRUE(m.diagnostics().empty());
}

// `ComputeArrayAttrs` is run twice on the registry's own definition to show that the second run
// replaces the element list rather than extending it.
TEST(Arrays, RecomputingGivesOneSetOfElementsAndUnknownNamesNothing) {
    test::TestModel m;
    auto obj = m.registry.find("variable_array_unit", ddk::kItemArray)->AsItemArray();
    m.model->ComputeArrayAttrs(*m.kernel, m.component_model, "variable_array_unit", obj);
    // The first list is kept so the second run can be shown to install a new list object with new
    // reference objects, still 134 long.
    auto first = obj->Elements;
    m.model->ComputeArrayAttrs(*m.kernel, m.component_model, "variable_array_unit", obj);
    EXPECT_NE(obj->Elements, first);
    EXPECT_EQ(obj->Elements->entries.size(), 134u);
    EXPECT_NE(obj->Elements->entries[0]->Ref, first->entries[0]->Ref);

    // A blank definition is passed with names that differ only in case from an array, name an
    // element item, or name a collection. Each call returns the same pointer and leaves the
    // element list and label as they were.
    auto untouched = std::make_shared<ddk::ItemArrayDef>();
    auto elements = untouched->Elements;
    for (const char* name : {"Format_table", "format", "var_collection_level_1"})
        EXPECT_EQ(m.model->ComputeArrayAttrs(*m.kernel, m.component_model, name, untouched), untouched);
    EXPECT_EQ(untouched->Elements, elements);
    EXPECT_FALSE(untouched->Label);
}
