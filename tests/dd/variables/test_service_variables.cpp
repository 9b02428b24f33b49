// Service parameters, parameters no menu shows, wizard page variables and local support variables.
#include <optional>

#include "support/test_model.hpp"

namespace {

using ddk::Value;

// A definition with no handling set is neither readable nor writable by these helpers. That is why
// FixedPatterns checks handling.has_value() on its own, rather than relying on readable() or
// writable().
bool writable(const ddk::VariableDef& v) { return v.handling && (*v.handling)[ddk::kHandlingWrite]; }
bool readable(const ddk::VariableDef& v) { return v.handling && (*v.handling)[ddk::kHandlingRead]; }

// A limit as the host receives it: integer or real, and its number.
void expect_value(const Value& actual, const Value& expected, const char* what) {
    // The kind checks make an integer 5000 and a real 5000.0 count as different. A limit that
    // turned real after a unit conversion therefore fails here even when the numbers agree. The
    // trace label names the failing limit in the gtest output.
    SCOPED_TRACE(what);
    EXPECT_EQ(actual.is_int(), expected.is_int());
    EXPECT_EQ(actual.is_real(), expected.is_real());
    EXPECT_DOUBLE_EQ(actual.number(), expected.number());
}

// Looks only at key 0, the key every assertion in this file reads. A missing key gives nullopt, so
// a test can tell a missing limit from a limit of 0.
std::optional<Value> limit(const std::map<std::int32_t, Value>& limits) {
    auto it = limits.find(0);
    return it == limits.end() ? std::nullopt : std::optional<Value>(it->second);
}

// Renders each referenced item as Name/Kind, with Kind as its raw number, e.g. read_MaxDist/4. A
// null list yields an empty vector instead of failing, so an action list that was never set can
// still be compared.
std::vector<std::string> actions(const ddk::ItemRefListPtr& list) {
    std::vector<std::string> names;
    if (list)
        for (const auto& e : list->entries) names.push_back(e.ref->Name + "/" + std::to_string(e.ref->Kind));
    return names;
}

}  // namespace

// Limits and unit texts that follow the distance unit, for each unit code and for a code the
// device does not know (32) or no value at all.
TEST(ServiceVariablesUnits, LimitsAndUnitsFollowDistanceUnit) {
    // Each row writes distance_unit to parDistanceUnit and then computes the variable. An empty
    // min means the minimum must be absent. An empty max leaves the maximum unchecked. An empty
    // unit means no constant unit text.
    struct Case {
        Value distance_unit;
        const char* variable;
        std::optional<Value> min;
        std::optional<Value> max;
        std::optional<std::string> unit;
    };
    // Inverse of 25.4 mm per inch, so 5000 mm becomes 5000 * inch ≈ 196.85 inch. The inch rows for
    // codes 44 and 47 use this factor.
    const double inch = 1 / 25.4;
    // Across the rows, 45 and 49 give millimetre numbers and 44 and 47 inch numbers. Code 32 and
    // an empty value fall back to millimetres. parAntennaExtensionLength is the one variable that
    // converts into all four codes with no unit text: 5000 mm is 5.0 at 45, 5000 / 304.8 ≈ 16.40
    // at 44, 196.85 at 47 and 5000 at 49 and 32.
    const std::vector<Case> cases = {
        {45, "parInactiveLength", -5000, 5000, "mm"},
        {47, "parInactiveLength", -5000 * inch, 5000 * inch, "inch"},
        {44, "parTotalLength", -5000 * inch, 5000 * inch, "inch"},
        {49, "parTotalLength", -5000, 5000, "mm"},
        {32, "parMergingWindow", 0, 20000, "mm"},
        {47, "parMergingWindow", 0, 20000 * inch, "inch"},
        {Value(), "parSawitzkiGolay", 0, 40000, "mm"},
        {44, "parHystereseWidth", 0, 1000 * inch, "inch"},
        {45, "parMappingWidth", 0, 9999, "mm"},
        {47, "parFACWidth", 1, 9999 * inch, "inch"},
        {45, "parAntennaExtensionLength", 0, 5.0, std::nullopt},
        {44, "parAntennaExtensionLength", 0, 5000 / 304.8, std::nullopt},
        {47, "parAntennaExtensionLength", 0, 5000 * inch, std::nullopt},
        {49, "parAntennaExtensionLength", 0, 5000, std::nullopt},
        {32, "parAntennaExtensionLength", 0, 5000, std::nullopt},
        {45, "parJumpDelaySlope", 0, 65.535, "mm/s"},
        {47, "parJumpDelaySlope", 0, 65.535 * inch, "in/s"},
        {44, "parEchoLostRampUp", 0, std::nullopt, "in/s"},
        {32, "parEchoLostRampDown", 0, std::nullopt, "mm/s"},
        {44, "parUnfilteredDistance", std::nullopt, std::nullopt, "inch"},
        {49, "parFefDistanceNear", 0, std::nullopt, "mm"},
        // The fill/drain speed falls back to the bare length unit for unknown codes.
        {44, "parLevelSpeed", std::nullopt, std::nullopt, "in/s"},
        {47, "parLevelSpeed", std::nullopt, std::nullopt, "in/s"},
        {45, "parLevelSpeed", std::nullopt, std::nullopt, "mm/s"},
        {49, "parLevelSpeed", std::nullopt, std::nullopt, "mm/s"},
        {32, "parLevelSpeed", std::nullopt, std::nullopt, "mm"},
        {Value(), "parLevelSpeed", std::nullopt, std::nullopt, "mm"},
    };
    // One model serves every row. Each row relies on its own parDistanceUnit write replacing the
    // one before, ahead of fetching the definition again.
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " with unit " + host::format_value(c.distance_unit));
        m.set("parDistanceUnit", c.distance_unit);
        auto v = m.variable(c.variable);
        const auto& t = *v->TypeDef;
        // The presence of the minimum is asserted for every row, including the rows that expect
        // none. The maximum is compared only when the row gives one.
        ASSERT_EQ(limit(t.MinValue).has_value(), c.min.has_value());
        if (c.min) expect_value(t.MinValue.at(0), *c.min, "min");
        if (c.max) expect_value(t.MaxValue.at(0), *c.max, "max");
        EXPECT_EQ(v->ConstantUnit, c.unit);
    }
}

// The same registered definition is computed first at unit 47 (inch) and then at 45. The second
// result must hold integer millimetre limits and the mm text, with nothing left over from the inch
// pass.
TEST(ServiceVariablesUnits, RecomputedDefinitionKeepsOnlyTheLatestUnit) {
    test::TestModel m;
    m.set("parDistanceUnit", 47);
    m.registered_variable("parInactiveLength");
    m.set("parDistanceUnit", 45);
    auto v = m.registered_variable("parInactiveLength");
    expect_value(v->TypeDef->MinValue.at(0), -5000, "min");
    expect_value(v->TypeDef->MaxValue.at(0), 5000, "max");
    EXPECT_EQ(v->ConstantUnit, "mm");
}

// Limits taken from other variables' current values, and fixed ones worth pinning.
TEST(ServiceVariablesLimits, CurrentValuesAndConstants) {
    // The ramp-up maximum follows parEditRangeMaxSampleDist. Both the FEF far distance and the TBD
    // level maximum follow parAbsMaxMessDist_special. The uncommon values 1234.5 and 17.25 keep a
    // fixed limit from matching by chance.
    test::TestModel m;
    m.set("parEditRangeMaxSampleDist", 1234.5);
    m.set("parAbsMaxMessDist_special", 17.25);
    expect_value(m.variable("parEchoLostRampUp")->TypeDef->MaxValue.at(0), 1234.5, "ramp up");
    expect_value(m.variable("parFefDistanceFar")->TypeDef->MaxValue.at(0), 17.25, "FEF far");
    expect_value(m.variable("parMinLevelBottomDetection")->TypeDef->MaxValue.at(0), 17.25, "TBD level");

    auto delay = m.variable("parDelayTimer");  // one byte, still limited to 65535
    EXPECT_EQ(delay->TypeDef->Size, 1);
    expect_value(delay->TypeDef->MaxValue.at(0), 65535, "delay max");

    auto y = m.variable("LinTypeY_StdLin");
    expect_value(y->TypeDef->MaxValue.at(0), 99999.9, "Y max");
    expect_value(y->TypeDef->MinValue.at(0), -99999.9, "Y min");

    // Lin2index is bounded by two fixed integers; expect_value also demands that both stay
    // integers rather than reals.
    auto lin2 = m.variable("Lin2index");
    expect_value(lin2->TypeDef->MinValue.at(0), 212, "Lin2index min");
    expect_value(lin2->TypeDef->MaxValue.at(0), 243, "Lin2index max");

    // This variable has only a minimum of 0. limit() returning nullopt shows that the maximum map
    // has no key 0 at all.
    auto index = m.variable("variable_array_index");
    expect_value(index->TypeDef->MinValue.at(0), 0, "index min");
    EXPECT_FALSE(limit(index->TypeDef->MaxValue));

    auto debug = m.variable("parDaaRdWrValue");
    expect_value(debug->TypeDef->MinValue.at(0), -999999, "debug min");
    expect_value(debug->TypeDef->MaxValue.at(0), 999999, "debug max");
}

TEST(ServiceVariablesLimits, LinearisationLevelFollowsUnlockCodeUnitAndRange) {
    struct Case {
        Value code, distance_unit, max_dist, expected;
    };
    // The expected maxima are 22000 or 37000 mm stated in the current unit. At 44 these are 22000
    // / 304.8 ≈ 72.178 and 37000 / 304.8 ≈ 121.391. At 47 they are 22000 / 25.4 ≈ 866.142 and
    // 37000 / 25.4 ≈ 1456.69. At 45 they are the integers 22 and 37. Codes 0 and 716 give a plain
    // 37000 at both 45 and 44. The step from 22 to 37 lies between ranges 22.5 and 22.6 at 45, and
    // between 22000 and 22001 at 49. Codes 32 and empty behave like 45 here.
    const std::vector<Case> cases = {
        {0, 45, 10.0, 37000},         {716, 44, 10.0, 37000},       {931, 44, 72.178, 72.178},
        {858, 44, 100.0, 121.391},    {572, 47, 866.142, 866.142},  {47214, 47, 900.0, 1456.69},
        {858, 49, 22000, 22000},      {858, 49, 22001, 37000},      {572, 45, 22.5, 22},
        {572, 45, 22.6, 37},          {572, 32, 22.5, 22},          {572, Value(), 30.0, 37},
    };
    // One model across the rows. Every row writes all three inputs, so no row depends on the
    // values left by the one before.
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(host::format_value(c.code) + " " + host::format_value(c.distance_unit) + " " +
                     host::format_value(c.max_dist));
        m.set("parOperationCode", c.code);
        m.set("parDistanceUnit", c.distance_unit);
        m.set("parAbsMaxMessDist", c.max_dist);
        auto v = m.variable("LinTypeX_StdLin");
        expect_value(v->TypeDef->MinValue.at(0), 0, "min");
        expect_value(v->TypeDef->MaxValue.at(0), c.expected, "max");
    }
}

// WRITE follows the unlock level; READ is always on.
TEST(ServiceVariablesHandling, WriteFollowsUnlockLevel) {
    struct Case {
        const char* variable;
        int code;
        bool write;
    };
    // In this table, parFefThreshold opens at 572 and 858 but not at 716 or 0. parDaaIndex1 opens
    // at 858 but not at 572. parDownloadMode opens at 716 but not at 931. parCurrentAmplitude,
    // parAbsMaxMessDist and metaDeviceType_local stay read-only even at 858.
    const std::vector<Case> cases = {
        {"parFefThreshold", 572, true},    {"parFefThreshold", 858, true},
        {"parFefThreshold", 716, false},   {"parFefThreshold", 0, false},
        {"parInactiveLength", 572, true},  {"parLowPassFilter", 716, false},
        {"parDaaIndex1", 858, true},       {"parDaaIndex1", 572, false},
        {"parDaaIndex2", 572, false},      {"parDaaRdWrValue", 858, true},
        {"parDaaRdWrValue", 716, false},   {"parDownloadMode", 716, true},
        {"parDownloadMode", 931, false},   {"parAntennaExtensionLength", 572, true},
        {"parAntennaExtensionLength", 47214, false}, {"LinTypeX_StdLin", 716, true},
        {"LinTypeY_StdLin", 0, false},     {"parCurrentAmplitude", 858, false},
        {"parAbsMaxMessDist", 858, false}, {"metaDeviceType_local", 858, false},
    };
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " at " + std::to_string(c.code));
        m.set("parOperationCode", c.code);
        auto v = m.variable(c.variable);
        EXPECT_TRUE(readable(*v));
        EXPECT_EQ(writable(*v), c.write);
    }
}

TEST(ServiceVariablesHandling, EachOccurrenceOfTheUnlockCodeIsRead) {
    test::TestModel m;
    m.set("parOperationCode", 716);
    m.kernel->set_compute_on_demand(false);
    // The counter is cleared after the code is written, so the count covers only the reads made by
    // computing parDownloadMode. Three reads mean the code is fetched once per comparison rather
    // than once per condition.
    m.kernel->reset_reads();
    m.variable("parDownloadMode");  // 716, 572 or 858, no validity rule
    EXPECT_EQ(m.kernel->reads("parOperationCode"), 3u);
}

TEST(ServiceVariablesHandling, OfflineUnlockCodeLockedInOverspillMode) {
    struct Case {
        Value mode;
        bool write;
        int max;
    };
    // Mode 1 locks the offline code and raises its maximum from 47213 to 47214. Modes 0 and 2 and
    // an empty value leave it writable with maximum 47213.
    const std::vector<Case> cases = {{1, false, 47214}, {0, true, 47213}, {Value(), true, 47213}, {2, true, 47213}};
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(host::format_value(c.mode));
        m.set("parOperationMode", c.mode);
        // Cleared in each row, so the expected two reads count only this row's computation.
        m.kernel->reset_reads();
        auto v = m.variable("parOperationCodeOffP");
        EXPECT_EQ(m.kernel->reads("parOperationMode"), 2u);  // handling and maximum
        EXPECT_TRUE(readable(*v));
        EXPECT_EQ(writable(*v), c.write);
        expect_value(v->TypeDef->MinValue.at(0), 0, "min");
        expect_value(v->TypeDef->MaxValue.at(0), c.max, "max");
    }
    m.set("parOperationMode", Value(ddk::Null{}));  // null compares false: not the WHG mode
    EXPECT_TRUE(writable(*m.variable("parOperationCodeOffP")));
}

TEST(ServiceVariablesHandling, FixedPatterns) {
    test::TestModel m;
    // 858 is the code that opens even parDaaIndex1 in the handling table. A missing handling or a
    // missing write flag below therefore cannot be put down to a locked code.
    m.set("parOperationCode", 858);
    // These variables carry no handling at all. readable() and writable() would both report false
    // for them.
    for (const char* name : {"IsOnline", "parDVPBasicSetup2", "format_table_index", "Lin2index", "DownloadActive",
                             "parAbsMaxMessDist_special", "StatusCallback_StdLin"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(m.variable(name)->handling.has_value());
    }
    for (const char* name : {"parOperationMode_DIAGNOSTIC", "parOperationCode_DIAGNOSTIC", "parOperationCode_BACKUP",
                             "PrintActivate", "parLocalCustomerUnit_StdLin"}) {
        SCOPED_TRACE(name);
        auto v = m.variable(name);
        EXPECT_TRUE(readable(*v));
        EXPECT_TRUE(writable(*v));
    }
    auto dummy = m.variable("dummy_menu");
    EXPECT_TRUE(readable(*dummy));
    EXPECT_FALSE(writable(*dummy));
}

namespace {

// A host whose item array `format_table` is the one the test gives; everything else is the
// reference host's.
class ArrayKernel final : public ddk::IKernel {
public:
    // Holds the inner host by reference, so the TestModel that owns it must outlive this wrapper.
    // Each test declares the model first.
    ArrayKernel(ddk::IKernel& inner, ddk::ItemArrayDefPtr array) : inner_(inner), array_(std::move(array)) {}
    ddk::VariableDefPtr GetVariable(const ddk::ItemRefPtr& ref) override { return inner_.GetVariable(ref); }
    // A request is answered with the test array only when the name is format_table and the kind is
    // item array. Any other kind under that name still reaches the inner host.
    ddk::ItemArrayDefPtr GetItemArray(const ddk::ItemRefPtr& ref) override {
        return ref->Name == "format_table" && ref->Kind == ddk::kItemArray ? array_ : inner_.GetItemArray(ref);
    }
    ddk::CollectionDefPtr GetCollection(const ddk::ItemRefPtr& ref) override { return inner_.GetCollection(ref); }
    ddk::MethodDefPtr GetMethod(const ddk::ItemRefPtr& ref) override { return inner_.GetMethod(ref); }
    // Element lookups go to the inner host even for the substituted array, which is passed along
    // as the array object.
    ddk::ItemDefPtr GetElement(const ddk::ItemArrayDefPtr& a, const Value& i) override {
        return inner_.GetElement(a, i);
    }
    ddk::ItemDefPtr GetMember(const ddk::CollectionDefPtr& c, const std::string& n) override {
        return inner_.GetMember(c, n);
    }

private:
    ddk::IKernel& inner_;
    ddk::ItemArrayDefPtr array_;
};

// Elements keep the indexes in the order given, and each points at the same variable named format.
// An empty list gives an array with no elements.
ddk::ItemArrayDefPtr format_table(std::initializer_list<std::int16_t> indexes) {
    auto array = std::make_shared<ddk::ItemArrayDef>();
    array->Ref = ddk::make_ref("format_table", ddk::kItemArray);
    for (auto i : indexes) {
        auto e = std::make_shared<ddk::ElementDef>();
        e->Index = i;
        e->Ref = ddk::make_ref("format", ddk::kVariable);
        array->Elements->Add(e, 0, 0);
    }
    return array;
}

// With no definition passed, a fresh one named format_table_index is made. Passing an earlier
// result recomputes into that same object, which the index test uses to detect values added twice.
// The kernel argument, not the model's own, serves every lookup.
ddk::VariableDefPtr compute_index(test::TestModel& m, ddk::IKernel& kernel, ddk::VariableDefPtr obj = nullptr) {
    if (!obj) {
        obj = std::make_shared<ddk::VariableDef>();
        obj->Ref = ddk::make_ref("format_table_index", ddk::kVariable);
    }
    return m.model->ComputeVarAttrs(kernel, m.component_model, "format_table_index", obj);
}

}  // namespace

TEST(ServiceVariablesIndex, IndexValuesAreTheArrayElementIndexesInOrder) {
    test::TestModel m;
    // The indexes are unsorted and include 0. The expected list shows that the order is kept as
    // given and that 0 is not dropped.
    auto array = format_table({89, 0, 88});
    ArrayKernel kernel(*m.kernel, array);
    auto v = compute_index(m, kernel);
    const auto& t = *v->TypeDef;
    EXPECT_EQ(t.Type, ddk::kIndex);
    EXPECT_EQ(t.Size, 1);
    EXPECT_EQ(t.IndexedArray, array);
    ASSERT_TRUE(t.IndexValues);
    EXPECT_EQ(t.IndexValues->values, (std::vector<std::int16_t>{89, 0, 88}));
    EXPECT_FALSE(t.DisplayFormat.has_value());  // not arithmetic
    EXPECT_EQ(v->ClassFlags.on(), (std::vector<std::int32_t>{12}));
    EXPECT_EQ(v->Label, "|en|FORMAT_TABLE_INDEX");

    // Computed again into the same definition: a fresh set, no index twice.
    compute_index(m, kernel, v);
    EXPECT_EQ(v->TypeDef->IndexValues->values, (std::vector<std::int16_t>{89, 0, 88}));
}

TEST(ServiceVariablesIndex, ArrayWithoutElementsGivesNoIndexValues) {
    test::TestModel m;
    // An empty array still yields an index type and a present but empty value set, not a null one.
    auto array = format_table({});
    ArrayKernel kernel(*m.kernel, array);
    auto v = compute_index(m, kernel);
    EXPECT_EQ(v->TypeDef->Type, ddk::kIndex);
    EXPECT_EQ(v->TypeDef->IndexedArray, array);
    ASSERT_TRUE(v->TypeDef->IndexValues);
    EXPECT_TRUE(v->TypeDef->IndexValues->values.empty());
}

TEST(ServiceVariablesIndex, ReferenceHostArray) {
    test::TestModel m;
    auto v = m.variable("format_table_index");
    // The expected values are read from the reference host's own array in element order, so this
    // holds for whatever indexes that array defines.
    auto array = m.registry.find("format_table", ddk::kItemArray)->AsItemArray();
    EXPECT_EQ(v->TypeDef->IndexedArray, array);
    std::vector<std::int16_t> expected;
    for (const auto& e : array->Elements->entries) expected.push_back(e->Index);
    EXPECT_EQ(v->TypeDef->IndexValues->values, expected);
}

TEST(ServiceVariablesTexts, ExactTexts) {
    test::TestModel m;
    // Texts are compared byte for byte. This covers the |en| prefix, the \r\n line breaks and the
    // characters µ and ³. Some labels below carry no prefix at all.
    auto hf = m.variable("parHfModul");
    EXPECT_EQ(hf->Label, "|en|HF module");
    EXPECT_EQ(test::entries(*hf), (std::vector<std::pair<std::int32_t, std::string>>{{0, "|en|µP III.3"}}));

    EXPECT_EQ(m.variable("parAntennaExtensionLength")->Help, "|en|length QEX10 -\r\nfor KTV63 only");

    auto cache = m.variable("parDistanceUnit_cache");
    EXPECT_EQ(cache->Help, "|en|unit for calculation\r\nof distance");
    EXPECT_EQ(test::entries(*cache), (std::vector<std::pair<std::int32_t, std::string>>{
                                         {45, "|en|m"}, {44, "|en|ft"}, {49, "|en|mm"}, {47, "|en|inch"}}));
    EXPECT_EQ(cache->TypeDef->MaxEnumValue, 49);

    auto status = m.variable("StatusCallback_StdLin");
    EXPECT_EQ(status->Label, "Status Callback");
    auto states = test::entries(*status);
    // The status enumeration has 22 entries valued 0 to 21, checked at both ends and at 9.
    ASSERT_EQ(states.size(), 22u);
    EXPECT_EQ(states.front(), (std::pair<std::int32_t, std::string>{0, "IDLE"}));
    EXPECT_EQ(states[9], (std::pair<std::int32_t, std::string>{9, "ENTRY_WRITE_TABLE"}));
    EXPECT_EQ(states.back(), (std::pair<std::int32_t, std::string>{21, "INVALID"}));
    EXPECT_EQ(status->TypeDef->MaxEnumValue, 21);

    auto map = m.variable("DifferentialUnitMap");
    EXPECT_EQ(test::entries(*map), (std::vector<std::pair<std::int32_t, std::string>>{{45, "mm"}, {44, "inch"}}));
    EXPECT_EQ(map->TypeDef->MaxEnumValue, 45);

    auto local_unit = m.variable("parLocalCustomerUnit_StdLin");
    auto units = test::entries(*local_unit);
    ASSERT_EQ(units.size(), 18u);
    EXPECT_EQ(units[3], (std::pair<std::int32_t, std::string>{43, "m³"}));
    EXPECT_EQ(units.back(), (std::pair<std::int32_t, std::string>{251, "  "}));
    EXPECT_EQ(local_unit->TypeDef->MaxEnumValue, 251);

    EXPECT_EQ(test::entries(*m.variable("parOperationMode_DIAGNOSTIC")),
              (std::vector<std::pair<std::int32_t, std::string>>{{0, "|en|standard"}, {1, "|en|german WHG"}}));
    EXPECT_EQ(m.variable("metaDeviceType_local")->Label, "|en|Device Type");
    EXPECT_EQ(m.variable("VoskDeviceType")->Label, "M90D60");
    EXPECT_EQ(m.variable("VoskDeviceVersion")->Label, "8.4");
    EXPECT_EQ(m.variable("LinTable")->Label, "  ");
    EXPECT_EQ(m.variable("Lin2index")->Label, "VARIABLE_ARRAY_INDEX");
    EXPECT_EQ(m.variable("variable_array_index")->Label, "|en|VARIABLE_ARRAY_INDEX");
    EXPECT_EQ(m.variable("dummy_menu")->Label, "");  // set, and empty
    // An absent label differs from the set but empty one of dummy_menu; has_value() tells the two
    // apart.
    EXPECT_FALSE(m.variable("parAbsMaxMessDist_special")->Label.has_value());
    EXPECT_FALSE(m.variable("parDVPBasicSetup3_2_DomeS")->Label.has_value());
}

TEST(ServiceVariablesRecord, TypesClassesFormatsAndActions) {
    test::TestModel m;
    // ClassFlags.on() lists the numbers of the class flags that are set, so two flags are expected
    // here and one for the wizard page.
    auto amplitude = m.variable("parCurrentAmplitude");
    EXPECT_EQ(amplitude->ClassFlags.on(), (std::vector<std::int32_t>{1, 9}));
    EXPECT_EQ(amplitude->TypeDef->Type, ddk::kInteger);
    EXPECT_EQ(amplitude->TypeDef->Size, 1);
    EXPECT_EQ(amplitude->TypeDef->DisplayFormat, "3i");
    EXPECT_EQ(amplitude->TypeDef->EditFormat, "3i");
    EXPECT_EQ(amplitude->ConstantUnit, "dB");

    auto display = m.variable("parDisplayVersion");
    EXPECT_EQ(display->TypeDef->Type, ddk::kPackedAscii);
    EXPECT_EQ(display->TypeDef->Size, 32);
    EXPECT_FALSE(display->TypeDef->DisplayFormat.has_value());

    auto page = m.variable("parDVPLinearisation2_4");
    EXPECT_EQ(page->ClassFlags.on(), (std::vector<std::int32_t>{12}));
    EXPECT_EQ(page->TypeDef->Type, ddk::kInteger);
    EXPECT_EQ(page->TypeDef->Size, 2);
    EXPECT_EQ(page->TypeDef->DisplayFormat, "%G");

    EXPECT_EQ(m.variable("parOperationCode_DIAGNOSTIC")->ClassFlags.on(), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(m.variable("dummy_menu")->ClassFlags.on(), (std::vector<std::int32_t>{8}));
    EXPECT_EQ(m.variable("parDeviceIDNumber")->TypeDef->Size, 4);

    auto special = m.variable("parAbsMaxMessDist_special");
    EXPECT_EQ(special->TypeDef->Type, ddk::kFloat);
    // parAbsMaxMessDist_special is a float with neither a size nor any maximum entry.
    EXPECT_FALSE(special->TypeDef->Size.has_value());
    EXPECT_TRUE(special->TypeDef->MaxValue.empty());

    auto near = m.variable("parFefDistanceNear");
    // Actions are compared as Name/Kind strings. parFefDistanceNear has one pre-read action and no
    // post-read list at all.
    EXPECT_EQ(actions(near->PreReadActions), (std::vector<std::string>{"read_MaxDist/4"}));
    EXPECT_FALSE(near->PostReadActions);
    EXPECT_EQ(actions(m.variable("parAbsMaxMessDist")->PostReadActions),
              (std::vector<std::string>{"parAbsMaxMessDist_special_recalc/4"}));
    EXPECT_EQ(actions(m.variable("parOperationCodeOffP")->PostEditActions),
              (std::vector<std::string>{"post_edit_parOperationCodeOffP/4"}));
    EXPECT_EQ(actions(m.variable("parLocalCustomerUnit_StdLin")->PostEditActions),
              (std::vector<std::string>{"m_CopyLocalToDevice_CustomerUnit/4"}));
}
