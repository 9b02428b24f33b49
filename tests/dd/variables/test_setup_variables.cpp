// The device parameters of the user menus and the linearisation table points: unit-dependent
// limits and units, handling conditions, the error texts and repeated computation.
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/conditions.hpp"
#include "support/test_model.hpp"
#include "variables/catalogue/common.hpp"
#include "variables/record.hpp"

namespace {

using Values = std::vector<std::pair<std::string, ddk::Value>>;

// Describes a value together with its kind, so failure messages tell an integer from a real and
// empty from null. Empty and null are tested first, and anything else is printed as quoted text.
std::string show(const ddk::Value& v) {
    std::ostringstream s;
    if (v.is_empty()) s << "<empty>";
    else if (v.is_null()) s << "<null>";
    else if (v.is_int()) s << v.as_int() << " (integer)";
    else if (v.is_real()) s << v.as_real() << " (real)";
    else s << '"' << v.as_text() << '"';
    return s.str();
}

// Lists a case's inputs as name=value pairs in the order they are set, each followed by a space.
std::string show(const Values& values) {
    std::string s;
    for (const auto& [name, v] : values) s += name + "=" + show(v) + " ";
    return s;
}

// Integers must stay integers; reals compare within rounding.
void expect_value(const ddk::Value& actual, const ddk::Value& expected, const std::string& where) {
    // A real expectation needs a real result, and then rounding differences are allowed.
    // ASSERT_TRUE leaves only this helper, so the caller's later checks still run.
    if (expected.is_real()) {
        ASSERT_TRUE(actual.is_real()) << where << ": got " << show(actual);
        EXPECT_DOUBLE_EQ(actual.as_real(), expected.as_real()) << where;
    } else {
        // Integers, empty and null go through Value's own ==. On failure both sides are printed
        // with show().
        EXPECT_TRUE(actual == expected) << where << ": got " << show(actual) << ", want " << show(expected);
    }
}

// Both special states are needed because conditions treat them differently. An empty communication
// address counts as 0, while a null one matches nothing.
const ddk::Value kNullValue = ddk::Null{};
const ddk::Value kEmptyValue = ddk::Empty{};

}  // namespace

// The values are written in order before the variable is computed. Both limits must exist at key
// 0.
struct LimitCase {
    const char* variable;
    Values values;
    ddk::Value min, max;
    std::optional<std::string> unit;  // none: no constant unit
};

TEST(SetupVariablesLimits, FollowTheCurrentUnitsAndSelectors) {
    // Factors from millimetres. Examples: 99999 mm is 99999 * ft ≈ 328.08 ft, and the 1 mm tube
    // minimum is 1 * inch ≈ 0.03937 inch.
    const double ft = 1 / 304.8, inch = 1 / 25.4;
    // Customer unit 45 scales by 1/1000, so 99999 becomes 99.999. The simulated level minimum of
    // -2000 mm is -2.0 at distance unit 45 and -2000 / 304.8 ≈ -6.56 at 44. Unit code 3 and empty
    // or null units fall back to plain millimetre numbers. Without parAbsMaxMessDist, the
    // simulated level maximum is the empty Value.
    const LimitCase cases[] = {
        // Pipe diameter: 1 and 10000 mm in the distance unit (factor i), unit text by the same selector.
        {"parTubeDiameter", {{"parDistanceUnit", 44}}, inch, 10000 * inch, "inch"},
        {"parTubeDiameter", {{"parDistanceUnit", 47}}, inch, 10000 * inch, "inch"},
        {"parTubeDiameter", {{"parDistanceUnit", 45}}, 1, 10000, "mm"},
        {"parTubeDiameter", {{"parDistanceUnit", 49}}, 1, 10000, "mm"},
        {"parTubeDiameter", {{"parDistanceUnit", 3}}, 1, 10000, "mm"},
        {"parTubeDiameter", {{"parDistanceUnit", kEmptyValue}}, 1, 10000, "mm"},
        {"parTubeDiameter", {{"parDistanceUnit", kNullValue}}, 1, 10000, "mm"},
        // Volume-like values: 99999 in the customer unit (factor c).
        {"par4mAValue", {{"parCustomerUnit", 45}}, -99999 * (1 / 1000.0), 99999 * (1 / 1000.0), std::nullopt},
        {"par4mAValue", {{"parCustomerUnit", 57}}, -99999, 99999, std::nullopt},
        {"par20mAValue", {{"parCustomerUnit", 44}}, -99999 * ft, 99999 * ft, std::nullopt},
        {"parInputVolume", {{"parCustomerUnit", 47}}, -99999 * inch, 99999 * inch, std::nullopt},
        {"parMaxVolume", {{"parCustomerUnit", 49}}, -99999, 99999, std::nullopt},
        {"parSimulationValueVolume", {{"parCustomerUnit", kNullValue}}, -99999, 99999, std::nullopt},
        // The customer unit does not move distance limits, nor the distance unit volume limits.
        {"par4mAValue", {{"parCustomerUnit", 57}, {"parDistanceUnit", 45}}, -99999, 99999, std::nullopt},
        // Simulated level: minimum -2000 mm in the distance unit (factor d), maximum the measuring range.
        {"parSimulationValueLevel", {{"parDistanceUnit", 45}, {"parAbsMaxMessDist", 22.5}}, -2.0, 22.5,
         std::nullopt},
        {"parSimulationValueLevel", {{"parDistanceUnit", 49}, {"parAbsMaxMessDist", 22000}}, -2000, 22000,
         std::nullopt},
        {"parSimulationValueLevel", {{"parDistanceUnit", 44}, {"parAbsMaxMessDist", 70.5}}, -2000 * ft, 70.5,
         std::nullopt},
        {"parSimulationValueLevel", {{"parDistanceUnit", 45}, {"parCustomerUnit", 49}}, -2.0, kEmptyValue,
         std::nullopt},
        // Limits taken from other variables.
        {"parOffsetOfMeasuredDist", {{"parAbsMaxMessDist", 30.5}}, -30.5, 30.5, std::nullopt},
        {"parEmptyCalibration", {{"parAbsMaxMessDist", 40}}, 0, 40, std::nullopt},
        {"parCylinderVessel", {{"parAbsMaxMessDist", 12.25}}, 0, 12.25, std::nullopt},
        {"parSuppressionDistance", {{"parEditRangeMaxSampleDist", 35.0}}, 0, 35.0, std::nullopt},
        {"parBlockingDistance", {{"parEditRangeMaxSampleDist", 3}}, 0, 3, std::nullopt},
        // Output on alarm: 2.4 mA only for wire type 1.
        {"parOutputAtError", {{"parWireType", 1}}, 2.4, 22, "mA"},
        {"parOutputAtError", {{"parWireType", 0}}, 3.6, 22, "mA"},
        {"parOutputAtError", {{"parWireType", kNullValue}}, 3.6, 22, "mA"},
        // Unlock parameter: one more code while the diagnostic mode is on.
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", 1}}, 0, 47214, std::nullopt},
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", 0}}, 0, 47213, std::nullopt},
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", kEmptyValue}}, 0, 47213, std::nullopt},
        // Level points: the maximum by unlock code, distance unit and measuring range.
        {"LEInputLevelManual_1_0", {{"parOperationCode", 858}, {"parDistanceUnit", 45}, {"parAbsMaxMessDist", 22.5}},
         0, 22, std::nullopt},
        {"LEInputLevelManual_1_0", {{"parOperationCode", 858}, {"parDistanceUnit", 45}, {"parAbsMaxMessDist", 30}},
         0, 37, std::nullopt},
        {"LEInputLevelManual_1_5", {{"parOperationCode", 572}, {"parDistanceUnit", 44}, {"parAbsMaxMessDist", 72.178}},
         0, 72.178, std::nullopt},
        {"LEInputLevelManual_1_5", {{"parOperationCode", 931}, {"parDistanceUnit", 44}, {"parAbsMaxMessDist", 80}},
         0, 121.391, std::nullopt},
        {"LEInputLevelManual_1_17",
         {{"parOperationCode", 47214}, {"parDistanceUnit", 47}, {"parAbsMaxMessDist", 866.142}}, 0, 866.142,
         std::nullopt},
        {"LEInputLevelManual_1_17", {{"parOperationCode", 858}, {"parDistanceUnit", 47}, {"parAbsMaxMessDist", 900}},
         0, 1456.69, std::nullopt},
        {"LEInputLevelManual_1_31", {{"parOperationCode", 858}, {"parDistanceUnit", 49}, {"parAbsMaxMessDist", 22000}},
         0, 22000, std::nullopt},
        {"LEInputLevelManual_1_31",
         {{"parOperationCode", 858}, {"parDistanceUnit", 49}, {"parAbsMaxMessDist", 22000.5}}, 0, 37000,
         std::nullopt},
        {"LEInputLevelManual_1_31", {{"parOperationCode", 858}, {"parDistanceUnit", 0}, {"parAbsMaxMessDist", 22.5}},
         0, 22, std::nullopt},
        {"LEInputLevelManual_1_3", {{"parOperationCode", 716}, {"parDistanceUnit", 45}, {"parAbsMaxMessDist", 1}},
         0, 37000, std::nullopt},
        {"LEInputLevelManual_1_3", {{"parOperationCode", kNullValue}, {"parDistanceUnit", 45}, {"parAbsMaxMessDist", 1}},
         0, 37000, std::nullopt},
        // Volume points: fixed limits whatever the unit.
        {"LE_InputVolume_1_7", {{"parCustomerUnit", 45}, {"parOperationCode", 858}}, -999999, 999999,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh model per case keeps values set by one case from reaching the next. Inputs a
        // case leaves out keep whatever the model starts with.
        test::TestModel m;
        for (const auto& [name, v] : c.values) m.set(name, v);
        auto v = m.variable(c.variable);
        const std::string where = std::string(c.variable) + " with " + show(c.values);
        const auto& t = *v->TypeDef;
        // count(0) == 1 demands an entry at key 0 even when the expected limit is the empty Value.
        ASSERT_EQ(t.MinValue.count(0), 1u) << where;
        ASSERT_EQ(t.MaxValue.count(0), 1u) << where;
        expect_value(t.MinValue.at(0), c.min, where + " min");
        expect_value(t.MaxValue.at(0), c.max, where + " max");
        EXPECT_EQ(v->ConstantUnit, c.unit) << where;
    }
}

// Both variables are computed, the units are changed, and both are computed again. The pointer
// check shows the registered definition is reused, so the second limits, format and unit must
// fully replace the first.
TEST(SetupVariablesLimits, RepeatedComputationKeepsOnlyTheSecondResult) {
    test::TestModel m;
    m.set("parCustomerUnit", 45);
    m.set("parDistanceUnit", 44);
    auto first = m.registered_variable("par4mAValue");
    expect_value(first->TypeDef->MinValue.at(0), -99999 / 1000.0, "first min");
    auto tube = m.registered_variable("parTubeDiameter");
    EXPECT_EQ(tube->ConstantUnit, "inch");

    m.set("parCustomerUnit", 57);
    m.set("parDistanceUnit", 45);
    auto second = m.registered_variable("par4mAValue");
    ASSERT_EQ(second, first);  // the same definition, filled again
    expect_value(second->TypeDef->MinValue.at(0), -99999, "second min");
    expect_value(second->TypeDef->MaxValue.at(0), 99999, "second max");
    EXPECT_EQ(second->TypeDef->DisplayFormat, "9.3f");

    tube = m.registered_variable("parTubeDiameter");
    EXPECT_EQ(tube->ConstantUnit, "mm");
    expect_value(tube->TypeDef->MinValue.at(0), 1, "tube min");
    expect_value(tube->TypeDef->MaxValue.at(0), 10000, "tube max");

    // Enumerations keep one entry per value when they are filled again.
    m.registered_variable("parActualError");
    auto errors = m.registered_variable("parActualError");
    // 35 is the number of error values listed in the error test below. Entries added again rather
    // than replaced would raise this count.
    EXPECT_EQ(errors->TypeDef->enums.size(), 35u);
}

struct HandlingCase {
    const char* variable;
    Values values;
    bool writable;
};

TEST(SetupVariablesHandling, ConditionsOnTheCurrentValues) {
    // Each group pins one write condition. Empty and null operands are listed because they do not
    // always behave alike: an empty level/ullage mode passes E while a null one fails.
    const HandlingCase cases[] = {
        // A: unlocked for the user (716, 572 or 858).
        {"parTankShape", {{"parOperationCode", 716}}, true},
        {"parTankShape", {{"parOperationCode", 572}}, true},
        {"parTankShape", {{"parOperationCode", 858}}, true},
        {"parTankShape", {{"parOperationCode", 931}}, false},
        {"parTankShape", {{"parOperationCode", 47215}}, false},
        {"parTankShape", {{"parOperationCode", kEmptyValue}}, false},
        {"parTankShape", {{"parOperationCode", kNullValue}}, false},
        {"parSimulationValueLevel", {{"parOperationCode", 716}}, true},
        // B: service level (572 or 858).
        {"parDeviceName", {{"parOperationCode", 572}}, true},
        {"parSerialNumber", {{"parOperationCode", 858}}, true},
        {"parOrderCode", {{"parOperationCode", 716}}, false},
        {"parDeviceName", {{"parOperationCode", kEmptyValue}}, false},
        {"parDeviceName", {{"parOperationCode", kNullValue}}, false},
        // D: A, and communication address 0 (empty counts as 0, null as no match).
        {"parCurrentOutputMode", {{"parOperationCode", 716}, {"parCommAddress", 0}}, true},
        {"par4mAValue", {{"parOperationCode", 858}, {"parCommAddress", kEmptyValue}}, true},
        {"par20mAValue", {{"parOperationCode", 716}, {"parCommAddress", 3}}, false},
        {"parCurrentOutputMode", {{"parOperationCode", 716}, {"parCommAddress", kNullValue}}, false},
        {"parCurrentOutputMode", {{"parOperationCode", 931}, {"parCommAddress", 0}}, false},
        {"parCurrentOutputMode", {{"parOperationCode", kNullValue}, {"parCommAddress", 0}}, false},
        // E: A, and level/ullage mode 0 or 2.
        {"parLinearisation", {{"parOperationCode", 858}, {"parLevelUllageMode", 0}}, true},
        {"parCustomerUnit", {{"parOperationCode", 716}, {"parLevelUllageMode", 2}}, true},
        {"parLinearisation", {{"parOperationCode", 858}, {"parLevelUllageMode", kEmptyValue}}, true},
        {"parLinearisation", {{"parOperationCode", 858}, {"parLevelUllageMode", 1}}, false},
        {"parCustomerUnit", {{"parOperationCode", 858}, {"parLevelUllageMode", 3}}, false},
        {"parLinearisation", {{"parOperationCode", 858}, {"parLevelUllageMode", kNullValue}}, false},
        {"parCustomerUnit", {{"parOperationCode", kEmptyValue}, {"parLevelUllageMode", 0}}, false},
        // Writable unless the unlock parameter is 47215.
        {"parOperationMode", {{"parOperationCode", 47215}}, false},
        {"parOperationMode", {{"parOperationCode", 47214}}, true},
        {"parOperationMode", {{"parOperationCode", kEmptyValue}}, true},
        {"parOperationMode", {{"parOperationCode", kNullValue}}, true},
        // The unlock parameter itself: writable unless the diagnostic mode is 1.
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", 1}}, false},
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", 0}}, true},
        {"parOperationCode", {{"parOperationMode_DIAGNOSTIC", kNullValue}}, true},
        // Manual input level: (A, manual, level CU) or ullage CU whatever the unlock state.
        {"parInputLevelManual", {{"parOperationCode", 0}, {"parLevelUllageMode", 2}}, true},
        {"parInputLevelManual",
         {{"parOperationCode", 716}, {"parLinearisation", 241}, {"parLevelUllageMode", 0}}, true},
        {"parInputLevelManual",
         {{"parOperationCode", 716}, {"parLinearisation", 242}, {"parLevelUllageMode", 0}}, false},
        {"parInputLevelManual",
         {{"parOperationCode", 716}, {"parLinearisation", 241}, {"parLevelUllageMode", 1}}, false},
        {"parInputLevelManual", {{"parOperationCode", 0}, {"parLinearisation", 241}, {"parLevelUllageMode", 0}},
         false},
        {"parInputLevelManual",
         {{"parOperationCode", 716}, {"parLinearisation", 241}, {"parLevelUllageMode", kNullValue}}, false},
        // Volume inputs of the linearisation.
        {"parInputVolume", {{"parOperationCode", 716}, {"parLinearisation", 242}, {"parLevelUllageMode", 2}}, true},
        {"parInputVolume", {{"parOperationCode", 716}, {"parLinearisation", 0}, {"parLevelUllageMode", 0}}, false},
        {"parInputVolume", {{"parOperationCode", 716}, {"parLinearisation", 241}, {"parLevelUllageMode", 1}},
         false},
        {"parMaxVolume", {{"parOperationCode", 858}, {"parLinearisation", 243}, {"parLevelUllageMode", 0}}, true},
        {"parMaxVolume", {{"parOperationCode", 858}, {"parLinearisation", kEmptyValue}, {"parLevelUllageMode", 2}},
         true},
        {"parMaxVolume", {{"parOperationCode", 858}, {"parLinearisation", 241}, {"parLevelUllageMode", 0}}, false},
        {"parCylinderVessel", {{"parOperationCode", 572}, {"parLinearisation", 245}, {"parLevelUllageMode", 2}},
         true},
        {"parCylinderVessel", {{"parOperationCode", 572}, {"parLinearisation", 0}, {"parLevelUllageMode", 2}},
         false},
        // Read only and read-write whatever the unlock state.
        {"parMeasuredValue", {{"parOperationCode", 858}}, false},
        {"parActualError", {{"parOperationCode", 858}}, false},
        {"parTableNumber", {{"parOperationCode", kNullValue}}, true},
        {"parLanguage", {{"parOperationCode", 0}}, true},
        {"parAcknowledgeAlarm", {{"parOperationCode", 0}}, true},
    };
    for (const auto& c : cases) {
        test::TestModel m;
        for (const auto& [name, v] : c.values) m.set(name, v);
        auto v = m.variable(c.variable);
        const std::string where = std::string(c.variable) + " with " + show(c.values);
        // Every variable in this table must carry a handling set. A missing one fails here instead
        // of reading as not writable.
        ASSERT_TRUE(v->handling.has_value()) << where;
        EXPECT_TRUE((*v->handling)[ddk::kHandlingRead]) << where;
        EXPECT_EQ((*v->handling)[ddk::kHandlingWrite], c.writable) << where;
    }
}

TEST(SetupVariablesHandling, DebugUnlockedIsTheDebugCodeOnly) {
    // No parameter of the user menus is guarded by the debug level; the condition itself is checked here.
    const std::pair<ddk::Value, bool> cases[] = {{858, true}, {572, false}, {716, false}, {kEmptyValue, false},
                                                 {kNullValue, false}};
    // Only 858 holds. 572, 716 and both empty states do not.
    for (const auto& [code, holds] : cases) {
        test::TestModel m;
        m.set("parOperationCode", code);
        EXPECT_EQ(dd::vars::debug_unlocked(*m.kernel), holds) << show(code);
    }
}

TEST(SetupVariablesHandling, EveryOperandIsReadAfresh) {
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);
    m.set("parOperationCode", 716);
    m.set("parLinearisation", 241);
    m.set("parLevelUllageMode", 0);
    const auto* row = dd::vars::find("parInputLevelManual");
    ASSERT_NE(row, nullptr);
    // The counts fix how often each operand is fetched for parInputLevelManual. The unlock code is
    // read three times, once per accepted code. The linearisation is read once. The level/ullage
    // mode is read twice, once in each branch of the OR.
    m.kernel->reset_reads();
    EXPECT_TRUE(row->write_if(*m.kernel));
    EXPECT_EQ(m.kernel->reads("parOperationCode"), 3u);
    EXPECT_EQ(m.kernel->reads("parLinearisation"), 1u);
    EXPECT_EQ(m.kernel->reads("parLevelUllageMode"), 2u);

    // Not short-circuited: the AND is false at once, the rest is still read.
    m.set("parOperationCode", 0);
    m.kernel->reset_reads();
    EXPECT_FALSE(dd::vars::find("parMaxVolume")->write_if(*m.kernel));
    // With code 0 the unlock part is already false. Even so, parMaxVolume reads the linearisation
    // three times and the level/ullage mode twice.
    EXPECT_EQ(m.kernel->reads("parOperationCode"), 3u);
    EXPECT_EQ(m.kernel->reads("parLinearisation"), 3u);
    EXPECT_EQ(m.kernel->reads("parLevelUllageMode"), 2u);
}

// Both error variables must expose the same entries in the same order: 35 values from 0 to 681,
// each with a description and an empty help text.
TEST(SetupVariablesErrors, PresentAndPreviousErrorShareTheMessages) {
    test::TestModel m;
    auto actual = m.variable("parActualError");
    auto last = m.variable("parLastError");
    EXPECT_EQ(actual->Label, "|en|present error");
    EXPECT_EQ(last->Label, "|en|previous error");
    for (const auto& v : {actual, last}) {
        EXPECT_EQ(v->TypeDef->Type, ddk::kEnumerated);
        EXPECT_EQ(v->TypeDef->Size, 2);
        EXPECT_EQ(v->TypeDef->MaxEnumValue, 681);
    }
    const auto entries = test::entries(*actual);
    EXPECT_EQ(test::entries(*last), entries);

    std::vector<std::int32_t> values;
    for (const auto& [value, text] : entries) values.push_back(value);
    const std::vector<std::int32_t> expected = {0,   101, 102, 103, 106, 110, 111, 113, 114, 115, 116, 121,
                                                152, 153, 155, 160, 164, 171, 231, 270, 271, 272, 273, 274,
                                                275, 511, 512, 601, 611, 621, 641, 643, 651, 671, 681};
    EXPECT_EQ(values, expected);

    // Enum() finds the entry by value, not position. value() throws when a description is missing,
    // which gtest reports as a failure of this test.
    const auto text = [&](std::int32_t value) { return actual->TypeDef->Enum(value)->Description.value(); };
    // Value 0 has a description made only of blanks and line breaks, not an empty string.
    EXPECT_EQ(text(0), "|en| \r\n \r\n \r\n");
    EXPECT_EQ(text(101), "|en|A101 \r\nchecksum error \r\ngeneral reset & new \r\ncalibr.required");
    EXPECT_EQ(text(111), "|en|A111 \r\nelectronics defect \r\n \r\n");
    EXPECT_EQ(text(511), "|en|W511 \r\nno factory calibration ch1 \r\n");
    EXPECT_EQ(text(611), "|en|W611 \r\nless than 2 linearisation points \r\nfor channel 1");
    EXPECT_EQ(text(643), "|en|E643 \r\nno usable echo \r\nchannel 1 \r\ncheck calibr.");
    EXPECT_EQ(text(681), "|en|W681 \r\ncurrent ch1 out \r\nof range \r\n");
    for (const auto& e : actual->TypeDef->enums) EXPECT_EQ(e->Help, "") << e->Value;
}

TEST(SetupVariablesRecord, TextsOrderAndActions) {
    test::TestModel m;
    m.set("parOperationCode", 858);

    // Entries keep their declared order, with 1 before 0. MaxEnumValue is the largest value, 253.
    auto alarm = m.variable("parOutputOnAlarm");
    EXPECT_EQ(alarm->Label, m.variable("parOutputAtError")->Label);
    EXPECT_EQ(alarm->Label, "|en|output on alarm");
    EXPECT_EQ(test::entries(*alarm), (std::vector<std::pair<std::int32_t, std::string>>{
                                         {1, "|en|MIN (<=3.6mA)"}, {0, "|en|MAX (22mA)"}, {239, "|en|hold"},
                                         {253, "|en|user specific"}}));
    EXPECT_EQ(alarm->TypeDef->MaxEnumValue, 253);

    // The second of six entries carries the largest value, 245, so the maximum need not come from
    // the last entry.
    auto shape = m.variable("parTankShape");
    ASSERT_EQ(shape->TypeDef->enums.size(), 6u);
    EXPECT_EQ(shape->TypeDef->enums[1]->Value, 245);
    EXPECT_EQ(shape->TypeDef->MaxEnumValue, 245);

    auto customer = m.variable("parCustomerUnit");
    ASSERT_EQ(customer->TypeDef->enums.size(), 18u);
    // Enum(43) looks up by value. The last entry's text is two blanks after the prefix.
    EXPECT_EQ(customer->TypeDef->Enum(43)->Description, "|en|m³");
    EXPECT_EQ(customer->TypeDef->enums.back()->Description, "|en|  ");
    EXPECT_EQ(customer->TypeDef->MaxEnumValue, 251);
    EXPECT_EQ(customer->ClassFlags.on(), (std::vector<std::int32_t>{1}));
    ASSERT_TRUE(customer->PostReadActions);
    EXPECT_EQ(customer->PostReadActions->entries.size(), 1u);

    auto unit = m.variable("parDistanceUnit");
    EXPECT_EQ(unit->TypeDef->MaxEnumValue, 49);
    EXPECT_EQ(unit->Help, "|en|unit for calculation\r\nof distance");
    ASSERT_TRUE(unit->PostEditActions);
    // The post-edit order is pinned: the offline method first, then the post-edit method. After a
    // write, read_MaxDist is the first action.
    ASSERT_EQ(unit->PostEditActions->entries.size(), 2u);
    EXPECT_EQ(unit->PostEditActions->entries[0].ref->Name, "method_parDistanceUnit_offline");
    EXPECT_EQ(unit->PostEditActions->entries[1].ref->Name, "parDistanceUnit_post_edit");
    EXPECT_EQ(unit->PostEditActions->entries[1].ref->Kind, ddk::kMethod);
    EXPECT_EQ(unit->PostWriteActions->entries.at(0).ref->Name, "read_MaxDist");

    auto empty = m.variable("parEmptyCalibration");
    EXPECT_EQ(empty->Help, "|en|distance process\r\nconn. to min. level");
    EXPECT_EQ(empty->TypeDef->DisplayFormat, "9.3f");
    EXPECT_EQ(empty->TypeDef->EditFormat, "9.3f");
    EXPECT_EQ(m.variable("parFullCalibration")->Help, "|en|span");

    auto address = m.variable("parCommAddress");
    EXPECT_EQ(address->TypeDef->Type, ddk::kInteger);
    EXPECT_EQ(address->TypeDef->Size, 1);
    EXPECT_EQ(address->TypeDef->DisplayFormat, "%G");

    auto tag = m.variable("parTagNumber");
    EXPECT_EQ(tag->TypeDef->Type, ddk::kPackedAscii);
    EXPECT_EQ(tag->TypeDef->Size, 16);
    EXPECT_FALSE(tag->TypeDef->DisplayFormat.has_value());
}

// All 32 points, 0 to 31, share class flag 12, no handling, no help and a float type without size.
// Only the edit format differs between the X and Y values.
TEST(SetupVariablesRecord, LinearisationTablePoints) {
    test::TestModel m;
    for (int i = 0; i < 32; ++i) {
        const auto n = std::to_string(i);
        auto level = m.variable("LEInputLevelManual_1_" + n);
        auto volume = m.variable("LE_InputVolume_1_" + n);
        EXPECT_EQ(level->Label, "|en|X-Value " + n);
        EXPECT_EQ(volume->Label, "|en|Y-Value " + n);
        for (const auto& v : {level, volume}) {
            EXPECT_EQ(v->ClassFlags.on(), (std::vector<std::int32_t>{12})) << n;
            EXPECT_FALSE(v->handling.has_value()) << n;
            EXPECT_FALSE(v->Help.has_value()) << n;
            EXPECT_EQ(v->TypeDef->Type, ddk::kFloat);
            EXPECT_FALSE(v->TypeDef->Size.has_value());
        }
        EXPECT_EQ(level->TypeDef->EditFormat, "8.3f");
        EXPECT_EQ(volume->TypeDef->EditFormat, "%G");
    }
}
