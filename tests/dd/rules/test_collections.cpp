// Collections: members, kinds, texts, and references through `dynamic_variables[1]` resolved
// by the reference host.
#include <set>

#include "model/references.hpp"
#include "support/test_model.hpp"

namespace {

// The source position given to the reference calls. The diagnostic texts below start with the same
// file, line and column, followed by the message.
constexpr dd::Site kCollectionSite{"00\\\\02\\\\0501\\\\UNIV5.DDL", 694, 131};
const std::string kCollectionNothing = "00\\\\02\\\\0501\\\\UNIV5.DDL: 694,131: reference evaluates to Nothing";
const std::string kCollectionNotVariable = "00\\\\02\\\\0501\\\\UNIV5.DDL: 694,131: reference must evaluate to variable";

// "name:kind" of every member in order.
std::vector<std::string> members(const ddk::CollectionDef& c) {
    std::vector<std::string> out;
    for (const auto& m : c.Members->entries) out.push_back(m->Name + ":" + std::to_string(m->Ref->Kind));
    return out;
}

// The model's own kernel, except that it can hide element 1 of `dynamic_variables`, hide a
// member, or answer element 1 with another collection of the device.
class FilteringKernel final : public ddk::IKernel {
public:
    explicit FilteringKernel(ddk::IKernel& inner) : inner_(inner) {}

    bool hide_element = false;
    std::string hide_member;
    // Despite the note, a non-empty value makes every `GetElement` call that gets past the
    // `hide_element` check answer with this collection, whatever the array and index.
    std::string element_collection;  // answered for dynamic_variables[1] when set

    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& r) override { return inner_.GetVariable(r); }
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& r) override { return inner_.GetItemArray(r); }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& r) override { return inner_.GetCollection(r); }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& r) override { return inner_.GetMethod(r); }
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& array, const ddk::Value& index) override {
        // Checked first, so hiding index 1 takes precedence over a substituted collection.
        if (hide_element && index == ddk::Value(1)) return nullptr;
        // The named collection is resolved through the wrapped kernel as a collection reference,
        // and its item definition is returned in place of the array element.
        if (!element_collection.empty())
            return inner_.GetCollection(ddk::make_ref(element_collection, ddk::kCollection))->Item();
        return inner_.GetElement(array, index);
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& collection, const std::string& member) override {
        // Matches the exact member name. With the default empty `hide_member`, only a lookup for
        // an empty name is hidden.
        if (member == hide_member) return nullptr;
        return inner_.GetMember(collection, member);
    }

private:
    // Held by reference, so the wrapped kernel must outlive this object. Each test builds both
    // inside one `TestModel` scope.
    ddk::IKernel& inner_;
};

}  // namespace

TEST(Collections, MembersAndKindsOfEveryCollection) {
    struct Case {
        std::string name;
        std::optional<std::string> label;
        std::vector<std::string> members;
    };
    // The number after each colon is the kind of the item the member refers to, and member names
    // are listed in declaration order.
    const std::vector<Case> cases = {
        {"DTMData", std::nullopt, {"TAG:0", "ADDRESSNr:0"}},
        {"meas_val_unit", "MEAS_VAL_UNIT", {"Units:0", "VALUE:0"}},
        {"var_collection_level_1",
         "Lvl",
         {"DIGITAL_UNITS:0", "DIGITAL_VALUE:0", "ANALOG_VALUE:0", "PERCENT_RANGE:0", "SENSOR_UNITS:0",
          "UPPER_SENSOR_LIMIT:0", "LOWER_SENSOR_LIMIT:0", "MINIMUM_SPAN:0", "SENSOR_SERIAL_NUMBER:0", "ALARM_CODE:0",
          "TRANSFER_FUNCTION:0", "RANGE_UNITS:0", "UPPER_RANGE_VALUE:0", "LOWER_RANGE_VALUE:0", "DAMPING_VALUE:0"}},
        {"col_Linearisation", std::nullopt, {"Linearisation:0"}},
        {"LinearisationMenus", std::nullopt, {"DDLin_00:9"}},
        {"LinearisationMethods", std::nullopt, {"DDLin_00:9"}},
        {"LinearisationTables", std::nullopt, {"DDLin_00:9"}},
        {"LinearisationVariables", std::nullopt, {"DDLin_00:9"}},
        {"LinearisationArray_00", std::nullopt, {"DDLin_XValArr_00:8", "DDLin_YValArr_00:8"}},
        {"LinearisationMethods_00", std::nullopt, {"DDLin_00:9"}},
        {"LinearisationVariables_00", std::nullopt, {"DDLin_00:9"}},
        {"LinMenu_00", std::nullopt, {"DDLin_00:2"}},
        {"LinearisationMethods_00_00", std::nullopt, {"DDLin_WriteTable:4", "DDLin_ReadTable:4"}},
        {"LinearisationVariables_00_00",
         "Lin-Variables",
         {"DDLin_StatusCB:0", "DDLin_Availability:0", "DDLin_ProgressCB:0", "DDLin_TypeX:0", "DDLin_TypeY:0",
          "DDLin_TankList:0", "DDLin_OutputUnit:0", "DDLin_TableDisplayType:0", "DD_VoskDeviceType:0",
          "DD_VoskDeviceVersion:0", "DD_VoskDeviceNameShort:0", "DD_VoskDeviceNameLong:0", "DD_VoskDeviceTableID:0",
          "DD_VoskDeviceChannelID:0", "DDLin_InputUnit:0", "DD_DeviceState:0", "DD_Tag:0", "DD_OrderCode:0",
          "DD_DeviceAddress:0", "DD_DeviceSerialNumber:0"}},
    };
    test::TestModel m;
    // The registry must hold exactly as many collections as there are cases, so a collection added
    // to the model without a case here fails the test.
    ASSERT_EQ(m.registry.count(ddk::kCollection), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto col = m.collection(c.name);
        EXPECT_EQ(col->Label, c.label);
        EXPECT_EQ(members(*col), c.members);
        std::set<const void*> objects;
        for (const auto& mem : col->Members->entries) {
            // Each member's target must be registered under the member's own kind.
            EXPECT_TRUE(m.registry.find(mem->Ref->Name, mem->Ref->Kind)) << mem->Ref->Name;
            // Help is empty for every member, and a description is always present but may be
            // empty, as `ItemsAndDescriptions` shows.
            EXPECT_EQ(mem->Help, "");
            ASSERT_TRUE(mem->Description);
            EXPECT_TRUE(objects.insert(mem.get()).second);
            EXPECT_TRUE(objects.insert(mem->Ref.get()).second);
        }
    }
}

TEST(Collections, ItemsAndDescriptions) {
    test::TestModel m;
    auto pv = m.collection("var_collection_level_1");
    std::vector<std::pair<std::string, std::string>> got;
    // Pairs the referenced item with its description. `parCustomerUnit` and `dummy_float` each
    // appear twice, under different member names.
    for (const auto& mem : pv->Members->entries) got.emplace_back(mem->Ref->Name, *mem->Description);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"parCustomerUnit", "Unit"},
                       {"parMeasuredValue", ""},
                       {"parCurrentOutput", "AO"},
                       {"percent_range", "%-RANGE"},
                       {"parDistanceUnit", "Snsr unit"},
                       {"sensor_upper_limit", "USL"},
                       {"sensor_lower_limit", "LSL"},
                       {"sensor_minimum_span", "Min span"},
                       {"sensor_serial_number", "Snsr s/n"},
                       {"parOutputOnAlarm", "AO Alrm typ"},
                       {"output_transfer_function", "Xfer fnctn"},
                       {"parCustomerUnit", "Rnge unit"},
                       {"dummy_float", "URV"},
                       {"dummy_float", "LRV"},
                       {"parOutputDamping", "Damp"}}));

    auto units = m.collection("meas_val_unit")->Members->entries;
    EXPECT_EQ(units[0]->Description, "Unit");
    EXPECT_EQ(units[1]->Description, "");
    auto lin = m.collection("col_Linearisation")->Members->entries.at(0);
    EXPECT_EQ(lin->Ref->Name, "parLinearisation");
    // The description keeps its text exactly as written, language marker included.
    EXPECT_EQ(lin->Description, "|en|linearisation");

    auto vars = m.collection("LinearisationVariables_00_00")->Members->entries;
    EXPECT_EQ(vars[0]->Ref->Name, "StatusCallback_StdLin");
    EXPECT_EQ(vars[1]->Ref->Name, "StatusCallback_StdLin");
    // The first two members refer to the same variable, but each has its own member object and its
    // own reference object.
    EXPECT_NE(vars[0], vars[1]);
    EXPECT_NE(vars[0]->Ref, vars[1]->Ref);
    EXPECT_EQ(vars[7]->Ref->Name, "TableDisplayType");
    for (const auto& mem : vars) EXPECT_EQ(mem->Description, "");

    // Member `DDLin_00` of `LinMenu_00` refers to `LinMenu_00_00`. The array collection's members
    // refer to the two views checked in `test_arrays.cpp`.
    EXPECT_EQ(m.collection("LinMenu_00")->Members->entries.at(0)->Ref->Name, "LinMenu_00_00");
    auto tables = m.collection("LinearisationArray_00")->Members->entries;
    EXPECT_EQ(tables[0]->Ref->Name, "XValue_00_00");
    EXPECT_EQ(tables[1]->Ref->Name, "YValue_00_00");
}

TEST(Collections, RecomputingGivesOneSetOfMembersAndUnknownNamesNothing) {
    test::TestModel m;
    auto obj = m.registry.find("var_collection_level_1", ddk::kCollection)->AsCollection();
    // As with arrays, the second computation installs a new member list with the same 15 members.
    m.model->ComputeCollectionAttrs(*m.kernel, m.component_model, "var_collection_level_1", obj);
    auto first = obj->Members;
    m.model->ComputeCollectionAttrs(*m.kernel, m.component_model, "var_collection_level_1", obj);
    EXPECT_NE(obj->Members, first);
    EXPECT_EQ(obj->Members->entries.size(), 15u);

    auto untouched = std::make_shared<ddk::CollectionDef>();
    auto list = untouched->Members;
    // One name differs from `DTMData` only in case, one is an item array, and one is the item a
    // collection member refers to. None is a collection, so the passed object comes back
    // unchanged.
    for (const char* name : {"dtmdata", "dynamic_variables", "LinMenu_00_00"})
        EXPECT_EQ(m.model->ComputeCollectionAttrs(*m.kernel, m.component_model, name, untouched), untouched);
    EXPECT_EQ(untouched->Members, list);
    EXPECT_FALSE(untouched->Label);
}

// Every member the standard commands and the connection menu look up, resolved by the host.
TEST(CollectionsReferences, MembersOfThePrimaryVariableResolveToVariables) {
    test::TestModel m;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DIGITAL_VALUE", "parMeasuredValue"},     {"DIGITAL_UNITS", "parCustomerUnit"},
        {"PERCENT_RANGE", "percent_range"},        {"ANALOG_VALUE", "parCurrentOutput"},
        {"SENSOR_SERIAL_NUMBER", "sensor_serial_number"}, {"SENSOR_UNITS", "parDistanceUnit"},
        {"UPPER_SENSOR_LIMIT", "sensor_upper_limit"}, {"LOWER_SENSOR_LIMIT", "sensor_lower_limit"},
        {"MINIMUM_SPAN", "sensor_minimum_span"},   {"ALARM_CODE", "parOutputOnAlarm"},
        {"TRANSFER_FUNCTION", "output_transfer_function"}, {"RANGE_UNITS", "parCustomerUnit"},
        {"UPPER_RANGE_VALUE", "dummy_float"},      {"LOWER_RANGE_VALUE", "dummy_float"},
        {"DAMPING_VALUE", "parOutputDamping"},
    };
    for (const auto& [member, variable] : cases) {
        // Resolves `dynamic_variables[1].<member>` in one call. Every member must land on a
        // variable, and `RANGE_UNITS` and `DIGITAL_UNITS` reach the same one.
        auto ref = dd::member_ref(*m.kernel, m.component_model, "dynamic_variables", 1, member, kCollectionSite);
        ASSERT_TRUE(ref) << member;
        EXPECT_EQ(ref->Name, variable);
        EXPECT_EQ(ref->Kind, ddk::kVariable);
    }
    // The element alone resolves to the collection itself, not to one of its members.
    auto element = dd::element_ref(*m.kernel, m.component_model, "dynamic_variables", 1, kCollectionSite);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->Name, "var_collection_level_1");
    EXPECT_EQ(element->Kind, ddk::kCollection);

    // This lookup names the collection directly and takes no source position.
    auto tag = dd::collection_member_ref(*m.kernel, "DTMData", "TAG");
    auto address = dd::collection_member_ref(*m.kernel, "DTMData", "ADDRESSNr");
    ASSERT_TRUE(tag && address);
    EXPECT_EQ(tag->Name, "tag");
    EXPECT_EQ(address->Name, "polling_address");
    // Member names are matched case-sensitively, so "Tag" finds nothing while "TAG" succeeds.
    EXPECT_EQ(dd::collection_member_ref(*m.kernel, "DTMData", "Tag"), nullptr);
    // All the successful lookups above leave the diagnostics empty.
    EXPECT_TRUE(m.diagnostics().empty());
}

// Diagnostics build up over one `TestModel`. Each block uses a fresh model so it can count exactly
// the lines its own calls add.
TEST(CollectionsReferences, MissingElementOrMemberReportsNothing) {
    {
        test::TestModel m;
        FilteringKernel k(*m.kernel);
        k.hide_element = true;
        EXPECT_EQ(dd::member_ref(k, m.component_model, "dynamic_variables", 1, "PERCENT_RANGE", kCollectionSite), nullptr);
        // One `member_ref` call on a hidden element leaves two "Nothing" lines, and the following
        // `element_ref` adds a third.
        EXPECT_EQ(m.diagnostics(), (std::vector<std::string>{kCollectionNothing, kCollectionNothing}));
        EXPECT_EQ(dd::element_ref(k, m.component_model, "dynamic_variables", 1, kCollectionSite), nullptr);
        EXPECT_EQ(m.diagnostics().size(), 3u);
    }
    {
        test::TestModel m;
        FilteringKernel k(*m.kernel);
        k.hide_member = "PERCENT_RANGE";
        EXPECT_EQ(dd::member_ref(k, m.component_model, "dynamic_variables", 1, "PERCENT_RANGE", kCollectionSite), nullptr);
        // A hidden member gives a single "Nothing" line, one fewer than a hidden element.
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kCollectionNothing});
        // The other members still resolve, without further lines.
        EXPECT_TRUE(dd::member_ref(k, m.component_model, "dynamic_variables", 1, "ANALOG_VALUE", kCollectionSite));
        EXPECT_EQ(m.diagnostics().size(), 1u);
    }
    {
        // The real data without any hiding: a member name the collection does not hold.
        test::TestModel m;
        // "percent_range" is the variable's name, not the member name, so the member lookup fails
        // on real data with one line.
        EXPECT_EQ(dd::member_ref(*m.kernel, m.component_model, "dynamic_variables", 1, "percent_range", kCollectionSite),
                  nullptr);
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kCollectionNothing});
        // Index 2 has no element in `dynamic_variables`, so this adds two lines, as a hidden
        // element does, bringing the total to 3.
        EXPECT_EQ(dd::member_ref(*m.kernel, m.component_model, "dynamic_variables", 2, "PERCENT_RANGE", kCollectionSite),
                  nullptr);
        EXPECT_EQ(m.diagnostics().size(), 3u);
    }
}

TEST(CollectionsReferences, MemberThatIsAMethodOrMenuMustBeAVariable) {
    struct Case {
        std::string collection, member;
    };
    // Each substituted collection has a member that refers to a method, a menu or an item array,
    // not a variable.
    for (const auto& c : std::vector<Case>{{"LinearisationMethods_00_00", "DDLin_ReadTable"},
                                           {"LinMenu_00", "DDLin_00"},
                                           {"LinearisationArray_00", "DDLin_XValArr_00"}}) {
        SCOPED_TRACE(c.collection);
        test::TestModel m;
        FilteringKernel k(*m.kernel);
        k.element_collection = c.collection;
        // The member is found but is not a variable, so the call returns null with one "must
        // evaluate to variable" line and no "Nothing" line.
        EXPECT_EQ(dd::member_ref(k, m.component_model, "dynamic_variables", 1, c.member, kCollectionSite), nullptr);
        EXPECT_EQ(m.diagnostics(), std::vector<std::string>{kCollectionNotVariable});
    }
}
