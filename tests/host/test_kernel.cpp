// The kernel's element look-up after the array it just computed: the array is taken as computed
// only when a second computation could not turn out otherwise, and then the reads are made again
// as a second computation makes them.
#include <gtest/gtest.h>

#include <functional>

#include "host/model/kernel.hpp"

namespace {

using ddk::Value;

// A component of two arrays: `fixed`, whose elements are constants, and `chosen`, whose element 1
// is `a` or `b` after the variable `choice` (a choice of 3 is reported as a fault).
class ArrayModel final : public ddk::IDDDataModel {
public:
    int computations = 0;

    ddk::HResult QueryInterface(const ddk::Guid&, void**) override { return ddk::E_NOINTERFACE; }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    void InitVariables(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitCommands(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitMenus(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitEditDisplays(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitMethods(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitRelations(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitArrays(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    void InitCollections(ddk::IComponentModel&, ddk::ItemRefList&, ddk::ItemRefList&) override {}
    ddk::VariableDefPtr ComputeVarAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                        ddk::VariableDefPtr& o) override {
        return o;
    }
    ddk::VariableDefPtr ComputeVarType(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                       ddk::VariableDefPtr& o) override {
        return o;
    }
    bool ComputeVarValidity(ddk::IKernel&, ddk::IComponentModel&, const std::string&, ddk::VariableDefPtr&) override {
        return true;
    }
    ddk::CommandDefPtr ComputeCmdAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                       ddk::CommandDefPtr& o) override {
        return o;
    }
    ddk::MenuDefPtr ComputeMenuAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                     ddk::MenuDefPtr& o) override {
        return o;
    }
    ddk::ItemDefPtr ComputeEditDisplayAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                            ddk::ItemDefPtr& o) override {
        return o;
    }
    ddk::MethodDefPtr ComputeMethodAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                         ddk::MethodDefPtr& o) override {
        return o;
    }
    bool ComputeMethodValidity(ddk::IKernel&, ddk::IComponentModel&, const std::string&, ddk::MethodDefPtr&) override {
        return true;
    }
    ddk::RefreshRelationDefPtr ComputeRefreshSpecifier(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                                       ddk::RefreshRelationDefPtr& o) override {
        return o;
    }
    ddk::UnitRelationDefPtr ComputeUnitSpecifier(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                                 ddk::UnitRelationDefPtr& o) override {
        return o;
    }
    ddk::ItemDefPtr ComputeWriteAsOneSpecifier(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                               ddk::ItemDefPtr& o) override {
        return o;
    }
    ddk::ItemArrayDefPtr ComputeArrayAttrs(ddk::IKernel& k, ddk::IComponentModel& m, const std::string& name,
                                           ddk::ItemArrayDefPtr& o) override {
        ++computations;
        std::string item = "a";
        if (name == "chosen") {
            const auto choice = k.GetVariable(ddk::make_ref("choice", ddk::kVariable))->Value;
            if (choice == Value(3)) m.Diagnostics().Report("choice 3 has no element");
            if (choice == Value(2)) item = "b";
        }
        o->Elements = std::make_shared<ddk::ElementList>();
        auto e = std::make_shared<ddk::ElementDef>();
        e->Index = 1;
        e->Ref = ddk::make_ref(item, ddk::kVariable);
        o->Elements->Add(e, 0, 0);
        return o;
    }
    ddk::CollectionDefPtr ComputeCollectionAttrs(ddk::IKernel&, ddk::IComponentModel&, const std::string&,
                                                 ddk::CollectionDefPtr& o) override {
        return o;
    }
    void ExecuteMethodBody(ddk::IKernel&, ddk::IComponentModel&, const std::string&, ddk::MethodContextPtr&,
                           bool) override {}
    std::shared_ptr<ddk::AttrCollection> GetCompilerAttrs() override { return nullptr; }
};

struct FakeHost {
    host::Registry registry;
    host::ValueStore values;
    ArrayModel model;
    host::ComponentModel component{registry};
    host::Kernel kernel{registry, values, model, component};
    host::PendingValues pending;  // a method run's, when pushed

    FakeHost() {
        for (const char* name : {"fixed", "chosen"}) {
            auto a = std::make_shared<ddk::ItemArrayDef>();
            a->Ref = ddk::make_ref(name, ddk::kItemArray);
            registry.Add(a);
        }
        for (const char* name : {"choice", "other", "a", "b"}) {
            auto v = std::make_shared<ddk::VariableDef>();
            v->Ref = ddk::make_ref(name, ddk::kVariable);
            registry.Add(v);
        }
        kernel.set_compute_on_demand(false);
    }
    ~FakeHost() {
        if (!pending.empty()) values.pop_layer(&pending);
    }
    // GetItemArray then GetElement 1, as the component looks an element up, with `between` done
    // in between; the element's name.
    std::string element(const std::string& array, const std::function<void(FakeHost&)>& between) {
        auto def = kernel.GetItemArray(ddk::make_ref(array, ddk::kItemArray));
        if (between) between(*this);
        auto el = kernel.GetElement(def->Item()->AsItemArray(), Value(1));
        return el && el->Ref ? el->Ref->Name : "(none)";
    }
};

TEST(KernelElement, TakesTheArrayJustComputedOnlyWhenASecondComputationWouldMatchIt) {
    struct Case {
        const char* what;
        const char* array;
        int choice;
        std::function<void(FakeHost&)> between;
        std::string element;
        int computations;
        std::size_t choice_reads;
        std::size_t diagnostics;
    };
    const Case cases[] = {
        {"constant elements", "fixed", 1, nullptr, "a", 1, 0, 0},
        {"elements after a value, unchanged", "chosen", 1, nullptr, "a", 1, 2, 0},
        {"the value changed in between", "chosen", 1, [](FakeHost& h) { h.values.set("choice", Value(2)); }, "b", 2, 2, 0},
        {"the value set again to what it was", "chosen", 1, [](FakeHost& h) { h.values.set("choice", Value(1)); }, "a", 1,
         2, 0},
        {"a pending value of a method run", "chosen", 1,
         [](FakeHost& h) {
             h.pending = {{"choice", Value(2)}};
             h.values.push_layer(&h.pending);
         },
         "b", 2, 2, 0},
        {"another look-up in between", "chosen", 1,
         [](FakeHost& h) { h.kernel.GetVariable(ddk::make_ref("other", ddk::kVariable)); }, "a", 2, 2, 0},
        {"the computation reported a fault", "chosen", 3, nullptr, "a", 2, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost h;
        h.values.set("choice", Value(c.choice));
        EXPECT_EQ(h.element(c.array, c.between), c.element);
        EXPECT_EQ(h.model.computations, c.computations);
        EXPECT_EQ(h.kernel.reads("choice"), c.choice_reads);
        EXPECT_EQ(h.component.log().lines().size(), c.diagnostics);
    }
}

TEST(KernelElement, AnElementLookedUpAloneComputesItsArray) {
    FakeHost h;
    auto def = h.registry.find("chosen", ddk::kItemArray)->AsItemArray();
    for (int i = 1; i <= 2; ++i) {
        auto el = h.kernel.GetElement(def, Value(1));
        ASSERT_TRUE(el);
        EXPECT_EQ(el->Ref->Name, "a");
        EXPECT_EQ(h.model.computations, i);
    }
}

}  // namespace

namespace {

TEST(KernelArray, ALookUpAgainIsComputedOnlyWhenWhatTheLastComputationReadChanged) {
    struct Case {
        const char* what;
        const char* array;
        std::function<void(FakeHost&)> between;
        std::string element;
        int computations;
    };
    const Case cases[] = {
        {"constant elements", "fixed", nullptr, "a", 1},
        {"the value it read is unchanged", "chosen", nullptr, "a", 1},
        {"the value changed", "chosen", [](FakeHost& h) { h.values.set("choice", Value(2)); }, "b", 2},
        {"a pending value of a method run",
         "chosen",
         [](FakeHost& h) {
             h.pending = {{"choice", Value(2)}};
             h.values.push_layer(&h.pending);
         },
         "b", 2},
        {"its element list was replaced", "chosen",
         [](FakeHost& h) {
             h.registry.find("chosen", ddk::kItemArray)->AsItemArray()->Elements = std::make_shared<ddk::ElementList>();
         },
         "a", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost h;
        h.values.set("choice", Value(1));
        h.kernel.GetItemArray(ddk::make_ref(c.array, ddk::kItemArray));
        if (c.between) c.between(h);
        h.kernel.reset_reads();
        EXPECT_EQ(h.element(c.array, nullptr), c.element);
        EXPECT_EQ(h.model.computations, c.computations);
        // Read as often as a second computation reads it: once by the look-up, once by the element.
        EXPECT_EQ(h.kernel.reads("choice"), std::string(c.array) == "chosen" ? 2u : 0u);
    }
}

TEST(KernelArray, AComputationThatReportedAFaultOrWasForgottenIsNotReused) {
    FakeHost h;
    h.values.set("choice", Value(3));
    for (int i = 1; i <= 2; ++i) h.kernel.GetItemArray(ddk::make_ref("chosen", ddk::kItemArray));
    EXPECT_EQ(h.model.computations, 2);
    h.values.set("choice", Value(1));
    h.kernel.GetItemArray(ddk::make_ref("chosen", ddk::kItemArray));
    h.kernel.forget_computed_arrays();
    h.kernel.GetItemArray(ddk::make_ref("chosen", ddk::kItemArray));
    EXPECT_EQ(h.model.computations, 4);
}

}  // namespace

// A variable read through the kernel carries the value the host holds at that moment, and the
// variable registered under its name now, however often the same reference is handed over.
TEST(KernelVariable, AReadSeesTheCurrentValueAndRegistrationEveryTime) {
    FakeHost h;
    auto ref = ddk::make_ref("other", ddk::kVariable);
    auto read = [&](const ddk::ItemRefPtr& r) { return h.kernel.GetVariable(r)->Value; };
    host::PendingValues pending{{"other", Value(7)}};
    struct Step {
        const char* what;
        std::function<void()> change;
        Value expected;
    };
    const Step steps[] = {
        {"never set", [] {}, Value()},
        {"set for the first time", [&] { h.values.set("other", Value(5)); }, Value(5)},
        {"set again", [&] { h.values.set("other", Value(6)); }, Value(6)},
        {"a pending value over it", [&] { h.values.push_layer(&pending); }, Value(7)},
        {"the pending layer gone", [&] { h.values.pop_layer(&pending); }, Value(6)},
        {"another variable set for the first time", [&] { h.values.set("b", Value(1)); }, Value(6)},
        {"the store assigned another's values",
         [&] {
             host::ValueStore other;
             other.set("other", Value(8));
             h.values = other;
         },
         Value(8)},
        {"the store moved from another", [&] {
             host::ValueStore other;
             other.set("other", Value("moved"));
             h.values = std::move(other);
         },
         Value("moved")},
        {"the store cleared", [&] { h.values.clear(); }, Value()},
        {"the reference renamed to a variable that holds a value",
         [&] {
             h.values.set("choice", Value(2));
             ref->Name = "choice";
         },
         Value(2)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(read(ref), s.expected);
        EXPECT_EQ(read(ddk::make_ref(ref->Name, ddk::kVariable)), s.expected);
    }
    EXPECT_EQ(h.kernel.reads("other"), 18u);
    EXPECT_EQ(h.kernel.reads("choice"), 2u);
    h.kernel.reset_reads();
    EXPECT_EQ(h.kernel.reads("choice"), 0u);

    // A name registered after it was asked for, and a registry emptied after a read.
    auto late = ddk::make_ref("late", ddk::kVariable);
    EXPECT_THROW(h.kernel.GetVariable(late), std::out_of_range);
    auto v = std::make_shared<ddk::VariableDef>();
    v->Ref = ddk::make_ref("late", ddk::kVariable);
    h.registry.Add(v);
    EXPECT_EQ(h.kernel.GetVariable(late), v);
    EXPECT_EQ(h.kernel.reads("late"), 1u);
    h.registry.clear();
    EXPECT_THROW(h.kernel.GetVariable(late), std::out_of_range);
}

// Items of one name and different kinds are told apart; one name and kind registers once.
TEST(Registry, FindsAnItemByNameAndKind) {
    host::Registry r;
    auto variable = std::make_shared<ddk::VariableDef>();
    variable->Ref = ddk::make_ref("level", ddk::kVariable);
    auto array = std::make_shared<ddk::ItemArrayDef>();
    array->Ref = ddk::make_ref("level", ddk::kItemArray);
    r.Add(variable);
    r.Add(array);
    EXPECT_EQ(r.find("level", ddk::kVariable), variable);
    EXPECT_EQ(r.find("level", ddk::kItemArray), array);
    EXPECT_EQ(r.find("level", ddk::kMenu), nullptr);
    EXPECT_EQ(r.find("leve", ddk::kVariable), nullptr);
    EXPECT_EQ(r.Find(*ddk::make_ref("level", ddk::kItemArray)), array);
    auto again = std::make_shared<ddk::VariableDef>();
    again->Ref = ddk::make_ref("level", ddk::kVariable);
    EXPECT_THROW(r.Add(again), std::invalid_argument);
    EXPECT_EQ(r.find("level", ddk::kVariable), variable);
    EXPECT_EQ(r.items().size(), 2u);
}

// A device's registry on loaded items: each device gets a definition of its own of a loaded item,
// fresh as the loaded one, so that what is computed into one reaches neither the loaded items nor
// another device.
TEST(Registry, ADevicesRegistryOnLoadedItemsMakesItsOwnDefinitions) {
    auto loaded = std::make_shared<host::Registry>();
    auto level = std::make_shared<ddk::VariableDef>();
    level->Ref = ddk::make_ref("level", ddk::kVariable);
    level->Label = "Level";
    auto read = std::make_shared<ddk::CommandDef>();
    read->Ref = ddk::make_ref("read_level", ddk::kCommand);
    loaded->Add(level);
    loaded->Add(read);
    ASSERT_TRUE(loaded->can_be_shared());

    host::Registry a{loaded};
    host::Registry b{loaded};
    EXPECT_EQ(a.own_definitions(), 0u);
    auto mine = a.find("level", ddk::kVariable)->AsVariable();
    auto theirs = b.find("level", ddk::kVariable)->AsVariable();
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine, level);
    EXPECT_NE(mine, theirs);
    EXPECT_NE(mine->TypeDef, level->TypeDef);
    EXPECT_NE(mine->TypeDef, theirs->TypeDef);
    EXPECT_EQ(mine->Ref, level->Ref);
    EXPECT_EQ(mine->Label, "Level");
    EXPECT_EQ(a.find("level", ddk::kVariable), mine);  // the same one every time
    EXPECT_EQ(a.own_definitions(), 1u);

    mine->Value = ddk::Value(std::int64_t{7});
    mine->TypeDef->Type = ddk::kInteger;
    mine->Validity = false;
    EXPECT_TRUE(theirs->Value.is_empty());
    EXPECT_FALSE(theirs->TypeDef->Type);
    EXPECT_TRUE(theirs->Validity);
    EXPECT_TRUE(level->Value.is_empty());
    EXPECT_FALSE(level->TypeDef->Type);

    auto command = a.find("read_level", ddk::kCommand)->AsCommand();
    ASSERT_TRUE(command);
    EXPECT_NE(command->Transactions, read->Transactions);

    // Names, counts and every item as the loaded registry and the device's own additions give them.
    auto extra = std::make_shared<ddk::VariableDef>();
    extra->Ref = ddk::make_ref("extra", ddk::kVariable);
    a.Add(extra);
    auto twice = std::make_shared<ddk::VariableDef>();
    twice->Ref = ddk::make_ref("level", ddk::kVariable);
    EXPECT_THROW(a.Add(twice), std::invalid_argument);
    EXPECT_EQ(a.names(ddk::kVariable), (std::vector<std::string>{"level", "extra"}));
    EXPECT_EQ(a.count(ddk::kVariable), 2u);
    EXPECT_EQ(b.count(ddk::kVariable), 1u);
    ASSERT_EQ(a.items().size(), 3u);
    EXPECT_EQ(a.items()[0], mine);
    EXPECT_EQ(a.items()[2], extra);
    EXPECT_EQ(b.find("extra", ddk::kVariable), nullptr);
    a.clear();
    EXPECT_EQ(a.find("level", ddk::kVariable), nullptr);
    EXPECT_EQ(b.find("level", ddk::kVariable), theirs);
}

// Definitions with entries that are objects of their own would be shared by a copy: such a
// registration is not shared.
TEST(Registry, ItemsCarryingEntriesAreNotShared) {
    const std::vector<std::pair<const char*, std::function<ddk::ItemDefPtr()>>> cases = {
        {"enumeration",
         [] {
             auto v = std::make_shared<ddk::VariableDef>();
             v->TypeDef->AddEnum(1, std::make_shared<ddk::EnumValueDef>());
             return v;
         }},
        {"transaction",
         [] {
             auto c = std::make_shared<ddk::CommandDef>();
             c->Transactions->Add(std::make_shared<ddk::TransactionDef>());
             return c;
         }},
        {"element",
         [] {
             auto a = std::make_shared<ddk::ItemArrayDef>();
             a->Elements->Add(std::make_shared<ddk::ElementDef>(), 0, 0);
             return a;
         }},
        {"member",
         [] {
             auto c = std::make_shared<ddk::CollectionDef>();
             c->Members->Add(std::make_shared<ddk::MemberDef>());
             return c;
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        host::Registry r;
        auto bare = std::make_shared<ddk::VariableDef>();
        bare->Ref = ddk::make_ref("bare", ddk::kVariable);
        r.Add(bare);
        EXPECT_TRUE(r.can_be_shared());
        auto item = make();
        item->Ref = ddk::make_ref("full", ddk::kVariable);
        r.Add(item);
        EXPECT_FALSE(r.can_be_shared());
    }
}

// What a computation asked the kernel for, and how often each item was computed into: a result
// kept from a computation is taken again only while both show nothing changed.
TEST(KernelTrace, NotesEveryLookUpAndEachComputationOfAnItem) {
    FakeHost h;
    auto names = [](const std::vector<const host::Kernel::Named*>& named) {
        std::vector<std::string> out;
        for (const auto* n : named) out.push_back(n->first);
        return out;
    };
    h.values.set("choice", Value(2));
    {
        host::Kernel::Trace trace(h.kernel);
        EXPECT_EQ(h.element("chosen", nullptr), "b");
        EXPECT_EQ(names(trace.reads()), (std::vector<std::string>{"choice", "choice"}));
        EXPECT_EQ(names(trace.items()), (std::vector<std::string>{"chosen", "chosen", "b"}));
    }
    EXPECT_EQ(h.kernel.computations("chosen"), 1u);
    // Taken as computed: no computation into it.
    h.kernel.GetItemArray(ddk::make_ref("chosen", ddk::kItemArray));
    EXPECT_EQ(h.kernel.computations("chosen"), 1u);
    // Computed again after its value changed, and alone by an element look-up.
    h.values.set("choice", Value(1));
    h.kernel.GetItemArray(ddk::make_ref("chosen", ddk::kItemArray));
    EXPECT_EQ(h.kernel.computations("chosen"), 2u);
    h.kernel.GetVariable(ddk::make_ref("other", ddk::kVariable));
    h.kernel.GetElement(h.registry.find("chosen", ddk::kItemArray)->AsItemArray(), Value(1));
    EXPECT_EQ(h.kernel.computations("chosen"), 3u);
    EXPECT_EQ(h.kernel.computations("fixed"), 0u);
    h.kernel.note_computed("b");  // as the model counts a variable it computes
    EXPECT_EQ(h.kernel.computations("b"), 1u);

    // Made again, the look-ups count, record and trace as the computation made them.
    h.kernel.reset_reads();
    host::Kernel::Recording recording(h.kernel);
    host::Kernel::Trace outer(h.kernel);
    const auto* choice = &h.kernel.named("choice");
    h.kernel.repeat({choice, &h.kernel.named("other"), choice}, {&h.kernel.named("chosen")});
    EXPECT_EQ(h.kernel.reads("choice"), 2u);
    EXPECT_EQ(recording.names(), (std::set<std::string>{"choice", "other"}));
    EXPECT_EQ(names(outer.reads()), (std::vector<std::string>{"choice", "other", "choice"}));
    EXPECT_EQ(names(outer.items()), (std::vector<std::string>{"chosen"}));
    EXPECT_EQ(h.kernel.computations("chosen"), 3u);
}
