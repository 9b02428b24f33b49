// The standard HART variables: reserved variables, code tables, universal variables and the
// common-practice variables as the device redefines them.
#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "component/registration_lists.hpp"
#include "support/test_model.hpp"
#include "variables/record.hpp"

namespace {

using Entries = std::vector<std::pair<std::int32_t, std::string>>;
using Flags = std::vector<std::int32_t>;

// Handling as the host sees it: none (left to the host), or {WRITE, READ}.
using Handling = std::optional<std::array<bool, 2>>;
// Unset means the computation leaves the host's handling as it is. The three arrays list the exact
// {WRITE, READ} pairs that are expected.
const Handling kUntouched = std::nullopt;
const Handling kRead = std::array<bool, 2>{false, true};
const Handling kWrite = std::array<bool, 2>{true, false};
const Handling kReadWrite = std::array<bool, 2>{true, true};

// Holds sixty-one names in catalogue order. The order matters, because the HART rows are compared
// with this list as sequences.
const std::vector<std::string> kHartVariables = {
    "__QPK__DynAvailTime", "__QPK__StaticAvailTime", "__QPK__RefreshOnConnect", "__QPK__InterfaceVersion",
    "__QPK__abort_process", "__QPK__BUSCATEGORY",
    "unique_device_type_code", "rosemount_model_code", "rosemount_analytical_model_code", "kayray_model_code",
    "micro_motion_model_code", "units_code", "transfer_function_code", "material_code", "alarm_selection_code",
    "write_protect_code", "company_identification_code", "burst_mode_control_code", "physical_signaling_codes",
    "flag_assignment", "operating_mode_code", "analog_output_numbers_code",
    "response_code", "comm_status", "device_status", "manufacturer_id", "device_type", "request_preambles",
    "universal_revision", "transmitter_revision", "software_revision", "hardware_revision",
    "physical_signaling_code", "device_flags", "device_id", "polling_address", "tag", "message", "descriptor",
    "date", "write_protect", "private_label_distributor", "final_assembly_number", "xmtr_specific_status_0",
    "xmtr_specific_status_1", "xmtr_specific_status_2", "xmtr_specific_status_3", "xmtr_specific_status_4",
    "xmtr_specific_status_5", "response_preambles", "burst_command_number", "burst_mode_select",
    "percent_range", "output_transfer_function", "sensor_minimum_span", "sensor_lower_limit", "sensor_upper_limit",
    "sensor_serial_number", "format", "nul_unit", "dummy_float",
};

// A bit with no description is shown as "<unset>", so an absent text can be told apart from an
// empty one when entries are compared.
Entries bit_entries(const ddk::VariableDef& v) {
    Entries out;
    for (const auto& b : v.TypeDef->bits) out.emplace_back(b->Value, b->Description.value_or("<unset>"));
    return out;
}

// Joins the flags with a trailing space, used only in failure messages.
std::string bits_text(const std::vector<std::int32_t>& v) {
    std::string s;
    for (auto x : v) s += std::to_string(x) + " ";
    return s;
}

}  // namespace

TEST(HartVariablesCatalogue, HoldsTheSixtyOneStandardVariablesOnceEach) {
    std::vector<dd::vars::VarSpec> specs;
    // add_hart_variables appends only the HART rows. The two reserved variables are left out,
    // since the existing comment places them among the support rows.
    dd::vars::add_hart_variables(specs);
    std::vector<std::string> names;
    for (const auto& s : specs) names.emplace_back(s.name);
    // Two reserved variables are registered among the support variables, so their rows are there.
    std::vector<std::string> in_hart_part;
    for (const auto& n : kHartVariables)
        if (n != "__QPK__abort_process" && n != "__QPK__BUSCATEGORY") in_hart_part.push_back(n);
    EXPECT_EQ(names, in_hart_part);

    // The set is built from the registered names, so each lookup below checks registration rather
    // than catalogue presence.
    const std::set<std::string_view> registered(dd::variable_names().begin(), dd::variable_names().end());
    for (const auto& name : kHartVariables) {
        EXPECT_TRUE(registered.count(name)) << name << " is not registered";
        // Counting over the whole catalogue catches a variable defined both in the HART part and
        // elsewhere.
        auto count = std::count_if(dd::vars::catalogue().begin(), dd::vars::catalogue().end(),
                                   [&](const dd::vars::VarSpec& s) { return s.name == name; });
        EXPECT_EQ(count, 1) << name;
    }
}

// --- Reserved variables ----------------------------------------------------------------------

struct ReservedCase {
    const char* name;
    const char* label;
    std::optional<std::string> help;
    Handling handling;
    std::int16_t size;
    Entries entries;
    std::int32_t max_enum;
};

// MaxEnumValue is the largest value, not the last one added. __QPK__InterfaceVersion lists 252, 0
// and 1 and has a maximum of 252. __QPK__StaticAvailTime reaches 3600 and has size 2, while the
// others have size 1.
TEST(HartVariablesReserved, CarryTheirTablesAsLocalEnumerations) {
    const ReservedCase cases[] = {
        {"__QPK__DynAvailTime", "Dynamic Parameter Refresh", "timer interval for refresh of dynamic parameters",
         kUntouched, 1,
         {{0, "No Refresh"}, {5, "after 5 sec"}, {10, "after 10 sec"}, {20, "after 20 sec"}, {30, "after 30 sec"},
          {60, "after 60 sec"}},
         60},
        {"__QPK__StaticAvailTime", "Static Parameter Refresh", "timer interval for refresh of static parameters",
         kUntouched, 2,
         {{0, "No Refresh"}, {120, "after 2 min"}, {300, "after 5 min"}, {600, "after 10 min"},
          {1200, "after 20 min"}, {1800, "after 30 min"}, {3600, "after 60 min"}},
         3600},
        {"__QPK__RefreshOnConnect", "Refresh on Connect", "Sets the behavior for the connect.", kUntouched, 1,
         {{1, "Refresh Data Set"}, {0, "No Refresh"}}, 1},
        {"__QPK__InterfaceVersion", "Interface Version", std::nullopt, kUntouched, 1,
         {{252, "unknown"}, {0, "PACTware IDL"}, {1, "FDT 1.2"}}, 252},
        {"__QPK__abort_process", "abort", std::nullopt, kUntouched, 1,
         {{0, "Continue"}, {1, "Download aborted, device is in WHG Mode."}, {2, "Download aborted, device is locked. "}},
         2},
        {"__QPK__BUSCATEGORY", "Bus type", std::nullopt, kReadWrite, 1,
         {{0, "036D1498-387B-11D4-86E1-00E0987270B9"}}, 0},
    };
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = m.variable(c.name);
        EXPECT_EQ(v->Label, std::optional<std::string>(c.label));
        EXPECT_EQ(v->Help, c.help);
        // Every reserved variable carries class flag 12 alone.
        EXPECT_EQ(v->ClassFlags.on(), Flags{12});
        // Only __QPK__BUSCATEGORY sets its handling, to read and write. The other five leave it to
        // the host.
        EXPECT_EQ(v->handling, c.handling);
        EXPECT_EQ(v->TypeDef->Type, ddk::kEnumerated);
        EXPECT_EQ(v->TypeDef->Size, c.size);
        EXPECT_EQ(v->TypeDef->MaxEnumValue, c.max_enum);
        EXPECT_EQ(test::entries(*v), c.entries);
        // Enumerations get no ScalingFactor. That field is set only for arithmetic types, as the
        // record test checks.
        EXPECT_FALSE(v->TypeDef->ScalingFactor.has_value());  // not arithmetic
    }
    // The entry help is separate from its description. Entry 0 of __QPK__BUSCATEGORY has the
    // identifier string as its description and "HART" as its help.
    EXPECT_EQ(m.variable("__QPK__BUSCATEGORY")->TypeDef->Enum(0)->Help, std::optional<std::string>("HART"));
    // The help here is an empty string that is present, not an absent one.
    EXPECT_EQ(m.variable("__QPK__DynAvailTime")->TypeDef->Enum(5)->Help, std::optional<std::string>(""));
}

// --- Code tables ---------------------------------------------------------------------------------

TEST(HartVariablesCodeTables, AreLocalOnlyWithoutLabelOrHandling) {
    // The sixteen code tables all take one shape: enumerated, size 1, class 12 alone.
    const char* tables[] = {"unique_device_type_code", "rosemount_model_code", "rosemount_analytical_model_code",
                            "kayray_model_code", "micro_motion_model_code", "units_code", "transfer_function_code",
                            "material_code", "alarm_selection_code", "write_protect_code",
                            "company_identification_code", "burst_mode_control_code", "physical_signaling_codes",
                            "flag_assignment", "operating_mode_code", "analog_output_numbers_code"};
    test::TestModel m;
    for (auto name : tables) {
        SCOPED_TRACE(name);
        // A definition the host filled before keeps label and handling; the class is rewritten.
        auto obj = std::make_shared<ddk::VariableDef>();
        // The host's label and read handling are preset, and so is class 8. The result must keep
        // the label and handling, but replace the class with 12 alone.
        obj->Label = "host label";
        obj->SetHandling(ddk::kHandlingRead, true);
        obj->ClassFlags.Set(8, true);
        // ComputeVarAttrs is called directly on the prefilled definition, so what is tested is how
        // the computation treats existing host values.
        auto v = m.model->ComputeVarAttrs(*m.kernel, m.component_model, name, obj);
        EXPECT_EQ(v->Label, std::optional<std::string>("host label"));
        EXPECT_FALSE(v->Help.has_value());
        EXPECT_EQ(v->handling, kRead);
        EXPECT_EQ(v->ClassFlags.on(), Flags{12});
        EXPECT_EQ(v->TypeDef->Type, ddk::kEnumerated);
        EXPECT_EQ(v->TypeDef->Size, 1);
        ASSERT_FALSE(v->TypeDef->enums.empty());
        // The maximum is taken over all entries, because these tables are not sorted. units_code,
        // for example, begins at 32 and then goes back to 1.
        std::int32_t largest = 0;
        for (const auto& e : v->TypeDef->enums) largest = std::max(largest, e->Value);
        EXPECT_EQ(v->TypeDef->MaxEnumValue, largest);
    }
}

struct TableShape {
    const char* name;
    std::size_t count;
    // An empty last list checks nothing at the end, which leaves only the first entries and the
    // count for that table.
    Entries first, last;  // the first and last entries in the order added
};

TEST(HartVariablesCodeTables, KeepTheLibraryOrderAndSize) {
    // The order shows that the library sequence is kept, not sorted. units_code opens with 32, 33,
    // 34 and 35, then 1 and 2, and ends 250 to 253.
    const TableShape shapes[] = {
        {"unique_device_type_code", 3, {{0, "ASCII Term"}}, {{253, "Spcl"}, {254, "Expansion"}}},
        {"units_code", 165, {{32, "degC"}, {33, "degF"}, {34, "degR"}, {35, "Kelvin"}, {1, "inH2O"}, {2, "inHg"}},
         {{250, "Not used"}, {251, "None"}, {252, "Unknown"}, {253, "Spcl"}}},
        {"material_code", 46, {{0, "Carbon Steel"}}, {{253, "Spcl"}}},
        {"company_identification_code", 117, {{1, "Acromag"}}, {{113, "Apparatebau Hundsbach"}, {250, "Not used"},
                                                                 {251, "None"}, {252, "Unknown"}, {253, "Spcl"}}},
        {"rosemount_model_code", 35, {{1, "1"}}, {{39, "39"}}},
        {"rosemount_analytical_model_code", 8, {{6, "6"}}, {{81, "81"}}},
        {"kayray_model_code", 3, {{8, "8"}, {9, "9"}, {15, "15"}}, {}},
        {"micro_motion_model_code", 4, {{7, "7"}, {20, "20"}, {21, "21"}, {30, "30"}}, {}},
        {"transfer_function_code", 13,
         {{0, "Linear"}, {1, "Sq root"}, {2, "Sq root to 3rd powr"}, {3, "Sq root to 5th powr"}, {4, "Spcl curve"},
          {5, "Square"}, {231, "Sq root+ spcl curve"}, {232, "Sq R to 3rd P+SCurv"}, {233, "Sq R to 5th P+SC"},
          {250, "Not used"}, {251, "None"}, {252, "Unknown"}, {253, "Spcl"}},
         {}},
        {"alarm_selection_code", 7, {{0, "Hi"}, {1, "Lo"}, {239, "Hold last out valu"}, {250, "Not used"}}, {}},
        {"write_protect_code", 6, {{0, "No"}, {1, "Yes"}, {250, "Not used"}}, {}},
        {"burst_mode_control_code", 6, {{0, "Off"}, {1, "On"}, {250, "Not used"}}, {}},
        {"physical_signaling_codes", 5,
         {{0, "Bell 202 current"}, {1, "Bell 202 voltage"}, {2, "RS-485"}, {3, "RS-232"}, {6, "Spcl"}}, {}},
        {"flag_assignment", 3,
         {{1, "Multisnsr dev"}, {2, "Command #39, EEPROM cntrl, required"}, {4, "Protocol bridge dev"}}, {}},
        {"operating_mode_code", 5, {{0, "Normal"}, {250, "Not used"}, {251, "None"}, {252, "Unknown"}, {253, "Spcl"}},
         {}},
        {"analog_output_numbers_code", 4, {{1, "AO1"}, {2, "AO2"}, {3, "AO3"}, {4, "AO4"}}, {}},
    };
    test::TestModel m;
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        auto all = test::entries(*m.variable(s.name));
        ASSERT_EQ(all.size(), s.count);
        // Takes a prefix as long as the expected first list and a suffix as long as the expected
        // last list. An empty list takes an empty slice.
        EXPECT_EQ(Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(s.first.size())), s.first);
        EXPECT_EQ(Entries(all.end() - static_cast<std::ptrdiff_t>(s.last.size()), all.end()), s.last);
        std::set<std::int32_t> values;
        for (const auto& [value, text] : all) {
            EXPECT_TRUE(values.insert(value).second) << "value " << value << " twice";
            EXPECT_FALSE(text.empty()) << "value " << value;
            // Library texts carry no '|' tag, unlike the device's own texts such as "|en|KTV7x".
            EXPECT_EQ(text.find('|'), std::string::npos) << "library texts are untagged: " << text;
        }
    }
    // The device maker's own entry among the manufacturers.
    EXPECT_EQ(m.variable("company_identification_code")->TypeDef->Enum(0x5A)->Description,
              std::optional<std::string>("Quorvel"));
}

TEST(HartVariablesCodeTables, CarryTheHelpTextsOfTheirEntries) {
    // Several entries have an empty but present help, such as transfer_function_code 250 and
    // units_code 32. Others have a full text.
    const std::vector<std::tuple<const char*, std::int32_t, const char*>> helps = {
        {"transfer_function_code", 1, "Square root"},
        {"transfer_function_code", 2, "Square Root to the Third Power"},
        {"transfer_function_code", 233, "Square Root to the Fifth Power Plus Special Curve"},
        {"transfer_function_code", 250, ""},
        {"alarm_selection_code", 0, "High"},
        {"alarm_selection_code", 1, "Low"},
        {"alarm_selection_code", 239, "Hold Last Output Value"},
        {"alarm_selection_code", 253, ""},
        {"write_protect_code", 0, "Not Write Protected"},
        {"write_protect_code", 1, "Write Protected"},
        {"physical_signaling_codes", 3, "Standards designation."},
        {"physical_signaling_codes", 0, ""},
        {"flag_assignment", 1, "Multi Sensor Field Device"},
        {"flag_assignment", 2, ""},
        {"analog_output_numbers_code", 1, "Analog Output 1"},
        {"analog_output_numbers_code", 4, "Analog Output 4"},
        {"units_code", 32, ""},
    };
    test::TestModel m;
    for (const auto& [name, value, help] : helps) {
        auto entry = m.variable(name)->TypeDef->Enum(value);
        // The ASSERT stops before a missing entry would be dereferenced.
        ASSERT_TRUE(entry) << name << " " << value;
        EXPECT_EQ(entry->Help, std::optional<std::string>(help)) << name << " " << value;
    }
}

// --- Universal and common-practice variables ----------------------------------------------

struct RecordCase {
    const char* name;
    std::optional<std::string> label;
    Flags classes;
    Handling handling;
    std::int32_t type;
    std::optional<std::int16_t> size;
    // display and edit are given only for arithmetic types. The test uses the presence of display
    // to decide which type fields must be set.
    std::optional<std::string> display, edit;  // arithmetic types only
    std::optional<ddk::Value> min, max;
    std::optional<std::string> unit;
};

TEST(HartVariablesRecords, SetLabelClassHandlingTypeFormatsAndLimits) {
    const std::optional<std::string> none;
    const std::optional<ddk::Value> no_limit;
    const auto G = std::optional<std::string>("%G");
    // Float records have no size, and tag and final_assembly_number leave handling untouched.
    // Limits appear only where set: request_preambles runs from 2 to 20, and universal_revision
    // has a maximum of 253 and no minimum.
    const RecordCase cases[] = {
        {"response_code", none, {10, 12}, kUntouched, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"comm_status", none, {7, 9, 10}, kUntouched, ddk::kBitEnumerated, 1, none, none, no_limit, no_limit, none},
        {"device_status", "Device status", {7, 9, 10}, kRead, ddk::kBitEnumerated, 1, none, none, no_limit,
         no_limit, none},
        {"manufacturer_id", "Manufacturer", {7}, kRead, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"device_type", "Model", {7}, kRead, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"request_preambles", "Num req preams", {7}, kRead, ddk::kUnsignedInteger, 1, G, G, 2, 20, none},
        {"universal_revision", "Universal rev", {7}, kRead, ddk::kUnsignedInteger, 1, G, G, no_limit, 253, none},
        {"transmitter_revision", "Fld dev rev", {7}, kRead, ddk::kUnsignedInteger, 1, G, G, 4, 4, none},
        {"software_revision", "Software rev", {8}, kRead, ddk::kUnsignedInteger, 1, G, G, no_limit, 253, none},
        {"hardware_revision", "Hardware rev", {8}, kRead, ddk::kUnsignedInteger, 1, G, G, no_limit, no_limit, none},
        {"physical_signaling_code", "Physicl signl code", {8}, kRead, ddk::kEnumerated, 1, none, none, no_limit,
         no_limit, none},
        {"device_flags", "Dev flags", {7}, kRead, ddk::kBitEnumerated, 1, none, none, no_limit, no_limit, none},
        {"device_id", "Dev id", {7}, kRead, ddk::kUnsignedInteger, 3, G, G, no_limit, no_limit, none},
        {"polling_address", "Poll addr", {7}, kWrite, ddk::kUnsignedInteger, 1, G, G, no_limit, 15, none},
        {"tag", "Tag", {8}, kUntouched, ddk::kPackedAscii, 8, none, none, no_limit, no_limit, none},
        {"message", "Message", {8}, kRead, ddk::kPackedAscii, 32, none, none, no_limit, no_limit, none},
        {"descriptor", "Descriptor", {8}, kRead, ddk::kPackedAscii, 16, none, none, no_limit, no_limit, none},
        {"date", "Date", {8}, kRead, ddk::kDate, 3, none, none, no_limit, no_limit, none},
        {"write_protect", "Write protect", {8}, kRead, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"private_label_distributor", "Distributor", {8}, kRead, ddk::kEnumerated, 1, none, none, no_limit,
         no_limit, none},
        {"final_assembly_number", "Final asmbly num", {8}, kUntouched, ddk::kUnsignedInteger, 3, "6u", "6u",
         no_limit, no_limit, none},
        {"xmtr_specific_status_0", "Status group 1", {8, 9, 10}, kRead, ddk::kBitEnumerated, 1, none, none,
         no_limit, no_limit, none},
        {"xmtr_specific_status_5", "Status group 6", {8, 9, 10}, kRead, ddk::kBitEnumerated, 1, none, none,
         no_limit, no_limit, none},
        {"response_preambles", "Num resp preams", {7}, kWrite, ddk::kUnsignedInteger, 1, G, G, no_limit, no_limit,
         none},
        {"burst_command_number", "Burst option", {7}, kWrite, ddk::kEnumerated, 1, none, none, no_limit, no_limit,
         none},
        {"burst_mode_select", "Burst mode", {7}, kWrite, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"percent_range", "|en|PERCENT RANGE", {8}, kRead, ddk::kFloat, std::nullopt, "6.1f", G, no_limit,
         no_limit, "%"},
        {"output_transfer_function", "Xfer fnctn", {8}, kRead, ddk::kEnumerated, 1, none, none, no_limit, no_limit,
         none},
        {"sensor_minimum_span", "|en|MIN. SPAN", {8}, kRead, ddk::kFloat, std::nullopt, "6.1f", G, no_limit,
         no_limit, none},
        {"sensor_lower_limit", "|en|LOW SENSOR LIMIT", {8}, kRead, ddk::kFloat, std::nullopt, ".4f", G, no_limit,
         no_limit, none},
        {"sensor_upper_limit", "|en|HIGH SENSOR LIMIT", {8}, kRead, ddk::kFloat, std::nullopt, ".4f", G, no_limit,
         no_limit, none},
        {"sensor_serial_number", "|en|SERIAL-NO. SENS.", {8}, kRead, ddk::kUnsignedInteger, 3, "7u", G, no_limit,
         no_limit, none},
        {"format", "|en|FORMAT", {0}, kRead, ddk::kUnsignedInteger, 1, "01u", G, 0, 4, none},
        {"nul_unit", "|en|NUL_UNIT", {8}, kRead, ddk::kEnumerated, 1, none, none, no_limit, no_limit, none},
        {"dummy_float", "|en|DUMMY_FLOAT", {8}, kRead, ddk::kFloat, std::nullopt, G, G, no_limit, no_limit, none},
    };
    test::TestModel m;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = m.variable(c.name);
        const auto& t = *v->TypeDef;
        EXPECT_EQ(v->Label, c.label);
        EXPECT_EQ(v->ClassFlags.on(), c.classes);
        EXPECT_EQ(v->handling, c.handling);
        EXPECT_EQ(t.Type, c.type);
        EXPECT_EQ(t.Size, c.size);
        EXPECT_EQ(t.DisplayFormat, c.display);
        EXPECT_EQ(t.EditFormat, c.edit);
        // Arithmetic records must have scaling factor 1.0 and arithmetic flags 0, and all others
        // must have neither. For example, request_preambles has "%G" and therefore 1.0, while tag
        // has no format and no factor.
        const bool arithmetic = c.display.has_value();
        EXPECT_EQ(t.ScalingFactor, arithmetic ? std::optional<double>(1.0) : std::nullopt);
        EXPECT_EQ(t.ArithmeticFlags, arithmetic ? std::optional<std::int16_t>(0) : std::nullopt);
        // Only key 0 of the limit maps is compared. A missing key maps to nullopt, which equals
        // no_limit.
        EXPECT_EQ(t.MinValue.count(0) ? std::optional<ddk::Value>(t.MinValue.at(0)) : std::nullopt, c.min);
        EXPECT_EQ(t.MaxValue.count(0) ? std::optional<ddk::Value>(t.MaxValue.at(0)) : std::nullopt, c.max);
        EXPECT_EQ(v->ConstantUnit, c.unit);
        // Every record listed here is valid.
        EXPECT_TRUE(v->Validity);
    }
}

TEST(HartVariablesRecords, HelpTextsBeginWithTheVariableName) {
    const std::vector<std::pair<const char*, const char*>> helps = {
        {"response_code",
         "Command Specific Response Code- Data that is returned in the Field Device response, that indicates the "
         "relative success of the Command sent in the Host request."},
        {"polling_address",
         "Polling Address- Address used by the Host to identify a Field Device, and changeable by the User to "
         "control: the Multidrop Mode for Analog Output 1), and the Analog Output Fixed Mode of Analog Output 1)."},
        {"xmtr_specific_status_0",
         "Field Device Specific Status Byte 1- Data that has Field Device status information relating to: failures / "
         "warnings / status of process's."},
        {"xmtr_specific_status_3",
         "Field Device Specific Status Byte 4- Data that has Field Device status information relating to: failures / "
         "warnings / status of process's."},
        {"burst_mode_select", "Burst Mode Select- Selects the mode for the Burst Mode functionality."},
    };
    test::TestModel m;
    // Each help text opens with the variable's spelled-out name, followed by a hyphen.
    for (const auto& [name, help] : helps) EXPECT_EQ(m.variable(name)->Help, std::optional<std::string>(help)) << name;
    // The redefined common-practice variables have no help of their own.
    for (auto name : {"percent_range", "output_transfer_function", "format", "dummy_float"})
        EXPECT_FALSE(m.variable(name)->Help.has_value()) << name;
}

TEST(HartVariablesRecords, OwnEnumerationsInTheirOrder) {
    // Order and maximum are checked separately. burst_mode_select adds 1 before 0, and
    // output_transfer_function reaches 245 although its last entry is 243.
    const std::vector<std::tuple<const char*, Entries, std::int32_t>> cases = {
        {"response_code", {{0, "Success"}}, 0},
        {"manufacturer_id", {{0x5A, "Quorvel"}}, 0x5A},
        {"device_type", {{0x3C, "|en|KTV7x"}}, 0x3C},
        {"burst_command_number", {{1, "PV"}, {2, "% range/current"}, {3, "Process vars/crnt"}}, 3},
        {"burst_mode_select", {{1, "On"}, {0, "Off"}}, 1},
        {"nul_unit", {{251, "|en|none"}}, 251},
        {"output_transfer_function",
         {{0, "Linear"}, {245, "|en|horizonzal zyl."}, {241, "|en|manual"}, {242, "|en|semi automatic"},
          {4, "|en|activate table"}, {243, "|en|clear table"}},
         245},
    };
    test::TestModel m;
    for (const auto& [name, entries, max] : cases) {
        auto v = m.variable(name);
        EXPECT_EQ(test::entries(*v), entries) << name;
        EXPECT_EQ(v->TypeDef->MaxEnumValue, max) << name;
    }
}

TEST(HartVariablesRecords, ActionListsNameTheirMethods) {
    test::TestModel m;
    // A null list yields no names. Every entry must be a method reference with fields a equal to 1
    // and b equal to 0.
    auto methods = [](const ddk::ItemRefListPtr& list) {
        std::vector<std::string> out;
        if (!list) return out;
        for (const auto& e : list->entries) {
            EXPECT_EQ(e.ref->Kind, ddk::kMethod);
            EXPECT_EQ(e.a, 1);
            EXPECT_EQ(e.b, 0);
            out.push_back(e.ref->Name);
        }
        return out;
    };
    using Names = std::vector<std::string>;
    auto poll = m.variable("polling_address");
    EXPECT_EQ(methods(poll->PostEditActions), Names{"address_post_edit_action"});
    EXPECT_EQ(methods(poll->PostReadActions), Names{"address_post_edit_action"});
    // The two lists name the same method but are separate objects, which the pointer comparison
    // checks.
    EXPECT_NE(poll->PostEditActions, poll->PostReadActions);  // one list per property
    EXPECT_EQ(methods(m.variable("tag")->PostEditActions), Names{"tag_post_edit_action"});
    EXPECT_EQ(methods(m.variable("device_status")->PostReadActions), Names{"setIsOnline"});
    for (auto name : {"tag", "polling_address", "device_status"}) {
        auto v = m.variable(name);
        // The pre-edit, pre-read and post-write lists stay null for all three variables.
        EXPECT_FALSE(v->PreEditActions) << name;
        EXPECT_FALSE(v->PreReadActions) << name;
        EXPECT_FALSE(v->PostWriteActions) << name;
    }
    // message has no post-edit list.
    EXPECT_FALSE(m.variable("message")->PostEditActions);
}

// --- Handling under the unlock condition -------------------------------------------------------

TEST(HartVariablesHandling, TextsAndDateAreWritableOnlyWhileUnlocked) {
    // Codes 716, 572 and 858 unlock, and so does 858.0 as a double, so the code is compared by
    // value across numeric kinds. 47214, which meets service_or_printing, does not unlock here,
    // and neither do empty or null.
    const std::vector<std::pair<ddk::Value, bool>> codes = {
        {716, true}, {572, true}, {858, true}, {0, false}, {717, false}, {47214, false},
        {ddk::Value(ddk::Empty{}), false}, {ddk::Value(ddk::Null{}), false}, {858.0, true}};
    test::TestModel m;
    // With compute-on-demand off, the unlock code comes only from the value set just before each
    // computation.
    m.kernel->set_compute_on_demand(false);
    for (auto name : {"message", "descriptor", "date"}) {
        for (const auto& [code, writable] : codes) {
            m.set("parOperationCode", code);
            // Resetting before each computation makes the read count cover that one computation
            // only.
            m.kernel->reset_reads();
            auto v = m.variable(name);
            // Reading stays allowed for every code; only the write flag follows the unlock code.
            EXPECT_EQ(v->handling, (std::array<bool, 2>{writable, true})) << name;
            // Each test of the unlock code reads it afresh.
            EXPECT_EQ(m.kernel->reads("parOperationCode"), 3u) << name;
        }
    }
}

TEST(HartVariablesHandling, RecomputingFollowsTheCurrentUnlockState) {
    test::TestModel m;
    m.set("parOperationCode", 716);
    // The first computation runs while the variable is unlocked. The later recomputations show
    // that this handling does not stick.
    m.registered_variable("message");
    m.set("parOperationCode", 1);
    // Code 1 locks the variable, and the recomputed record is read only. Code 572 then makes it
    // read and write again.
    EXPECT_EQ(m.registered_variable("message")->handling, kRead);
    m.set("parOperationCode", 572);
    EXPECT_EQ(m.registered_variable("message")->handling, kReadWrite);
}

// --- Copied enumeration texts ------------------------------------------------------------------

TEST(HartVariablesCopiedTexts, AreTakenFromTheSourceTables) {
    test::TestModel m;
    // write_protect takes all six entries of write_protect_code, each with an empty help, and its
    // maximum is 253.
    auto wp = m.variable("write_protect");
    EXPECT_EQ(test::entries(*wp), (Entries{{0, "No"}, {1, "Yes"}, {250, "Not used"}, {251, "None"},
                                           {252, "Unknown"}, {253, "Spcl"}}));
    for (const auto& e : wp->TypeDef->enums) EXPECT_EQ(e->Help, std::optional<std::string>("")) << e->Value;
    EXPECT_EQ(wp->TypeDef->MaxEnumValue, 253);

    // physical_signaling_code takes only 0, 1 and 2 of the five entries in
    // physical_signaling_codes.
    EXPECT_EQ(test::entries(*m.variable("physical_signaling_code")),
              (Entries{{0, "Bell 202 current"}, {1, "Bell 202 voltage"}, {2, "RS-485"}}));

    auto flags = m.variable("device_flags");
    // device_flags takes its bits from flag_assignment. The maximum bit is 4, and no status
    // classes are set.
    EXPECT_EQ(bit_entries(*flags),
              (Entries{{1, "Multisnsr dev"}, {2, "Command #39, EEPROM cntrl, required"}, {4, "Protocol bridge dev"}}));
    EXPECT_EQ(flags->TypeDef->MaxBitValue, 4);
    for (const auto& b : flags->TypeDef->bits) EXPECT_TRUE(b->StatusClasses->on().empty()) << b->Value;

    auto companies = m.variable("company_identification_code");
    auto distributors = m.variable("private_label_distributor");
    // Every distributor entry must have the same description as the company entry with the same
    // value. Index 73 holds 74, and the last five are 100 and 250 to 253, which makes 79.
    ASSERT_EQ(distributors->TypeDef->enums.size(), 79u);
    std::vector<std::int32_t> values;
    for (const auto& e : distributors->TypeDef->enums) {
        values.push_back(e->Value);
        EXPECT_EQ(e->Description, companies->TypeDef->Enum(e->Value)->Description) << e->Value;
    }
    EXPECT_EQ(values[73], 74);
    EXPECT_EQ(std::vector<std::int32_t>(values.begin() + 74, values.end()),
              (std::vector<std::int32_t>{100, 250, 251, 252, 253}));
    EXPECT_EQ(distributors->TypeDef->MaxEnumValue, 253);
}

TEST(HartVariablesCopiedTexts, ReadTheSourceVariableThroughTheKernelEveryTime) {
    test::TestModel m;
    m.variable("write_protect");
    // The source's entries change in the host: the next computation shows the new text.
    auto source = m.registry.find("write_protect_code", ddk::kVariable)->AsVariable();
    // The description is changed directly in the registered source definition, with no further
    // computation of the source.
    source->TypeDef->Enum(1)->Description = "changed";
    m.kernel->reset_reads();
    auto v = m.variable("write_protect");
    EXPECT_EQ(v->TypeDef->Enum(1)->Description, std::optional<std::string>("changed"));
    // Six reads, one for each of the six copied entries, so nothing is cached from the first
    // computation.
    EXPECT_EQ(m.kernel->reads("write_protect_code"), 6u);
}

TEST(HartVariablesCopiedTexts, MissingSourceEntryIsAHostFailure) {
    test::TestModel m;
    m.kernel->set_compute_on_demand(false);  // the source's enumeration was never computed
    // The source table was never computed, so copying from it throws instead of yielding an empty
    // enumeration.
    EXPECT_ANY_THROW(m.variable("physical_signaling_code"));
}

// --- Bit enumerations ---------------------------------------------------------------------------

TEST(HartVariablesBits, DeviceStatusCarriesStatusAndOutputClasses) {
    struct Bit {
        std::int32_t mask;
        Flags classes;
        std::vector<std::tuple<std::int32_t, bool, bool>> outputs;  // kind, flag 0, flag 1
    };
    // Listed in the order of the bits: masks 1 to 128. The first four carry output classes only,
    // and the last four carry status classes only.
    const Bit bits[] = {
        {1, {}, {{0, false, true}}}, {2, {}, {{0, false, true}}}, {4, {}, {{2, false, true}}},
        {8, {}, {{2, true, false}}}, {16, {13}, {}},              {32, {5}, {}},
        {64, {5, 15}, {}},          {128, {13}, {}},
    };
    test::TestModel m;
    auto v = m.variable("device_status");
    EXPECT_EQ(v->TypeDef->MaxBitValue, 128);
    ASSERT_EQ(v->TypeDef->bits.size(), 8u);
    EXPECT_EQ(v->TypeDef->bits[0]->Description,
              std::optional<std::string>(
                  "Process applied to the primary variable is outside the operating limits of the field device"));
    EXPECT_EQ(v->TypeDef->bits[7]->Description,
              std::optional<std::string>("Field device has malfunctioned due to a hardware error or failure"));
    // Bits are compared by position, so the expected table must follow the record's bit order.
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& b = *v->TypeDef->bits[i];
        SCOPED_TRACE(b.Value);
        EXPECT_EQ(b.Value, bits[i].mask);
        EXPECT_EQ(b.Help, std::optional<std::string>(""));
        EXPECT_FALSE(b.Action);
        // No bit has its own action or class flags. Only StatusClasses is set.
        EXPECT_FALSE(b.ClassFlags);
        EXPECT_EQ(b.StatusClasses->on(), bits[i].classes);
        // Output classes are compared one by one: kind, then flag 0, then flag 1.
        const auto& outs = b.StatusClasses->OutputClasses->entries;
        ASSERT_EQ(outs.size(), bits[i].outputs.size());
        for (std::size_t o = 0; o < outs.size(); ++o) {
            EXPECT_EQ(outs[o]->Kind, std::get<0>(bits[i].outputs[o]));
            EXPECT_EQ(outs[o]->Get(0), std::get<1>(bits[i].outputs[o]));
            EXPECT_EQ(outs[o]->Get(1), std::get<2>(bits[i].outputs[o]));
        }
    }
}

TEST(HartVariablesBits, CommStatusHasNoBitOne) {
    test::TestModel m;
    auto v = m.variable("comm_status");
    // Masks 1 and 4 are absent, which leaves five bits up to 64. Each carries status classes 0 and
    // 9 and no output classes.
    EXPECT_EQ(v->TypeDef->MaxBitValue, 64);
    EXPECT_EQ(bit_entries(*v), (Entries{{2, "Buffer overflow"}, {8, "Longitudinal parity error"},
                                        {16, "Framing error"}, {32, "Overrun error"}, {64, "Vertical parity error"}}));
    for (const auto& b : v->TypeDef->bits) {
        EXPECT_EQ(b->StatusClasses->on(), (Flags{0, 9})) << b->Value;
        EXPECT_TRUE(b->StatusClasses->OutputClasses->entries.empty());
    }
}

TEST(HartVariablesBits, SpecificStatusBytesCarryTheDiagnosticMessages) {
    struct Bit {
        const char* variable;
        std::int32_t mask;
        const char* text;
        Flags classes;
    };
    // The same text can come with different classes. Masks 1 and 16 of xmtr_specific_status_2
    // share E641 but carry 10 and 9 respectively. Masks with an empty text carry class 15 alone.
    const Bit bits[] = {
        {"xmtr_specific_status_0", 1, "", {15}},
        {"xmtr_specific_status_0", 2, "|en|A111    electronics defect", {0, 10}},
        {"xmtr_specific_status_0", 32, "|en|A102    checksum error - general reset & new calibr.required", {0, 10}},
        {"xmtr_specific_status_0", 128, "|en|A171    electronics defect", {0, 10}},
        {"xmtr_specific_status_1", 8, "|en|A231    sensor 1 defect - check connection", {0, 10}},
        {"xmtr_specific_status_1", 128, "|en|A116    download error - repeat download", {0, 10}},
        {"xmtr_specific_status_2", 1, "|en|E641    no usable echo channel 1 - check calibr.", {2, 10}},
        {"xmtr_specific_status_2", 4, "|en|E651    level in safety distance - risk of overspill", {2, 10}},
        {"xmtr_specific_status_2", 16, "|en|E641    no usable echo channel 1 - check calibr.", {2, 9}},
        {"xmtr_specific_status_2", 32, "|en|E651    level in safety distance - risk of overspill", {2, 9}},
        {"xmtr_specific_status_2", 64, "|en|W271    reduced accuracy - check installation", {7, 8}},
        {"xmtr_specific_status_3", 128, "|en|W621    simulation ch. 1 - on", {7, 8}},
        {"xmtr_specific_status_4", 2, "|en|W153    initialising - please wait", {7, 8}},
        {"xmtr_specific_status_4", 4, "", {15}},
        {"xmtr_specific_status_5", 128, "", {15}},
    };
    test::TestModel m;
    for (const auto& b : bits) {
        auto v = m.variable(b.variable);
        auto entry = v->TypeDef->BitEnum(b.mask);
        ASSERT_TRUE(entry) << b.variable << " " << b.mask;
        EXPECT_EQ(entry->Description, std::optional<std::string>(b.text)) << b.variable << " " << b.mask;
        EXPECT_EQ(entry->StatusClasses->on(), b.classes)
            << b.variable << " " << b.mask << ": " << bits_text(entry->StatusClasses->on());
    }
    // Each of the six status bytes holds all eight masks in ascending order, including those with
    // an empty text.
    for (int i = 0; i < 6; ++i) {
        auto v = m.variable("xmtr_specific_status_" + std::to_string(i));
        EXPECT_EQ(v->TypeDef->MaxBitValue, 128);
        std::vector<std::int32_t> masks;
        for (const auto& b : v->TypeDef->bits) masks.push_back(b->Value);
        EXPECT_EQ(masks, (std::vector<std::int32_t>{1, 2, 4, 8, 16, 32, 64, 128})) << i;
    }
}

// --- Repeated computation ----------------------------------------------------------------------

TEST(HartVariablesRepeated, ComputingTwiceGivesTheSameRecord) {
    test::TestModel m;
    for (const auto& name : kHartVariables) {
        SCOPED_TRACE(name);
        // The record is computed once, then recomputed twice through the registration. The second
        // recompute is the one compared, which catches state left behind by the first.
        auto first = m.variable(name);
        auto again = m.registered_variable(name);
        again = m.registered_variable(name);
        EXPECT_EQ(again->Label, first->Label);
        EXPECT_EQ(again->ClassFlags, first->ClassFlags);
        EXPECT_EQ(again->handling, first->handling);
        EXPECT_EQ(test::entries(*again), test::entries(*first));
        EXPECT_EQ(bit_entries(*again), bit_entries(*first));
        EXPECT_EQ(again->TypeDef->bits.size(), first->TypeDef->bits.size());
    }
}
