// Refresh and unit relations: which variables are read again after a change, and which
// variables a unit variable expresses.
#include <algorithm>
#include <set>

#include "support/test_model.hpp"

namespace {

// Names of the entries in list order, with repeats kept, so counts and positions can be checked.
std::vector<std::string> names(const ddk::RelationItemListPtr& list) {
    std::vector<std::string> out;
    for (const auto& r : list->entries) out.push_back(r->Name);
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& name) {
    return std::find(v.begin(), v.end(), name) != v.end();
}

// The full, ordered update list of `parDistanceUnit_refresh`: 40 entries, with `parTubeDiameter`
// at zero-based positions 18 and 20.
const std::vector<std::string> kDistanceUnitUpdates = {
    "parCustomerUnit",           "parEmptyCalibration",      "parFullCalibration",         "parLevelWithinSafetyDist",
    "parInputLevelHalfAuto",     "parInputLevelManual",      "parCylinderVessel",          "parSuppressionDistance",
    "parPresMapRange",           "parOffsetOfMeasuredDist",  "parBlockingDistance",        "parSimulationValueLevel",
    "parMeasuredDistance",       "parMeasuredLevel",         "parRangeFactoryMap",         "parAbsMaxMessDist",
    "parEditRangeMaxSampleDist", "parAntennaExtensionLength", "parTubeDiameter",           "parFilterBreite",
    "parTubeDiameter",           "parUnfilteredDistance",    "parHystereseWidth",          "parEchoLostRampUp",
    "parEchoLostRampDown",       "parUnfilteredDistanceRaw", "parFefDistanceNear",         "parFefDistanceFar",
    "parMinLevelBottomDetection", "parLevelSpeed",           "parZeroDistance",            "parInactiveLength",
    "parTotalLength",            "parPositionOfReferencePulse", "parMaxDeltaPlausibilityFu", "parUpperAreaPlausibilityFu",
    "parMergingWindow",          "parMergingEchoDist",       "parInnovationFiltConstMax",  "parNoJumpWindowWith"};

}  // namespace

// Watch and update lists of every refresh relation: sizes, first and last entries.
TEST(RelationsRefresh, EveryRelationHasItsWatchAndUpdateLists) {
    struct Case {
        std::string name;
        std::vector<std::string> watch;
        std::size_t updates;
        std::string first, last;
    };
    // `parDaaRdWrValue_refresh` is the only case watching two variables. The first and last
    // entries pin both ends of each ordered list.
    const std::vector<Case> cases = {
        {"parDistanceUnit_online_refresh", {"parDistanceUnit"}, 1, "parCustomerUnit", "parCustomerUnit"},
        {"parLevelUllageMode_online_refresh", {"parLevelUllageMode"}, 2, "parLinearisation", "parCustomerUnit"},
        {"parMamFilterLength_refresh", {"parMamFilterLength"}, 1, "parMamFilterBorder", "parMamFilterBorder"},
        {"parMamFilterBorder_refresh", {"parMamFilterBorder"}, 1, "parMamFilterLength", "parMamFilterLength"},
        {"parOperationMode_refresh", {"parOperationMode"}, 124, "parFilterConstMin", "parDaaRdWrValue"},
        {"parLevelUllageMode_refresh", {"parLevelUllageMode"}, 8, "parLinearisation", "parInputLevelHalfAuto"},
        {"parLinearisation_refresh", {"parLinearisation"}, 7, "parCylinderVessel", "parInputLevelHalfAuto"},
        {"parTableNumber_refresh", {"parTableNumber"}, 3, "parInputLevelManual", "parInputVolume"},
        {"parClearLastError_refresh", {"parClearLastError"}, 2, "parLastError", "parClearLastError"},
        {"parReset_refresh", {"parReset"}, 95, "parFilterConstMin", "parUpperAreaPlausibilityFu"},
        {"parStartMappingRecord_refresh", {"parStartMappingRecord"}, 6, "parSuppressionDistance", "parCheckDistance"},
        {"parCustTankMap_refresh", {"parCustTankMap"}, 2, "parPresMapRange", "parCustTankMap"},
        {"parCheckDistance_refresh", {"parCheckDistance"}, 2, "parSuppressionDistance", "parStartMappingRecord"},
        {"parSimulation_refresh", {"parSimulation"}, 3, "parSimulationValueLevel", "parSimulationValueCurrent"},
        {"parCommAddress_refresh", {"parCommAddress"}, 4, "parCurrentOutputMode", "parFixedCurrentValue"},
        {"parCurrentOutputMode_refresh", {"parCurrentOutputMode"}, 3, "par4mAValue", "parFixedCurrentValue"},
        {"parDaaRdWrValue_refresh", {"parDaaIndex1", "parDaaIndex2"}, 1, "parDaaRdWrValue", "parDaaRdWrValue"},
        {"parCustomerUnit_refresh", {"parCustomerUnit"}, 6, "parMeasuredValue", "par20mAValue"},
        {"parDistanceUnit_refresh", {"parDistanceUnit"}, 40, "parCustomerUnit", "parNoJumpWindowWith"},
        {"parTankShape_refresh", {"parTankShape"}, 1, "parOutputDamping", "parOutputDamping"},
        {"process_damping_refresh", {"parProcessConditionSolid"}, 1, "parOutputDamping", "parOutputDamping"},
    };
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = m.refresh_relation(c.name);
        auto update = names(r->UpdateItems);
        EXPECT_EQ(names(r->WatchItems), c.watch);
        // Asserted first so that `front()` and `back()` are never called on an empty list.
        ASSERT_EQ(update.size(), c.updates);
        EXPECT_EQ(update.front(), c.first);
        EXPECT_EQ(update.back(), c.last);
    }
}

TEST(RelationsRefresh, DistanceUnitListsTheTubeDiameterTwice) {
    test::TestModel m;
    auto update = names(m.refresh_relation("parDistanceUnit_refresh")->UpdateItems);
    EXPECT_EQ(update, kDistanceUnitUpdates);
    EXPECT_EQ(update[18], "parTubeDiameter");  // positions 19 and 21
    EXPECT_EQ(update[20], "parTubeDiameter");
    // The list keeps the repeated name, so the computation does not collapse repeated entries.
    EXPECT_EQ(std::count(update.begin(), update.end(), "parTubeDiameter"), 2);
}

TEST(RelationsRefresh, OperationModeAndResetListsHoldEachNameOnce) {
    test::TestModel m;
    auto mode = names(m.refresh_relation("parOperationMode_refresh")->UpdateItems);
    auto reset = names(m.refresh_relation("parReset_refresh")->UpdateItems);
    // A set as large as the list proves every name occurs once: 124 for the operation mode and 95
    // for the reset.
    EXPECT_EQ(std::set<std::string>(mode.begin(), mode.end()).size(), 124u);
    EXPECT_EQ(std::set<std::string>(reset.begin(), reset.end()).size(), 95u);

    EXPECT_TRUE(contains(mode, "parOperationCode"));
    EXPECT_TRUE(contains(mode, "parReset"));
    // The operation-mode relation refreshes `parReset` but not its own watched variable. The reset
    // relation refreshes itself, at position 27, right after `parMediaType`.
    EXPECT_FALSE(contains(mode, "parOperationMode"));
    EXPECT_EQ(mode[27], "parOperationCode");
    for (const char* n : {"parOperationMode", "parReset", "parLanguage", "parRangeFactoryMap"})
        EXPECT_TRUE(contains(reset, n)) << n;
    EXPECT_FALSE(contains(reset, "parOperationCode"));
    EXPECT_EQ(reset[26], "parMediaType");
    EXPECT_EQ(reset[27], "parReset");
}

TEST(RelationsRefresh, SelfReferencesAndTheFilterCycle) {
    test::TestModel m;
    for (const char* name : {"parClearLastError_refresh", "parStartMappingRecord_refresh", "parCustTankMap_refresh",
                             "parReset_refresh"}) {
        auto r = m.refresh_relation(name);
        // In each of these relations, the first watched variable also appears among the variables
        // it refreshes.
        EXPECT_TRUE(contains(names(r->UpdateItems), names(r->WatchItems).at(0))) << name;
    }
    auto length = m.refresh_relation("parMamFilterLength_refresh");
    auto border = m.refresh_relation("parMamFilterBorder_refresh");
    // The two filter relations point at each other: each one's update list equals the other's
    // watch list.
    EXPECT_EQ(names(length->UpdateItems), names(border->WatchItems));
    EXPECT_EQ(names(border->UpdateItems), names(length->WatchItems));
}

TEST(RelationsUnit, UnitItemsAndDependents) {
    test::TestModel m;
    auto customer = m.unit_relation("parCustomerUnit_relation");
    ASSERT_TRUE(customer->UnitItem);
    EXPECT_EQ(customer->UnitItem->Name, "parCustomerUnit");
    EXPECT_EQ(customer->UnitItem->Kind, ddk::kVariable);
    // The customer unit's dependents are exactly the update list of its refresh relation, in the
    // same order.
    EXPECT_EQ(names(customer->DependentItems), names(m.refresh_relation("parCustomerUnit_refresh")->UpdateItems));

    auto distance = m.unit_relation("parDistanceUnit_relation");
    EXPECT_EQ(distance->UnitItem->Name, "parDistanceUnit");
    auto dependents = names(distance->DependentItems);
    ASSERT_EQ(dependents.size(), 17u);
    EXPECT_EQ(dependents.front(), "parAbsMaxMessDist");
    EXPECT_EQ(dependents.back(), "parFullCalibration");
    // Every dependent is read again after a unit change; the refresh adds 23 entries more.
    std::vector<std::string> extra;
    for (const auto& n : kDistanceUnitUpdates)
        if (!contains(dependents, n)) extra.push_back(n);
    EXPECT_EQ(extra.size(), 23u);
    EXPECT_EQ(extra[0], "parCustomerUnit");
    EXPECT_EQ(std::count(extra.begin(), extra.end(), "parTubeDiameter"), 2);
}

// Every entry is a variable reference of its own, every name a registered variable, and a
// second computation on the same definition replaces the lists instead of adding to them.
TEST(RelationsAll, EntriesAreFreshVariableReferencesAndRecomputingReplacesTheLists) {
    test::TestModel m;
    ASSERT_EQ(m.relation_list.entries.size(), 23u);
    std::set<const ddk::ItemRef*> seen;
    // Every reference must be non-null, a variable, registered, and a separate object not seen in
    // any relation before.
    auto check = [&](const ddk::ItemRefPtr& ref) {
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->Kind, ddk::kVariable);
        EXPECT_TRUE(m.registry.find(ref->Name, ddk::kVariable)) << ref->Name;
        EXPECT_TRUE(seen.insert(ref.get()).second) << "shared reference " << ref->Name;
    };
    std::size_t entries = 0;
    for (const auto& e : m.relation_list.entries) {
        SCOPED_TRACE(e.ref->Name);
        auto def = m.registry.Find(*e.ref);
        ASSERT_TRUE(def);
        if (e.ref->Kind == ddk::kRefreshRelation) {
            auto obj = def->AsRefreshRelation();
            m.model->ComputeRefreshSpecifier(*m.kernel, m.component_model, e.ref->Name, obj);
            // The first run's list is kept to show the second run installs a new list of equal
            // size rather than appending to the old one.
            auto first_update = obj->UpdateItems;
            auto sizes = std::pair(obj->UpdateItems->entries.size(), obj->WatchItems->entries.size());
            m.model->ComputeRefreshSpecifier(*m.kernel, m.component_model, e.ref->Name, obj);
            EXPECT_NE(obj->UpdateItems, first_update);
            EXPECT_EQ(std::pair(obj->UpdateItems->entries.size(), obj->WatchItems->entries.size()), sizes);
            // Only references from the second run are checked, so the first run's objects never
            // enter `seen`.
            for (const auto& r : obj->UpdateItems->entries) check(r);
            for (const auto& r : obj->WatchItems->entries) check(r);
            entries += sizes.first + sizes.second;
        } else {
            auto obj = def->AsUnitRelation();
            m.model->ComputeUnitSpecifier(*m.kernel, m.component_model, e.ref->Name, obj);
            auto first_unit = obj->UnitItem;
            auto size = obj->DependentItems->entries.size();
            m.model->ComputeUnitSpecifier(*m.kernel, m.component_model, e.ref->Name, obj);
            EXPECT_NE(obj->UnitItem, first_unit);
            EXPECT_EQ(obj->DependentItems->entries.size(), size);
            check(obj->UnitItem);
            for (const auto& r : obj->DependentItems->entries) check(r);
            // A unit relation contributes its unit item plus its dependents.
            entries += 1 + size;
        }
    }
    // Every counted entry passed through `check` exactly once, so equal totals mean no reference
    // object is shared anywhere.
    EXPECT_EQ(entries, seen.size());
    EXPECT_TRUE(m.diagnostics().empty());
}

TEST(RelationsAll, NamesOfAnotherKindOrSpellingComputeNothing) {
    test::TestModel m;
    auto refresh = std::make_shared<ddk::RefreshRelationDef>();
    auto stale = refresh->UpdateItems;
    // One entry is seeded so any reset or append by a call with an unmatched name would show.
    stale->Add(ddk::make_ref("stale", 0));
    // A unit relation's name, a case variant, a variable's name and the empty name all leave the
    // definition and its seeded list untouched.
    for (const char* name : {"parCustomerUnit_relation", "parreset_refresh", "parReset", ""})
        EXPECT_EQ(m.model->ComputeRefreshSpecifier(*m.kernel, m.component_model, name, refresh), refresh) << name;
    EXPECT_EQ(refresh->UpdateItems, stale);
    EXPECT_EQ(refresh->UpdateItems->entries.size(), 1u);
    EXPECT_TRUE(refresh->WatchItems->entries.empty());

    auto unit = std::make_shared<ddk::UnitRelationDef>();
    for (const char* name : {"parCustomerUnit_refresh", "parDistanceUnit_Relation"})
        m.model->ComputeUnitSpecifier(*m.kernel, m.component_model, name, unit);
    EXPECT_EQ(unit->UnitItem, nullptr);
    EXPECT_TRUE(unit->DependentItems->entries.empty());

    ddk::ItemDefPtr any = std::make_shared<ddk::RefreshRelationDef>();
    auto before = any;
    // A refresh relation's name given to the write-as-one computation returns the same object with
    // its lists still empty.
    EXPECT_EQ(m.model->ComputeWriteAsOneSpecifier(*m.kernel, m.component_model, "parReset_refresh", any), before);
    EXPECT_TRUE(any->AsRefreshRelation()->UpdateItems->entries.empty());
}
