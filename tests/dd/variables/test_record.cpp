// The record procedure: what a computation clears, what it replaces and what it keeps.
#include <map>

#include "component/registration_lists.hpp"
#include "support/test_model.hpp"
#include "variables/record.hpp"

TEST(VariableRecord, EveryRegisteredVariableHasOneRecordAndTheTypeCountsAdd) {
    std::map<std::int32_t, int> per_type;
    for (auto name : dd::variable_names()) {
        const auto* spec = dd::vars::find(name);
        ASSERT_NE(spec, nullptr) << name;
        ++per_type[spec->type];
    }
    EXPECT_EQ(dd::vars::catalogue().size(), dd::variable_names().size());
    const std::map<std::int32_t, int> expected = {{0, 134}, {2, 29}, {3, 55}, {4, 88}, {5, 9}, {6, 1}, {8, 9}, {11, 1}};
    EXPECT_EQ(per_type, expected);
}

TEST(VariableRecord, ClassAndHandlingAreClearedBeforeBeingSet) {
    test::TestModel m;
    auto v = std::make_shared<ddk::VariableDef>();
    for (int f : {0, 3, 11, 12}) v->ClassFlags.Set(f, true);
    v->SetHandling(ddk::kHandlingWrite, true);
    v->SetHandling(ddk::kHandlingRead, false);
    m.model->ComputeVarAttrs(*m.kernel, m.component_model, "device_status", v);
    EXPECT_EQ(v->ClassFlags.on(), (std::vector<std::int32_t>{7, 9, 10}));
    ASSERT_TRUE(v->handling);
    EXPECT_EQ(*v->handling, (std::array<bool, 2>{false, true}));  // READ only

    // A variable without handling leaves what the host holds untouched.
    auto tag = std::make_shared<ddk::VariableDef>();
    tag->SetHandling(ddk::kHandlingWrite, true);
    m.model->ComputeVarAttrs(*m.kernel, m.component_model, "tag", tag);
    EXPECT_EQ(*tag->handling, (std::array<bool, 2>{true, false}));
    auto fresh = m.variable("tag");
    EXPECT_FALSE(fresh->handling.has_value());
}

TEST(VariableRecord, FloatAndIntegerStartFromAFreshDescriptorTheOthersKeepTheirs) {
    test::TestModel m;
    struct Case {
        const char* name;
        bool fresh;
    };
    for (auto c : {Case{"parEmptyCalibration", true}, Case{"parCommAddress", true}, Case{"polling_address", false},
                   Case{"parDistanceUnit", false}, Case{"device_status", false}, Case{"tag", false}}) {
        auto v = std::make_shared<ddk::VariableDef>();
        auto before = v->TypeDef;
        before->MinValue[0] = 12345;
        m.model->ComputeVarAttrs(*m.kernel, m.component_model, c.name, v);
        EXPECT_EQ(v->TypeDef != before, c.fresh) << c.name;
        // What a kept descriptor held and the variable does not set stays.
        EXPECT_EQ(v->TypeDef->MinValue.count(0) && v->TypeDef->MinValue.at(0) == ddk::Value(12345), !c.fresh)
            << c.name;
    }
}

TEST(VariableRecord, RepeatingAComputationAddsNoEntriesTwice) {
    test::TestModel m;
    for (const char* name : {"units_code", "parActualError", "device_status", "format_table_index"}) {
        auto v = m.registered_variable(name);
        auto enums = v->TypeDef->enums.size(), bits = v->TypeDef->bits.size();
        auto index = v->TypeDef->IndexValues ? v->TypeDef->IndexValues->values.size() : 0u;
        m.registered_variable(name);
        EXPECT_EQ(v->TypeDef->enums.size(), enums) << name;
        EXPECT_EQ(v->TypeDef->bits.size(), bits) << name;
        EXPECT_EQ(v->TypeDef->IndexValues ? v->TypeDef->IndexValues->values.size() : 0u, index) << name;
    }
}

TEST(VariableRecord, ArithmeticDefaultsThenOwnFormats) {
    test::TestModel m;
    auto p = m.variable("polling_address");
    EXPECT_EQ(p->TypeDef->Type, ddk::kUnsignedInteger);
    EXPECT_EQ(p->TypeDef->Size, 1);
    EXPECT_EQ(p->TypeDef->ScalingFactor, 1.0);
    EXPECT_EQ(p->TypeDef->DisplayFormat, "%G");
    EXPECT_EQ(p->TypeDef->EditFormat, "%G");
    EXPECT_EQ(p->TypeDef->ArithmeticFlags, 0);
    EXPECT_EQ(p->TypeDef->MaxValue.at(0), ddk::Value(15));
    EXPECT_EQ(p->TypeDef->MinValue.count(0), 0u);

    auto t = m.variable("tag");  // not arithmetic: no scaling, no formats
    EXPECT_FALSE(t->TypeDef->ScalingFactor.has_value());
    EXPECT_FALSE(t->TypeDef->DisplayFormat.has_value());

    auto f = m.variable("percent_range");  // FLOAT: no size
    EXPECT_FALSE(f->TypeDef->Size.has_value());
    EXPECT_EQ(f->TypeDef->DisplayFormat, "6.1f");
    EXPECT_EQ(f->TypeDef->EditFormat, "%G");

    auto d = m.variable("date");
    EXPECT_EQ(d->TypeDef->Type, ddk::kDate);
    EXPECT_EQ(d->TypeDef->Size, 3);
}

TEST(VariableRecord, ActionListsAreNewListsOfMethodReferences) {
    test::TestModel m;
    auto v = m.variable("polling_address");
    ASSERT_TRUE(v->PostEditActions && v->PostReadActions);
    EXPECT_NE(v->PostEditActions, v->PostReadActions);
    for (const auto* list : {v->PostEditActions.get(), v->PostReadActions.get()}) {
        ASSERT_EQ(list->entries.size(), 1u);
        EXPECT_EQ(list->entries[0].ref->Name, "address_post_edit_action");
        EXPECT_EQ(list->entries[0].ref->Kind, ddk::kMethod);
        EXPECT_EQ(list->entries[0].a, 1);
        EXPECT_EQ(list->entries[0].b, 0);
    }
    EXPECT_NE(v->PostEditActions->entries[0].ref, v->PostReadActions->entries[0].ref);
    EXPECT_EQ(v->PreEditActions, nullptr);
}

// The unit change converts a variable exactly when the variable shows a length or speed in inches
// under an imperial distance unit: a row with such a unit and no conversion steps, or the other
// way round, is a fault of the catalogue.
TEST(VariableRecord, ConvertedExactlyWhenHeldInInchesUnderAnImperialUnit) {
    test::TestModel m;
    m.set("parDistanceUnit", 47);
    std::size_t converted = 0;
    for (const auto& spec : dd::vars::catalogue()) {
        std::string unit;
        if (spec.unit.kind == dd::vars::Unit::Kind::Dependent)
            unit = m.variable(std::string(spec.name))->ConstantUnit.value_or("");
        const bool in_inches = unit == "inch" || unit == "in/s";
        EXPECT_EQ(spec.conversion.to_imperial > 0, in_inches) << spec.name << " in " << unit;
        EXPECT_EQ(spec.conversion.to_metric > 0, in_inches) << spec.name << " in " << unit;
        if (in_inches) ++converted;
    }
    EXPECT_EQ(converted, 26u);
}

// A column of places read as an ordered list: in the order of the places, not of the rows; a row
// with two places stands twice; a gap or a place given twice is refused, naming the list.
TEST(VariableRecord, PlacesInAColumnGiveAListInTheirOrder) {
    auto rows_placed = [](std::vector<std::pair<int, int>> places) {
        std::vector<dd::vars::VarSpec> rows;
        static const char* const kNames[] = {"a", "b", "c", "d"};
        for (std::size_t i = 0; i < places.size(); ++i)
            rows.push_back({.name = kNames[i],
                            .refresh = {.distance_unit = places[i].first, .distance_unit_again = places[i].second}});
        return rows;
    };
    const dd::vars::PlaceOf first = [](const dd::vars::VarSpec& s) { return s.refresh.distance_unit; };
    const dd::vars::PlaceOf again = [](const dd::vars::VarSpec& s) { return s.refresh.distance_unit_again; };
    struct Case {
        std::vector<std::pair<int, int>> places;  // per row: its first and second place
        std::vector<std::string_view> list;       // empty with `refused`
        bool refused = false;
    };
    const Case cases[] = {
        {{{2, 0}, {0, 0}, {3, 0}, {1, 0}}, {"d", "a", "c"}},
        {{{1, 3}, {2, 0}}, {"a", "b", "a"}},
        {{{0, 0}, {0, 0}}, {}},
        {{{1, 0}, {3, 0}}, {}, true},  // a gap at 2
        {{{1, 0}, {1, 0}}, {}, true},  // place 1 given twice
        {{{2, 0}}, {}, true},          // no first place
    };
    for (const auto& c : cases) {
        const auto rows = rows_placed(c.places);
        if (c.refused) {
            try {
                dd::vars::in_places(rows, "the test list", {first, again});
                ADD_FAILURE() << "accepted " << c.places.size() << " rows";
            } catch (const std::logic_error& e) {
                EXPECT_NE(std::string(e.what()).find("the test list: place "), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_EQ(dd::vars::in_places(rows, "the test list", {first, again}), c.list);
    }
}
