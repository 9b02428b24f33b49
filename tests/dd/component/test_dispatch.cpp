// Dispatch of the compute operations by exact item name.
#include "support/test_model.hpp"

namespace {

// A component model that counts the method runtimes asked for.
struct CountingComponentModel : ddk::IComponentModel {
    host::Registry registry;
    host::DiagnosticsLog log;
    int runtimes = 0;
    ddk::ItemRegistry& Registry() override { return registry; }
    ddk::DiagnosticsSink& Diagnostics() override { return log; }
    ddk::MethodRuntimePtr CreateMethodRuntime(ddk::MethodContextPtr, const std::string&) override {
        ++runtimes;
        throw std::runtime_error("no runtime in this test");
    }
};

ddk::VariableDefPtr marked_variable(const std::string& name) {
    auto v = std::make_shared<ddk::VariableDef>();
    v->Ref = ddk::make_ref(name, 0);
    v->Label = "marker";
    v->Validity = false;
    return v;
}

}  // namespace

TEST(Dispatch, NamesMatchExactlyAndCaseSensitively) {
    test::TestModel m;
    for (const char* name : {"Tag", "TAG", "tag ", "", "read_pv", "CALIBRATION", "__QPK__status_display"}) {
        auto obj = marked_variable(name);
        auto before = obj;
        auto out = m.model->ComputeVarAttrs(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(out, before) << name;
        EXPECT_EQ(obj, before) << name;
        EXPECT_EQ(obj->Label, "marker") << name;
        EXPECT_TRUE(obj->ClassFlags.on().empty()) << name;
        EXPECT_FALSE(obj->TypeDef->Type.has_value()) << name;
    }
    EXPECT_TRUE(m.diagnostics().empty());
}

TEST(Dispatch, ComputeVarAttrsFillsTheNamedVariable) {
    test::TestModel m;
    auto obj = marked_variable("tag");
    m.model->ComputeVarAttrs(*m.kernel, m.component_model, "tag", obj);
    EXPECT_EQ(obj->TypeDef->Type, ddk::kPackedAscii);
    EXPECT_EQ(obj->ClassFlags.on(), std::vector<std::int32_t>{8});
}

TEST(Dispatch, VarTypeAndVarAttrsProduceTheSameDefinition) {
    test::TestModel m;
    m.set("parOperationCode", 716);
    for (const char* name : {"tag", "polling_address", "parDistanceUnit", "device_status", "parEmptyCalibration"}) {
        auto a = marked_variable(name), b = marked_variable(name);
        m.model->ComputeVarAttrs(*m.kernel, m.component_model, name, a);
        m.model->ComputeVarType(*m.kernel, m.component_model, name, b);
        EXPECT_EQ(a->Label, b->Label) << name;
        EXPECT_EQ(a->ClassFlags, b->ClassFlags) << name;
        EXPECT_EQ(a->handling, b->handling) << name;
        EXPECT_EQ(a->TypeDef->Type, b->TypeDef->Type) << name;
        EXPECT_EQ(a->TypeDef->MaxValue, b->TypeDef->MaxValue) << name;
        EXPECT_EQ(test::entries(*a), test::entries(*b)) << name;
    }
}

TEST(Dispatch, ValidityOfAnUnknownNameIsTheOneTheObjectHeld) {
    test::TestModel m;
    for (bool preset : {false, true}) {
        auto obj = marked_variable("no_such_variable");
        obj->Validity = preset;
        EXPECT_EQ(m.model->ComputeVarValidity(*m.kernel, m.component_model, "no_such_variable", obj), preset);
        auto method = std::make_shared<ddk::MethodDef>();
        method->Validity = preset;
        EXPECT_EQ(m.model->ComputeMethodValidity(*m.kernel, m.component_model, "no_such_method", method), preset);
    }
}

TEST(Dispatch, EditDisplaysAndWriteAsOneRelationsReturnTheObjectUntouched) {
    test::TestModel m;
    for (const char* name : {"tag", "parDistanceUnit_relation", "read_pv", "root_menu", "anything"}) {
        auto obj = std::make_shared<ddk::ItemDef>();
        auto ref = ddk::make_ref("before", 3);
        obj->Ref = ref;
        auto in = obj;
        EXPECT_EQ(m.model->ComputeEditDisplayAttrs(*m.kernel, m.component_model, name, obj), in);
        EXPECT_EQ(m.model->ComputeWriteAsOneSpecifier(*m.kernel, m.component_model, name, obj), in);
        EXPECT_EQ(obj->Ref, ref);
        EXPECT_EQ(ref->Name, "before");
    }
}

TEST(Dispatch, ANameOfAnotherKindMatchesNothing) {
    test::TestModel m;
    auto cmd = std::make_shared<ddk::CommandDef>();
    m.model->ComputeCmdAttrs(*m.kernel, m.component_model, "tag", cmd);
    EXPECT_FALSE(cmd->Number.has_value());
    EXPECT_TRUE(cmd->Transactions->entries.empty());
    auto menu = std::make_shared<ddk::MenuDef>();
    auto items = menu->Items;
    m.model->ComputeMenuAttrs(*m.kernel, m.component_model, "read_pv", menu);
    EXPECT_EQ(menu->Items, items);
    auto array = std::make_shared<ddk::ItemArrayDef>();
    auto elements = array->Elements;
    m.model->ComputeArrayAttrs(*m.kernel, m.component_model, "DTMData", array);
    EXPECT_EQ(array->Elements, elements);
    auto collection = std::make_shared<ddk::CollectionDef>();
    auto members = collection->Members;
    m.model->ComputeCollectionAttrs(*m.kernel, m.component_model, "hart_var", collection);
    EXPECT_EQ(collection->Members, members);
    auto unit = std::make_shared<ddk::UnitRelationDef>();
    m.model->ComputeUnitSpecifier(*m.kernel, m.component_model, "parDistanceUnit_refresh", unit);
    EXPECT_EQ(unit->UnitItem, nullptr);
    auto refresh = std::make_shared<ddk::RefreshRelationDef>();
    auto watch = refresh->WatchItems;
    m.model->ComputeRefreshSpecifier(*m.kernel, m.component_model, "parDistanceUnit_relation", refresh);
    EXPECT_EQ(refresh->WatchItems, watch);
}

TEST(Dispatch, ExecuteMethodBodyWithAnUnknownNameCreatesNoRuntime) {
    test::TestModel m;
    CountingComponentModel counting;
    ddk::MethodContextPtr context;
    for (const char* name : {"Restart_device", "tag", "", "read_pv"})
        EXPECT_NO_THROW(m.model->ExecuteMethodBody(*m.kernel, counting, name, context, false));
    EXPECT_EQ(counting.runtimes, 0);
}

TEST(Dispatch, CompilerAttributesAreANewEmptyCollectionEveryCall) {
    test::TestModel m;
    auto a = m.model->GetCompilerAttrs();
    auto b = m.model->GetCompilerAttrs();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Count(), 0u);
    EXPECT_EQ(b->Count(), 0u);
}
