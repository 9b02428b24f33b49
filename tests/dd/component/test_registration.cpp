// Registration of all items by the eight initialisation operations.
#include <set>

#include "component/registration_lists.hpp"
#include "support/test_model.hpp"

namespace {

std::vector<std::pair<std::string, std::int32_t>> refs(const host::Registry& r) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const auto& i : r.items()) out.emplace_back(i->Ref->Name, i->Ref->Kind);
    return out;
}

}  // namespace

TEST(Registration, RegistersAll488ItemsWithCountsPerKind) {
    test::TestModel m;
    EXPECT_EQ(m.registry.items().size(), 488u);
    const std::vector<std::pair<std::int32_t, std::size_t>> counts = {
        {0, 326}, {1, 26}, {2, 62}, {3, 0}, {4, 28}, {5, 21}, {6, 2}, {7, 0}, {8, 9}, {9, 14}};
    for (auto [kind, n] : counts) EXPECT_EQ(m.registry.count(kind), n) << "kind " << kind;
}

TEST(Registration, FollowsTheOrderOfEveryKind) {
    test::TestModel m;
    auto all = refs(m.registry);
    // Host order of the operations: variables, commands, menus, methods, relations, arrays, collections.
    std::size_t at = 0;
    auto expect_run = [&](const auto& names, std::int32_t kind) {
        for (const auto& n : names) {
            ASSERT_LT(at, all.size());
            EXPECT_EQ(all[at].first, std::string(n));
            EXPECT_EQ(all[at].second, kind);
            ++at;
        }
    };
    expect_run(dd::variable_names(), 0);
    expect_run(dd::kCommandNames, 1);
    expect_run(dd::kMenuNames, 2);
    expect_run(dd::kMethodNames, 4);
    for (const auto& r : dd::kRelationNames) {
        EXPECT_EQ(all[at].first, std::string(r.name));
        EXPECT_EQ(all[at].second, r.kind);
        ++at;
    }
    expect_run(dd::kArrayNames, 8);
    expect_run(dd::kCollectionNames, 9);
    EXPECT_EQ(at, all.size());

    // Spot checks against the published orders.
    EXPECT_EQ(all.front().first, "parDVPBasicSetup2S");
    EXPECT_EQ(all[325].first, "parCustomerUnit_BUFFER");
    EXPECT_EQ(all[326].first, "read_unique_identifier");
    EXPECT_EQ(all.back().first, "LinearisationVariables_00_00");
}

TEST(Registration, NamesAreUniqueWithinEachKind) {
    test::TestModel m;
    std::set<std::pair<std::string, std::int32_t>> seen;
    for (const auto& r : refs(m.registry)) EXPECT_TRUE(seen.insert(r).second) << r.first;
}

TEST(Registration, CommandListAndRelationListReceiveTheirReferences) {
    test::TestModel m;
    ASSERT_EQ(m.command_list.entries.size(), 26u);
    for (std::size_t i = 0; i < 26; ++i) {
        const auto& e = m.command_list.entries[i];
        EXPECT_EQ(e.ref->Name, std::string(dd::kCommandNames[i]));
        EXPECT_EQ(e.ref->Kind, 1);
        EXPECT_EQ(e.a, 0);
        EXPECT_EQ(e.b, 0);
        // The same reference object went into the list and the definition.
        EXPECT_EQ(m.registry.find(e.ref->Name, 1)->Ref, e.ref);
    }
    ASSERT_EQ(m.relation_list.entries.size(), 23u);
    int refresh = 0, unit = 0;
    for (std::size_t i = 0; i < 23; ++i) {
        const auto& e = m.relation_list.entries[i];
        EXPECT_EQ(e.ref->Name, std::string(dd::kRelationNames[i].name));
        EXPECT_EQ(e.ref->Kind, dd::kRelationNames[i].kind);
        EXPECT_EQ(e.a, 0);
        EXPECT_EQ(e.b, 0);
        refresh += e.ref->Kind == 5;
        unit += e.ref->Kind == 6;
    }
    EXPECT_EQ(refresh, 21);
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(m.relation_list.entries[2].ref->Name, "parCustomerUnit_relation");
    EXPECT_EQ(m.relation_list.entries[3].ref->Name, "parDistanceUnit_relation");
}

TEST(Registration, RelationsGetTheDefinitionOfTheirKind) {
    test::TestModel m;
    EXPECT_TRUE(m.registry.find("parCustomerUnit_relation", 6)->AsUnitRelation());
    EXPECT_TRUE(m.registry.find("parDistanceUnit_online_refresh", 5)->AsRefreshRelation());
    EXPECT_FALSE(m.registry.find("parDistanceUnit_online_refresh", 5)->AsUnitRelation());
}

TEST(Registration, EveryItemHasItsOwnDefinitionAndReference) {
    test::TestModel m;
    std::set<const void*> defs, refs_seen;
    for (const auto& i : m.registry.items()) {
        EXPECT_TRUE(defs.insert(i.get()).second);
        EXPECT_TRUE(refs_seen.insert(i->Ref.get()).second);
    }
}

TEST(Registration, EditDisplaysRegisterNothingAndTouchNoList) {
    test::TestModel m(false);
    m.model->InitEditDisplays(m.component_model, m.command_list, m.relation_list);
    EXPECT_TRUE(m.registry.items().empty());
    EXPECT_TRUE(m.command_list.entries.empty());
    EXPECT_TRUE(m.relation_list.entries.empty());
}

TEST(Registration, OnlyCommandsAndRelationsTouchTheLists) {
    test::TestModel m(false);
    m.model->InitVariables(m.component_model, m.command_list, m.relation_list);
    m.model->InitMenus(m.component_model, m.command_list, m.relation_list);
    m.model->InitMethods(m.component_model, m.command_list, m.relation_list);
    m.model->InitArrays(m.component_model, m.command_list, m.relation_list);
    m.model->InitCollections(m.component_model, m.command_list, m.relation_list);
    EXPECT_TRUE(m.command_list.entries.empty());
    EXPECT_TRUE(m.relation_list.entries.empty());
    m.model->InitCommands(m.component_model, m.command_list, m.relation_list);
    EXPECT_EQ(m.command_list.entries.size(), 26u);
    EXPECT_TRUE(m.relation_list.entries.empty());
    m.model->InitRelations(m.component_model, m.command_list, m.relation_list);
    EXPECT_EQ(m.command_list.entries.size(), 26u);
    EXPECT_EQ(m.relation_list.entries.size(), 23u);
}
