// The 26 commands against the simulated transmitter: every request built by the host from the
// component's definitions, every reply decoded back into the host's variables and compared with
// what the device holds.
#include "rig.hpp"

namespace {

using device_test::Rig;
using Values = std::vector<std::pair<std::string, ddk::Value>>;

void expect_values(Rig& rig, const Values& expected) {
    for (const auto& [name, want] : expected) {
        const auto& got = rig.get(name);
        if (want.is_real())
            EXPECT_NEAR(got.number(), want.as_real(), 1e-4 * std::max(1.0, std::fabs(want.as_real()))) << name;
        else
            EXPECT_EQ(got, want) << name;
    }
}

}  // namespace

TEST(DeviceCommands, ReadCommandsDeliverTheDevicesData) {
    struct Case {
        std::string command;
        Values settings;
        Values expected;
    };
    const std::vector<Case> cases = {
        {"read_unique_identifier",
         {},
         {{"manufacturer_id", 0x5A}, {"device_type", 0x3C}, {"request_preambles", 5}, {"universal_revision", 5},
          {"transmitter_revision", 4}, {"software_revision", 4}, {"hardware_revision", 1},
          {"physical_signaling_code", 0}, {"device_flags", 0}, {"device_id", 0x00A3F1}}},
        {"read_unique_identifier_with_tag", {{"tag", "LT-101"}}, {{"manufacturer_id", 0x5A}, {"device_id", 0x00A3F1}}},
        {"read_message", {}, {{"message", "SONDRIX M KTV 7X"}}},
        {"read_tag_descriptor_date", {}, {{"tag", "LT-101"}, {"descriptor", "RADAR LEVEL"}, {"date", (18 << 16) | (3 << 8) | 124}}},
        {"read_pv_sensor_info",
         {},
         {{"sensor_serial_number", 417}, {"parDistanceUnit", 45}, {"sensor_upper_limit", 20.0},
          {"sensor_lower_limit", 0.0}, {"sensor_minimum_span", 0.1}}},
        {"read_pv_output_info",
         {},
         {{"parOutputOnAlarm", 1}, {"output_transfer_function", 0}, {"parCustomerUnit", 57}, {"dummy_float", 0.0},
          {"parOutputDamping", 3.0}, {"write_protect", 1}, {"private_label_distributor", 0x5A}}},
        {"read_final_assembly_number", {}, {{"final_assembly_number", 417}}},
        {"read_additional_transmitter_status",
         {},
         {{"xmtr_specific_status_0", 0}, {"xmtr_specific_status_1", 0}, {"xmtr_specific_status_2", 0},
          {"xmtr_specific_status_3", 0}, {"xmtr_specific_status_4", 0}, {"xmtr_specific_status_5", 0}}},
        {"read_display_format", {{"format_table_index", 0}}, {{"format_table_index", 0}, {"format", 2}}},
        {"read_display_format", {{"format_table_index", 88}}, {{"format", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Rig rig;
        auto x = rig.send(c.command, std::nullopt, c.settings);
        ASSERT_EQ(x.outcome.kind, host::ReplyOutcome::Kind::Stored);
        EXPECT_EQ(Rig::code(x), 0);
        expect_values(rig, c.expected);
    }
}

TEST(DeviceCommands, DynamicVariablesFollowTheMeasuredLevel) {
    Rig rig;
    // The level after 200 s of virtual time; PV in percent of the span, current 4 to 20 mA.
    rig.device->clock().advance(std::chrono::seconds(200));
    auto x1 = rig.send("read_pv");
    EXPECT_EQ(rig.get("parCustomerUnit"), ddk::Value(57));
    const double pv = rig.real("parMeasuredValue");
    EXPECT_NEAR(pv, rig.device->true_level() / 12000.0 * 100.0, 0.05);
    EXPECT_GT(pv, 10.0);
    EXPECT_LT(pv, 90.0);

    rig.send("read_pv_current_and_percent_range");
    EXPECT_NEAR(rig.real("percent_range"), pv, 0.05);
    EXPECT_NEAR(rig.real("parCurrentOutput"), 4.0 + 16.0 * rig.real("percent_range") / 100.0, 1e-3);

    rig.send("read_dynamic_variables_and_pv_current");
    EXPECT_NEAR(rig.real("parMeasuredValue"), pv, 0.05);
    EXPECT_NEAR(rig.real("parCurrentOutput"), 4.0 + 16.0 * rig.real("parMeasuredValue") / 100.0, 1e-3);
    EXPECT_EQ(Rig::code(x1), 0);
}

TEST(DeviceCommands, UniversalWritesReachTheDeviceOnceItIsUnlocked) {
    Rig rig;
    // Locked from the factory: every writing command answers "In write protect mode".
    auto refused = rig.send("write_message", std::nullopt, {{"message", "NEW TEXT"}});
    EXPECT_EQ(Rig::code(refused), 7);
    EXPECT_EQ(refused.outcome.kind, host::ReplyOutcome::Kind::StatusOnly);
    EXPECT_EQ(rig.device->universal().message, "SONDRIX M KTV 7X");

    rig.unlock();
    struct Case {
        std::string command;
        Values settings;
    };
    const std::vector<Case> cases = {
        {"write_message", {{"message", "TANK 7 - DIESEL"}}},
        {"write_tag_descriptor_date", {{"tag", "TK-12"}, {"descriptor", "TANK FARM NORTH"}, {"date", "2025-01-31"}}},
        {"write_final_assembly_number", {{"final_assembly_number", 123456}}},
        {"write_pv_damping_value", {{"parOutputDamping", 7.5}}},
        {"write_pv_units", {{"parCustomerUnit", 41}}},
        {"write_number_of_response_preambles", {{"response_preambles", 8}}},
        {"write_burst_command_number", {{"burst_command_number", 2}}},
        {"burst_mode_control", {{"burst_mode_select", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto x = rig.send(c.command, std::nullopt, c.settings);
        EXPECT_EQ(Rig::code(x), 0);
        EXPECT_EQ(x.outcome.kind, host::ReplyOutcome::Kind::Stored);
        EXPECT_TRUE(Rig::status(x) & device::status::kConfigChanged);
    }
    const auto& u = rig.device->universal();
    EXPECT_EQ(u.message, "TANK 7 - DIESEL");
    EXPECT_EQ(u.tag, "TK-12");
    EXPECT_EQ(u.descriptor, "TANK FARM NORTH");
    EXPECT_EQ(u.date, (std::array<std::uint8_t, 3>{31, 1, 125}));
    EXPECT_EQ(u.final_assembly_number, 123456u);
    EXPECT_EQ(rig.device->number(device::par::kOutputDamping), 7.5);
    EXPECT_EQ(rig.device->number(device::par::kCustomerUnit), 41);
    EXPECT_EQ(rig.device->number(device::par::kPreambles), 8);
    EXPECT_EQ(u.burst_command, 2);
    EXPECT_EQ(u.burst_mode, 1);

    // Read back through the read commands.
    rig.set("message", "");
    rig.send("read_message");
    EXPECT_EQ(rig.get("message"), ddk::Value("TANK 7 - DIESEL"));
    rig.send("read_tag_descriptor_date");
    EXPECT_EQ(rig.get("tag"), ddk::Value("TK-12"));
    EXPECT_EQ(rig.get("date"), ddk::Value((31 << 16) | (1 << 8) | 125));
    rig.send("read_pv_output_info");
    EXPECT_EQ(rig.get("parCustomerUnit"), ddk::Value(41));
    EXPECT_EQ(rig.get("write_protect"), ddk::Value(0));  // unlocked
    rig.send("read_final_assembly_number");
    EXPECT_EQ(rig.get("final_assembly_number"), ddk::Value(123456));
}

TEST(DeviceCommands, PollingAddressMovesTheDevice) {
    Rig rig;
    rig.unlock();
    auto x = rig.send("write_polling_address", std::nullopt, {{"polling_address", 3}});
    EXPECT_EQ(Rig::code(x), 0);
    EXPECT_EQ(rig.get("polling_address"), ddk::Value(3));
    EXPECT_EQ(rig.device->number(device::par::kCommAddress), 3);
    // Multidrop: the loop current stays at 4 mA and is reported fixed.
    rig.send("read_pv_current_and_percent_range");
    EXPECT_DOUBLE_EQ(rig.real("parCurrentOutput"), 4.0);

    // The device now answers command 0 at polling address 3 only.
    auto model = device_test::load();
    host::Session at0(*model, std::make_unique<host::InProcessTransport>(rig.device), {});
    EXPECT_THROW(at0.connect(), host::TransportError);
    host::SessionOptions three;
    three.polling_address = 3;
    host::Session at3(*model, std::make_unique<host::InProcessTransport>(rig.device), three);
    EXPECT_EQ(at3.connect().device_id, 0x00A3F1u);
    // An address beyond 15 is no selection.
    EXPECT_EQ(Rig::code(rig.send("write_polling_address", std::nullopt, {{"polling_address", 16}})), 2);
}

TEST(DeviceCommands, FixedCurrentModeRestartAndConfigurationFlag) {
    Rig rig;
    rig.unlock();
    auto fixed = rig.send("enter_exit_fixed_pv_current_mode", std::nullopt, {{"parCurrentOutput", 12.0}});
    EXPECT_EQ(Rig::code(fixed), 0);
    EXPECT_DOUBLE_EQ(rig.real("parCurrentOutput"), 12.0);
    rig.send("read_pv_current_and_percent_range", std::nullopt, {{"parCurrentOutput", 0.0}});
    EXPECT_DOUBLE_EQ(rig.real("parCurrentOutput"), 12.0);
    EXPECT_TRUE(rig.device->device_status() & device::status::kCurrentFixed);

    auto exit = rig.send("enter_exit_fixed_pv_current_mode", std::nullopt, {{"parCurrentOutput", 0.0}});
    EXPECT_EQ(Rig::code(exit), 0);
    EXPECT_FALSE(rig.device->fixed_current());

    // The unlock write set the configuration-changed flag; command 38 clears it.
    auto before = rig.send("read_pv");
    EXPECT_TRUE(Rig::status(before) & device::status::kConfigChanged);
    auto reset = rig.send("reset_configuration_change_flag");
    EXPECT_EQ(Rig::code(reset), 0);
    EXPECT_FALSE(Rig::status(reset) & device::status::kConfigChanged);
    EXPECT_FALSE(rig.device->config_changed());

    // Command 42: the reply first, then the restart, reported once as a cold start; fixed current
    // mode ends with it.
    rig.send("enter_exit_fixed_pv_current_mode", std::nullopt, {{"parCurrentOutput", 20.0}});
    auto restart = rig.send("perform_master_reset");
    EXPECT_EQ(Rig::code(restart), 0);
    EXPECT_FALSE(Rig::status(restart) & device::status::kColdStart);
    EXPECT_TRUE(Rig::status(rig.send("read_pv")) & device::status::kColdStart);
    EXPECT_FALSE(Rig::status(rig.send("read_pv")) & device::status::kColdStart);
    EXPECT_FALSE(rig.device->fixed_current());
}

TEST(DeviceCommands, AdditionalStatusReportsTheDiagnostics) {
    Rig rig;
    rig.unlock();
    ASSERT_EQ(rig.write_parameter(33, "parSimulation", 1), 0);  // level simulation on
    auto x = rig.send("read_additional_transmitter_status");
    EXPECT_EQ(rig.get("xmtr_specific_status_3"), ddk::Value(0x80));  // W621 simulation on
    EXPECT_TRUE(Rig::status(x) & device::status::kMoreStatus);
    EXPECT_EQ(rig.read_parameter(2), ddk::Value(621));  // the present error

    rig.device->set_condition(231, true);  // sensor defect: an alarm, so the device malfunctions
    x = rig.send("read_additional_transmitter_status");
    EXPECT_EQ(rig.get("xmtr_specific_status_1"), ddk::Value(0x08));
    EXPECT_TRUE(Rig::status(x) & device::status::kMalfunction);
    EXPECT_EQ(rig.read_parameter(2), ddk::Value(231));

    // A lost echo that has gone again stays as the previous error with its own bit.
    rig.device->set_condition(231, false);
    ASSERT_EQ(rig.write_parameter(33, "parSimulation", 0), 0);
    rig.device->set_condition(641, true);
    rig.send("read_additional_transmitter_status");
    EXPECT_EQ(rig.get("xmtr_specific_status_2"), ddk::Value(0x01 | 0x10));
    rig.device->set_condition(641, false);
    rig.send("read_additional_transmitter_status");
    EXPECT_EQ(rig.get("xmtr_specific_status_2"), ddk::Value(0x10));
    EXPECT_EQ(rig.read_parameter(3), ddk::Value(641));
    ASSERT_EQ(rig.write_parameter(111, "parClearLastError", 1), 0);
    rig.send("read_additional_transmitter_status");
    EXPECT_EQ(rig.get("xmtr_specific_status_2"), ddk::Value(0));
    EXPECT_EQ(rig.read_parameter(3), ddk::Value(0));
}

TEST(DeviceCommands, ParameterChannelReadsAndWritesEveryTransaction) {
    Rig rig;
    // Transaction 1: any parameter by number, in the current units.
    EXPECT_EQ(rig.read_parameter(371), ddk::Value("LT-101"));
    EXPECT_NEAR(rig.read_parameter(45).number(), 15.0, 1e-6);  // m
    EXPECT_EQ(rig.read_parameter(25), ddk::Value(45));
    // Transactions 3 and 4: the operation mode and the unlock parameter into their shadows.
    EXPECT_EQ(Rig::code(rig.send("read_index_parameter", 3)), 0);
    EXPECT_EQ(rig.get("parOperationMode_DIAGNOSTIC"), ddk::Value(0));
    EXPECT_EQ(Rig::code(rig.send("read_index_parameter", 4)), 0);
    EXPECT_EQ(rig.get("parOperationCode_DIAGNOSTIC"), ddk::Value(0));

    rig.unlock();
    EXPECT_EQ(rig.read_parameter(0), ddk::Value(716));
    // A unit change re-expresses every length: 15 m is 15000 mm.
    EXPECT_EQ(rig.write_parameter(25, "parDistanceUnit", 49), 0);
    EXPECT_NEAR(rig.read_parameter(45).number(), 15000.0, 1e-3);
    EXPECT_EQ(rig.write_parameter(45, "parEmptyCalibration", 14000.0), 0);
    EXPECT_NEAR(rig.device->number(device::par::kEmptyCalibration), 14000.0, 1e-3);
    EXPECT_EQ(rig.write_parameter(25, "parDistanceUnit", 45), 0);
    EXPECT_NEAR(rig.read_parameter(45).number(), 14.0, 1e-6);
    // The reply of 175 writes back into the same variable.
    auto x = rig.send("write_index_parameter", 1, {{"variable_array_index", 371}, {"parTagNumber", "TANK 7"}});
    EXPECT_EQ(Rig::code(x), 0);
    EXPECT_EQ(rig.device->text(device::par::kTagNumber), "TANK 7");

    // Transaction 2: a point of the linearisation table, in manual table entry only.
    auto refused = rig.send("write_index_parameter", 2,
                            {{"Lin2index", 212}, {"LEInputLevelManual_1_0", 1.5}, {"LE_InputVolume_1_0", 10.0}});
    EXPECT_EQ(Rig::code(refused), 16);
    ASSERT_EQ(rig.write_parameter(55, "parLinearisation", 241), 0);
    auto point = rig.send("write_index_parameter", 2,
                          {{"Lin2index", 243}, {"LEInputLevelManual_1_31", 1.5}, {"LE_InputVolume_1_31", 10.0}});
    EXPECT_EQ(Rig::code(point), 0);
    EXPECT_DOUBLE_EQ(rig.device->table()[31].level, 1500.0);
    EXPECT_DOUBLE_EQ(rig.device->table()[31].volume, 10.0);
    rig.set("LEInputLevelManual_1_31", 0.0);
    rig.send("read_index_parameter", 2, {{"Lin2index", 243}});
    EXPECT_DOUBLE_EQ(rig.real("LEInputLevelManual_1_31"), 1.5);
    EXPECT_DOUBLE_EQ(rig.real("LE_InputVolume_1_31"), 10.0);

    // Transactions 3 and 4 write the shadows' values.
    EXPECT_EQ(Rig::code(rig.send("write_index_parameter", 3, {{"parOperationMode_DIAGNOSTIC", 0}})), 0);
    EXPECT_EQ(Rig::code(rig.send("write_index_parameter", 4, {{"parOperationCode_DIAGNOSTIC", 0}})), 0);
    EXPECT_TRUE(rig.device->locked());
}
