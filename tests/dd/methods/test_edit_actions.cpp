// Edit actions: twin copies, the distance-unit change, derived values and parameter read-backs.
#include "dd/methods/method_fixture.hpp"

namespace {

using test::Calls;
using test::Seq;

// Adds nothing to `MethodRunTest`; each test starts with empty values.
class MethodsEditActions : public test::MethodRunTest {};

// The 26 distance parameters, in the order a metric-to-imperial change handles them. The
// imperial-to-metric case moves `parFACWidth`, at index 10, to just after index 6.
const std::vector<std::string> kDistanceParameters = {
    "parFilterBreite",         "parTubeDiameter",           "parUnfilteredDistance",     "parHystereseWidth",
    "parEchoLostRampUp",       "parEchoLostRampDown",       "parUnfilteredDistanceRaw",  "parFefDistanceNear",
    "parFefDistanceFar",       "parMinLevelBottomDetection", "parFACWidth",              "parLevelSpeed",
    "parZeroDistance",         "parInactiveLength",         "parTotalLength",            "parPositionOfReferencePulse",
    "parMaxDeltaPlausibilityFu", "parUpperAreaPlausibilityFu", "parMergingWindow",       "parMergingEchoDist",
    "parInnovationFiltConstMax", "parNoJumpWindowWith",     "parRangeTankBottomDetection", "parJumpDelaySlope",
    "parSawitzkiGolay",        "parMappingWidth",
};

// Distinct values; the first is one whose double-precision conversion narrowed to float differs
// from a conversion done in float.
double start_value(std::size_t i) { return i == 0 ? 31.0 / 7.0 : i == 1 ? 254.0 : 100.0 + 3.25 * double(i); }

}  // namespace

TEST_F(MethodsEditActions, CopyActionsCopyIntoTheTwinAndSave) {
    struct Case {
        const char* method;
        const char* destination;
        const char* source;
    };
    // The pairs run in both directions, such as tag and `parTagNumber`. The value 41 set in the
    // source must come out in the destination by one `AssignVariable` and a save.
    for (const Case& c : {Case{"address_post_edit_action", "parCommAddress", "polling_address"},
                          Case{"tag_post_edit_action", "parTagNumber", "tag"},
                          Case{"parTagNumber_post_edit_action", "tag", "parTagNumber"},
                          Case{"parDistanceUnit_pre_edit", "parDistanceUnit_cache", "parDistanceUnit"},
                          Case{"m_CopyLocalToDevice_CustomerUnit", "parCustomerUnit", "parLocalCustomerUnit_StdLin"},
                          Case{"m_CustomerUnit_CopyLocalToDevice", "parLocalCustomerUnit_StdLin", "parCustomerUnit"}}) {
        host.created.clear();
        host.values->clear();
        set(c.source, 41);
        run(c.method);
        EXPECT_EQ(calls(), (Calls{std::string("AssignVariable(") + c.destination + ", " + c.source + ")",
                                  "SaveValues()"}))
            << c.method;
        EXPECT_EQ(value(c.destination), "41") << c.method;
    }
}

TEST_F(MethodsEditActions, SetIsOnline) {
    run("setIsOnline");
    EXPECT_EQ(calls(), (Calls{"AssignInt(IsOnline, 1)", "SaveValues()"}));
}

TEST_F(MethodsEditActions, ProcessConditionSetsTheOutputDampingAndAlwaysSaves) {
    struct Case {
        int condition;
        const char* damping;  // none: no assignment
    };
    // Conditions 0 to 5 map to fixed dampings. Condition 6 and -1 assign nothing yet still save,
    // so the preset 7.5 remains.
    for (const Case& c : {Case{0, "3"}, Case{1, "10"}, Case{2, "5"}, Case{3, "5"}, Case{4, "0"}, Case{5, "0"},
                          Case{6, nullptr}, Case{-1, nullptr}}) {
        host.created.clear();
        set("parProcessCondition", c.condition);
        set("parOutputDamping", 7.5);
        run("syncParProcessConditionToParOutputDamping");
        Seq expected;
        expected << "LongValue(parProcessCondition)";
        if (c.damping) expected << std::string("AssignFloat(parOutputDamping, ") + c.damping + ")";
        expected.save();
        EXPECT_EQ(calls(), (Calls)expected) << c.condition;
        EXPECT_EQ(value("parOutputDamping"), c.damping ? c.damping : "7.5") << c.condition;
    }
}

TEST_F(MethodsEditActions, DistanceUnitOfflineCopiesTheUnitForModesInTheDistanceUnit) {
    struct Case {
        int online;
        int mode;
        Calls calls;
    };
    const std::string online = "IntValue(IsOnline)", mode = "IntValue(parLevelUllageMode)";
    // When online, only `IsOnline` is read. When offline, mode 1 copies after one mode read, and
    // mode 3 copies after two. Modes 0 and 2 read the mode twice and neither copy nor save.
    const Case cases[] = {
        {1, 1, {online}},
        {0, 1, {online, mode, "AssignVariable(parCustomerUnit, parDistanceUnit)", "SaveValues()"}},
        {0, 3, {online, mode, mode, "AssignVariable(parCustomerUnit, parDistanceUnit)", "SaveValues()"}},
        {0, 0, {online, mode, mode}},
        {0, 2, {online, mode, mode}},
    };
    for (const Case& c : cases) {
        host.created.clear();
        set("IsOnline", c.online);
        set("parLevelUllageMode", c.mode);
        run("method_parDistanceUnit_offline");
        EXPECT_EQ(calls(), c.calls) << c.online << " " << c.mode;
    }
}

TEST_F(MethodsEditActions, MetricToImperialDividesEveryDistanceParameterInListOrder) {
    for (std::size_t i = 0; i < kDistanceParameters.size(); ++i) set(kDistanceParameters[i], start_value(i));
    set("IsOnline", 0);
    set("parDistanceUnit_cache", 49);
    set("parDistanceUnit", 47);
    // With the cache at 49 and the new unit at 47, each parameter is read and assigned its value /
    // 25.4, in list order. After that the cache takes the new unit and the values are saved once.
    run("parDistanceUnit_post_edit");

    Seq expected;
    expected.read_int("IsOnline").read_int("parDistanceUnit_cache").read_int("parDistanceUnit");
    for (std::size_t i = 0; i < kDistanceParameters.size(); ++i)
        expected << "FloatValue(" + kDistanceParameters[i] + ")"
                 << "AssignFloat(" + kDistanceParameters[i] + ", " +
                        test::number_text(static_cast<float>(start_value(i) / 25.4)) + ")";
    expected << "AssignVariable(parDistanceUnit_cache, parDistanceUnit)";
    expected.save();
    EXPECT_EQ(calls(), (Calls)expected);
    EXPECT_EQ(value("parTubeDiameter"), "10");
    EXPECT_EQ(value("parDistanceUnit_cache"), "47");
    EXPECT_EQ(value("parFilterBreite"), test::number_text(static_cast<float>(31.0 / 7.0 / 25.4)));
    // Checks that `start_value(0)` really separates double from float division, so the check on
    // `parFilterBreite` means something.
    EXPECT_NE(test::number_text(static_cast<float>(31.0 / 7.0 / 25.4)),
              test::number_text(static_cast<float>(31.0 / 7.0) / 25.4f));
}

TEST_F(MethodsEditActions, ImperialToMetricMultipliesWithFacWidthMovedAfterTheRawDistance) {
    // `IsOnline` is never set here, and the conversion still runs.
    for (std::size_t i = 0; i < kDistanceParameters.size(); ++i) set(kDistanceParameters[i], start_value(i));
    set("parDistanceUnit_cache", 44);
    set("parDistanceUnit", 45);
    run("parDistanceUnit_post_edit");

    std::vector<std::string> order = kDistanceParameters;
    // Removing index 10 first leaves indexes 0 to 9 in place, so inserting at 7 puts `parFACWidth`
    // right after `parUnfilteredDistanceRaw`, which the two asserts confirm.
    order.erase(order.begin() + 10);                  // parFACWidth
    order.insert(order.begin() + 7, "parFACWidth");   // directly after parUnfilteredDistanceRaw
    ASSERT_EQ(order[6], "parUnfilteredDistanceRaw");
    ASSERT_EQ(order[8], "parFefDistanceNear");
    std::vector<std::string> read_order;
    for (const auto& c : calls())
        if (c.rfind("FloatValue(", 0) == 0) read_order.push_back(c.substr(11, c.size() - 12));
    EXPECT_EQ(read_order, order);
    // Each parameter is assigned exactly once, to value × 25.4 formed in double and narrowed. For
    // example, 254 becomes the float of 6451.6.
    for (std::size_t i = 0; i < kDistanceParameters.size(); ++i)
        EXPECT_EQ(assigned(calls(), "AssignFloat", kDistanceParameters[i]),
                  std::vector<std::string>{test::number_text(static_cast<float>(start_value(i) * 25.4))})
            << kDistanceParameters[i];
    EXPECT_EQ(value("parTubeDiameter"), test::number_text(static_cast<float>(254.0 * 25.4)));
    EXPECT_EQ(value("parFilterBreite"), test::number_text(static_cast<float>(31.0 / 7.0 * 25.4)));
    EXPECT_EQ(calls().back(), "SaveValues()");
    EXPECT_EQ(value("parDistanceUnit_cache"), "45");
}

TEST_F(MethodsEditActions, UnitChangesWithinOneSystemOrToOtherCodesConvertNothing) {
    // These pairs stay within one pair of codes, or involve 57 or 0, or do not change. None of
    // them converts, but the cache still takes the new unit and is saved.
    for (auto [old_unit, new_unit] : std::vector<std::pair<int, int>>{{45, 49}, {49, 45}, {44, 47}, {47, 44},
                                                                       {45, 57}, {57, 47}, {0, 0}, {45, 45}}) {
        host.created.clear();
        set("parTubeDiameter", 254.0);
        set("parDistanceUnit_cache", old_unit);
        set("parDistanceUnit", new_unit);
        run("parDistanceUnit_post_edit");
        EXPECT_EQ(calls(), (Calls)(Seq()
                                       .read_int("IsOnline")
                                       .read_int("parDistanceUnit_cache")
                                       .read_int("parDistanceUnit")
                                   << "AssignVariable(parDistanceUnit_cache, parDistanceUnit)")
                               .save())
            << old_unit << " " << new_unit;
        EXPECT_EQ(value("parTubeDiameter"), "254");
        EXPECT_EQ(value("parDistanceUnit_cache"), std::to_string(new_unit));
    }
}

TEST_F(MethodsEditActions, OnlineTheUnitChangeChangesNothingNotEvenTheCache) {
    set("IsOnline", 1);
    set("parDistanceUnit_cache", 49);
    set("parDistanceUnit", 47);
    run("parDistanceUnit_post_edit");
    // When online, the method stops after its three reads, without assigning the cache and without
    // saving.
    EXPECT_EQ(calls(), (Calls{"IntValue(IsOnline)", "IntValue(parDistanceUnit_cache)", "IntValue(parDistanceUnit)"}));
    EXPECT_EQ(value("parDistanceUnit_cache"), "49");
}

TEST_F(MethodsEditActions, MaximumMeasuringDistanceInMillimetresOrInches) {
    struct Case {
        int unit;
        const char* special;  // none: no assignment
    };
    // From 0.5, unit 45 gives 500, unit 44 gives 6, and units 49 and 47 give 0.5. Unit 57 reads
    // nothing further and assigns nothing, so the preset 99 remains. Every case saves.
    for (const Case& c : {Case{45, "500"}, Case{49, "0.5"}, Case{44, "6"}, Case{47, "0.5"}, Case{57, nullptr}}) {
        host.created.clear();
        set("parDistanceUnit", c.unit);
        set("parAbsMaxMessDist", 0.5);
        set("parAbsMaxMessDist_special", 99.0);
        run("parAbsMaxMessDist_special_recalc");
        Seq expected;
        expected.read_int("parDistanceUnit");
        if (c.special)
            expected << "FloatValue(parAbsMaxMessDist)"
                     << std::string("AssignFloat(parAbsMaxMessDist_special, ") + c.special + ")";
        expected.save();
        EXPECT_EQ(calls(), (Calls)expected) << c.unit;
        EXPECT_EQ(value("parAbsMaxMessDist_special"), c.special ? c.special : "99") << c.unit;
    }
    // The product is formed in double precision and narrowed.
    host.created.clear();
    set("parDistanceUnit", 45);
    set("parAbsMaxMessDist", 31.0 / 7.0);
    run("parAbsMaxMessDist_special_recalc");
    // The preset 45 gives × 1000. The product of 31/7 and 1000 is formed in double before
    // narrowing.
    EXPECT_EQ(value("parAbsMaxMessDist_special"), test::number_text(static_cast<float>(31.0 / 7.0 * 1000)));
}

TEST_F(MethodsEditActions, ReadMaxDistReadsParameter85UnlessADownloadRuns) {
    set("DownloadActive", 1);
    // While a download runs, only `DownloadActive` is read. Otherwise parameter 85 is read with
    // 174/1, and no save follows.
    run("read_MaxDist");
    EXPECT_EQ(calls(), Calls{"IntValue(DownloadActive)"});

    host.created.clear();
    set("DownloadActive", 0);
    run("read_MaxDist");
    EXPECT_EQ(calls(),
              (Calls)Seq().read_int("DownloadActive").assign_long("variable_array_index", 85).trans(174, 1));
}

TEST_F(MethodsEditActions, LevelUllageModeOfflineSetsCustomerUnitAndLinearOutput) {
    struct Case {
        int mode;
        int mode_reads;
        const char* unit_step;
        const char* unit;
    };
    // Linearisation is always set to 0 first. Mode 0 reads the mode once and mode 2 twice, and
    // both set customer unit 57. Modes 1 and 3 copy the distance unit, here 44, over the preset
    // 12.
    for (const Case& c : {Case{0, 1, "AssignLong(parCustomerUnit, 57)", "57"},
                          Case{2, 2, "AssignLong(parCustomerUnit, 57)", "57"},
                          Case{1, 2, "AssignVariable(parCustomerUnit, parDistanceUnit)", "44"},
                          Case{3, 2, "AssignVariable(parCustomerUnit, parDistanceUnit)", "44"}}) {
        host.created.clear();
        set("IsOnline", 0);
        set("parLevelUllageMode", c.mode);
        set("parDistanceUnit", 44);
        set("parCustomerUnit", 12);
        set("parLinearisation", 4);
        run("post_edit_parLevelUllageMode_offline");
        Seq expected;
        expected.read_int("IsOnline").assign_int("parLinearisation", 0);
        for (int i = 0; i < c.mode_reads; ++i) expected.read_int("parLevelUllageMode");
        expected << c.unit_step;
        expected.save();
        EXPECT_EQ(calls(), (Calls)expected) << c.mode;
        EXPECT_EQ(value("parCustomerUnit"), c.unit) << c.mode;
        EXPECT_EQ(value("parLinearisation"), "0") << c.mode;
    }
    host.created.clear();
    set("IsOnline", 1);
    run("post_edit_parLevelUllageMode_offline");
    // When online, the method stops after reading `IsOnline`, and linearisation keeps its value.
    EXPECT_EQ(calls(), Calls{"IntValue(IsOnline)"});
}

TEST_F(MethodsEditActions, StartedMappingRecordReadsTheActualError) {
    set("parStartMappingRecord", 0);
    run("post_read_parStartMappingRecord");
    EXPECT_EQ(calls(), Calls{"IntValue(parStartMappingRecord)"});

    host.created.clear();
    set("parStartMappingRecord", 1);
    // Only a nonzero record makes the request. It sets index 2 and uses plain `SendCommand(174)`
    // rather than a transaction.
    run("post_read_parStartMappingRecord");
    EXPECT_EQ(calls(),
              (Calls)Seq().read_int("parStartMappingRecord").assign_int("variable_array_index", 2).send(174));
}
