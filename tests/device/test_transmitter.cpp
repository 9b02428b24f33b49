// The transmitter's own behaviour at the frame level: who may write what, the response codes of
// refused values, status bits, the moving measurement and what is derived from it, simulation,
// the linearisation table, addressing, wire time and the state file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "device/state_file.hpp"
#include "device/transmitter.hpp"

namespace {

using device::Transmitter;
using hart::Bytes;
namespace par = device::par;

Bytes number(std::uint16_t n) { return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }
Bytes with(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes flt(float f) {
    auto b = hart::encode_float(f);
    return Bytes(b.begin(), b.end());
}

// Sends a request to polling address 0 (or the address given) and returns the decoded reply.
std::optional<hart::Frame> ask(Transmitter& d, std::uint8_t command, const Bytes& data = {},
                               hart::Address address = hart::Address::polling_address(0)) {
    hart::Frame f;
    f.address = address;
    f.command = command;
    f.data = data;
    auto reply = d.handle(hart::encode(f));
    if (!reply.frame) return std::nullopt;
    return hart::decode(*reply.frame);
}
int code(Transmitter& d, std::uint8_t command, const Bytes& data = {}) {
    auto r = ask(d, command, data);
    return r ? r->data.at(0) : -1;
}
// Writes a parameter through command 175 and returns the response code.
int write(Transmitter& d, std::uint16_t parameter, const Bytes& value) { return code(d, 175, with(number(parameter), value)); }
int write_u(Transmitter& d, std::uint16_t parameter, std::uint64_t value, std::size_t width) {
    Bytes b;
    for (std::size_t i = width; i-- > 0;) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return write(d, parameter, b);
}
void unlock(Transmitter& d, std::uint16_t level) { ASSERT_EQ(write_u(d, par::kOperationCode, level, 2), 0); }

}  // namespace

TEST(DeviceBehaviour, UnlockLevelsDecideWhatMayBeWritten) {
    struct Case {
        std::uint16_t unlock;
        std::uint16_t parameter;
        int expected;
    };
    const Case cases[] = {
        {0, 36, 7},     {1234, 36, 7},  {716, 36, 0},   // parTankShape: user level
        {716, 171, 7},  {572, 171, 0},  {858, 171, 0},  // parFefThreshold: service level
        {572, 64, 7},   {858, 64, 0},                   // parDaaIndex1: debug level
        {858, 38, 7},   {858, 85, 7},                   // measured and factory values: never
        {0, 118, 0},    {0, 61, 0},                     // language and table number: always
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("unlock " + std::to_string(c.unlock) + ", parameter " + std::to_string(c.parameter));
        Transmitter d;
        if (c.unlock != 0) {
            ASSERT_EQ(write_u(d, par::kOperationCode, c.unlock, 2), 0);
        }
        const auto* p = device::find_parameter(c.parameter);
        const auto value = p->type == device::WireType::Float ? flt(1.0f)
                           : p->values.empty()                ? Bytes(p->width(), 1)
                                                              : Bytes(p->width(), static_cast<std::uint8_t>(p->values.back()));
        EXPECT_EQ(write(d, c.parameter, value), c.expected);
        EXPECT_EQ(d.locked(), c.unlock != 716 && c.unlock != 572 && c.unlock != 858);
    }
}

TEST(DeviceBehaviour, RefusedValuesGetTheirResponseCodes) {
    struct Case {
        const char* what;
        std::uint8_t command;
        Bytes data;
        int expected;
        int linearisation = 0;
        int level_mode = 0;
    };
    const std::vector<Case> cases = {
        {"no parameter 1", 175, with(number(1), {0}), 2},
        {"no parameter 39 to read", 174, number(39), 2},
        {"number cut short", 174, {0}, 5},
        {"value cut short", 175, with(number(45), {0x41, 0x20}), 5},
        {"empty calibration beyond 20 m", 175, with(number(45), flt(25.0f)), 3},
        {"empty calibration below 0", 175, with(number(45), flt(-1.0f)), 4},
        {"distance unit 46", 175, with(number(25), {46}), 9},
        {"PV unit 46 by command 44", 44, {46}, 2},
        {"address 16", 175, with(number(13), {16}), 3},
        {"3 preambles", 175, with(number(14), {3}), 4},
        {"table number 0", 175, with(number(61), {0}), 4},
        {"damping 10001 s", 34, flt(10001.0f), 3},
        {"damping -1 s", 34, flt(-1.0f), 4},
        {"damping cut short", 34, {0x40}, 5},
        {"21 response preambles", 59, {21}, 3},
        {"4 response preambles", 59, {4}, 4},
        {"loop current 23 mA", 40, flt(23.0f), 3},
        {"loop current 3 mA", 40, flt(3.0f), 4},
        {"burst option 4", 108, {4}, 2},
        {"burst mode 2", 109, {2}, 2},
        {"display format 5", 142, {5}, 2},
        {"not a NaN", 175, with(number(42), flt(std::nanf(""))), 3},
        {"a command the device lacks", 99, {}, 64},
        {"max. scale with the table on", 175, with(number(56), flt(50.0f)), 16, device::lin::kTableOn},
        {"PV unit while the level is in the distance unit", 175, with(number(26), {41}), 16, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Transmitter d;
        unlock(d, 858);
        d.set_number(par::kLinearisation, c.linearisation);
        d.set_number(par::kLevelUllageMode, c.level_mode);
        d.set_config_changed(false);
        EXPECT_EQ(code(d, c.command, c.data), c.expected);
        EXPECT_FALSE(d.config_changed()) << "a refused request changes nothing";
    }
}

TEST(DeviceBehaviour, GermanWhgModeRefusesAllButTheUnlockParameter) {
    Transmitter d;
    unlock(d, 716);
    ASSERT_EQ(write_u(d, par::kOperationMode, 1, 1), 0);
    EXPECT_TRUE(d.whg_mode());
    EXPECT_EQ(write_u(d, 36, 0, 1), 16);                        // a user parameter
    EXPECT_EQ(code(d, 17, Bytes(24, 0x20)), 16);                // the message
    EXPECT_EQ(code(d, 40, flt(12.0f)), 16);                     // fixed current
    EXPECT_EQ(write_u(d, par::kOperationCode, 0, 2), 0);        // the unlock parameter still is
    EXPECT_EQ(write_u(d, par::kOperationMode, 0, 1), 16);       // but not the mode itself
    EXPECT_EQ(write_u(d, par::kOperationCode, 47214, 2), 0);    // unless with the WHG service code
    EXPECT_EQ(write_u(d, par::kOperationMode, 0, 1), 0);
    EXPECT_FALSE(d.whg_mode());
    EXPECT_EQ(write_u(d, par::kOperationCode, 47214, 2), 3);    // outside WHG mode the limit is 47213
}

TEST(DeviceBehaviour, StatusBitsFollowWritesResetsAndTheLoop) {
    Transmitter d;
    auto status = [&](std::uint8_t command = 1) { return ask(d, command)->data.at(1); };
    EXPECT_TRUE(status() & device::status::kColdStart);  // power-up, reported once
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(write_u(d, 36, 0, 1), 7);
    EXPECT_FALSE(status() & device::status::kConfigChanged);
    unlock(d, 716);
    EXPECT_TRUE(status() & device::status::kConfigChanged);
    EXPECT_FALSE(status(38) & device::status::kConfigChanged);

    ASSERT_EQ(code(d, 40, flt(4.0f)), 0);
    EXPECT_TRUE(status() & device::status::kCurrentFixed);
    ASSERT_EQ(code(d, 40, flt(0.0f)), 0);
    EXPECT_FALSE(status() & device::status::kCurrentFixed);

    // A primary variable beyond the range saturates the output.
    ASSERT_EQ(write(d, par::k20mAValue, flt(10.0f)), 0);
    const auto s = status();
    EXPECT_TRUE(s & device::status::kCurrentSaturated);
    EXPECT_TRUE(s & device::status::kMoreStatus);  // W681
    EXPECT_EQ(d.actual_error(), 681);
    EXPECT_FLOAT_EQ(static_cast<float>(d.number(par::kCurrentOutput)), 20.5f);
    // A multidrop address fixes the current at 4 mA and refuses command 40.
    ASSERT_EQ(code(d, 6, {2}), 0);
    auto r = ask(d, 2, {}, hart::Address::polling_address(2));
    EXPECT_TRUE(r->data.at(1) & device::status::kCurrentFixed);
    EXPECT_EQ(hart::decode_float(std::span(r->data).subspan(2, 4)), 4.0f);
    EXPECT_EQ(ask(d, 40, flt(12.0f), hart::Address::polling_address(2))->data.at(0), 11);
}

TEST(DeviceBehaviour, LevelMovesSlowlyInsideTheCalibrationAndTheOutputsFollow) {
    Transmitter d;
    const double span = d.number(par::kFullCalibration), empty = d.number(par::kEmptyCalibration);
    double previous = d.true_level();
    double low = span, high = 0;
    for (int step = 0; step < 2160; ++step) {  // six hours in steps of 10 s
        d.clock().advance(std::chrono::seconds(10));
        const double level = d.true_level();
        low = std::min(low, level);
        high = std::max(high, level);
        EXPECT_LT(std::fabs(level - previous), 30.0) << "mm in 10 s at " << d.clock().seconds() << " s";
        previous = level;
        if (step % 180 == 0) {
            EXPECT_NEAR(d.number(par::kMeasuredLevel), level, 1e-9);
            EXPECT_NEAR(d.number(par::kMeasuredDistance), empty - level, 1e-9);
            const double percent = level / span * 100.0;
            EXPECT_NEAR(d.number(par::kMeasuredValue), percent, 1e-9);
            EXPECT_NEAR(d.number(par::kCurrentOutput), 4.0 + 0.16 * percent, 1e-9);
        }
    }
    EXPECT_GT(low, 0.1 * span);
    EXPECT_LT(high, 0.9 * span);
    EXPECT_GT(high - low, 0.4 * span);  // it does move

    // The speed is the level's rate of change.
    const double before = d.true_level();
    const double speed = d.number(par::kLevelSpeed);
    d.clock().advance(std::chrono::milliseconds(100));
    EXPECT_NEAR((d.true_level() - before) / 0.1, speed, 0.01 * std::fabs(speed) + 1e-3);

    // The wire carries lengths in the distance unit: the measured level in m.
    auto r = ask(d, 174, number(par::kMeasuredLevel));
    EXPECT_NEAR(hart::decode_float(std::span(r->data).subspan(2, 4)), d.number(par::kMeasuredLevel) / 1000.0, 0.02);
}

TEST(DeviceBehaviour, SimulationReplacesLevelVolumeOrCurrent) {
    Transmitter d;
    unlock(d, 716);
    ASSERT_EQ(write(d, par::kSimulationValueLevel, flt(6.0f)), 0);  // m
    ASSERT_EQ(write_u(d, par::kSimulation, 1, 1), 0);
    EXPECT_NEAR(d.number(par::kMeasuredLevel), 6000.0, 1e-3);
    EXPECT_NEAR(d.number(par::kMeasuredValue), 50.0, 1e-4);
    EXPECT_EQ(d.actual_error(), 621);

    ASSERT_EQ(write(d, par::kSimulationValueVolume, flt(25.0f)), 0);
    ASSERT_EQ(write_u(d, par::kSimulation, 2, 1), 0);
    EXPECT_NEAR(d.number(par::kMeasuredValue), 25.0, 1e-4);
    EXPECT_NEAR(d.number(par::kCurrentOutput), 8.0, 1e-4);

    ASSERT_EQ(write(d, par::kSimulationValueCurrent, flt(20.0f)), 0);
    ASSERT_EQ(write_u(d, par::kSimulation, 3, 1), 0);
    EXPECT_NEAR(d.number(par::kCurrentOutput), 20.0, 1e-4);
    EXPECT_TRUE(d.device_status() & device::status::kCurrentFixed);

    ASSERT_EQ(write_u(d, par::kSimulation, 0, 1), 0);
    EXPECT_EQ(d.actual_error(), 0);
}

TEST(DeviceBehaviour, LinearisationTableConvertsLevelToVolume) {
    Transmitter d;
    unlock(d, 716);
    ASSERT_EQ(write(d, par::k20mAValue, flt(1000.0f)), 0);
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kManual, 1), 0);
    // Manual entry through the table number: point 1 at 0 m / 0 l, point 2 at 12 m / 1000 l.
    ASSERT_EQ(write_u(d, par::kTableNumber, 2, 1), 0);
    ASSERT_EQ(write(d, par::kInputLevelManual, flt(12.0f)), 0);
    ASSERT_EQ(write(d, par::kInputVolume, flt(1000.0f)), 0);
    EXPECT_DOUBLE_EQ(d.table()[1].level, 12000.0);
    EXPECT_DOUBLE_EQ(d.table()[1].volume, 1000.0);
    // A single point is too few: the device warns and stays linear (0 to 100 %).
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kTableOn, 1), 0);
    d.table()[1] = {};
    EXPECT_EQ(d.actual_error(), 611);
    EXPECT_NEAR(d.number(par::kMeasuredValue), d.true_level() / 120.0, 1e-9);
    // A rising table through the parameter channel's points (212 + k), then interpolation.
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kManual, 1), 0);
    ASSERT_EQ(write(d, device::kFirstTablePoint + 1, with(flt(6.0f), flt(200.0f))), 0);
    ASSERT_EQ(write(d, device::kFirstTablePoint + 2, with(flt(12.0f), flt(1000.0f))), 0);
    EXPECT_EQ(write(d, device::kFirstTablePoint + 3, with(flt(40.0f), flt(1.0f))), 3);  // beyond the 22 m of the table
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kTableOn, 1), 0);
    EXPECT_EQ(d.actual_error(), 0);
    d.set_number(par::kSimulationValueLevel, 3000);
    d.set_number(par::kSimulation, 1);
    EXPECT_NEAR(d.number(par::kMeasuredValue), 100.0, 1e-9);
    d.set_number(par::kSimulationValueLevel, 9000);
    EXPECT_NEAR(d.number(par::kMeasuredValue), 600.0, 1e-9);
    // A table that falls back is no curve.
    d.table()[2].level = 5000;
    EXPECT_EQ(d.actual_error(), 601);
    // Clearing the table empties it and makes the device linear again.
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kClearTable, 1), 0);
    EXPECT_EQ(d.number(par::kLinearisation), device::lin::kLinear);
    EXPECT_DOUBLE_EQ(d.table()[1].volume, 0.0);
    // A lying cylinder half full holds half its volume.
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kHorizontalCylinder, 1), 0);
    ASSERT_EQ(write(d, par::kCylinderVessel, flt(12.0f)), 0);
    d.set_number(par::kSimulationValueLevel, 6000);
    EXPECT_NEAR(d.number(par::kMeasuredValue), 50.0, 1e-9);
}

TEST(DeviceBehaviour, SettingsThatActOnOthers) {
    Transmitter d;
    unlock(d, 716);
    // A new level/ullage mode starts linear, in the distance unit for modes 1 and 3.
    ASSERT_EQ(write_u(d, par::kLinearisation, device::lin::kManual, 1), 0);
    ASSERT_EQ(write_u(d, par::kLevelUllageMode, 1, 1), 0);
    EXPECT_EQ(d.number(par::kLinearisation), 0);
    EXPECT_EQ(d.number(par::kCustomerUnit), 45);
    EXPECT_NEAR(d.number(par::kMeasuredValue), d.true_level() / 1000.0, 1e-9);  // m
    ASSERT_EQ(write_u(d, par::kDistanceUnit, 49, 1), 0);
    EXPECT_EQ(d.number(par::kCustomerUnit), 49);
    ASSERT_EQ(write_u(d, par::kLevelUllageMode, 2, 1), 0);
    EXPECT_EQ(d.number(par::kCustomerUnit), 57);
    EXPECT_NEAR(d.number(par::kMeasuredValue), (12000.0 - d.true_level()) / 120.0, 1e-9);  // ullage in %

    // A mapping record runs for ten seconds, then the customer map is valid.
    ASSERT_EQ(write_u(d, par::kStartMappingRecord, 1, 1), 0);
    EXPECT_EQ(d.actual_error(), 512);
    d.clock().advance(std::chrono::seconds(11));
    EXPECT_EQ(d.actual_error(), 0);
    EXPECT_EQ(d.number(par::kCustomerMappingValid), 1);
    EXPECT_EQ(d.number(par::kStartMappingRecord), 0);

    // The reset code 333 brings back the factory settings and keeps the unlock state.
    ASSERT_EQ(write(d, par::kEmptyCalibration, flt(9000.0f)), 0);
    ASSERT_EQ(write_u(d, par::kReset, 333, 2), 0);
    EXPECT_EQ(d.number(par::kEmptyCalibration), 15000);
    EXPECT_EQ(d.number(par::kDistanceUnit), 45);
    EXPECT_EQ(d.number(par::kReset), 0);
    EXPECT_FALSE(d.locked());

    // A lost echo holds the output for the delay time, then signals the alarm (MIN, 3.6 mA).
    const double held = d.number(par::kCurrentOutput);
    d.set_condition(641, true);
    d.clock().advance(std::chrono::seconds(30));
    EXPECT_NEAR(d.number(par::kCurrentOutput), held, 1e-9);
    d.clock().advance(std::chrono::seconds(31));
    EXPECT_DOUBLE_EQ(d.number(par::kCurrentOutput), 3.6);
}

TEST(DeviceBehaviour, AddressingAndFramesNotForTheDevice) {
    Transmitter d;
    const auto own = hart::Address::unique_address(0x5A, 0x3C, 0x00A3F1);
    EXPECT_TRUE(ask(d, 1, {}, own));
    EXPECT_FALSE(ask(d, 1, {}, hart::Address::polling_address(1)));
    EXPECT_FALSE(ask(d, 1, {}, hart::Address::unique_address(0x5A, 0x3C, 0x00A3F2)));
    // The broadcast address: command 11 with the device's tag only.
    const auto broadcast = hart::Address::unique_address(0, 0, 0);
    auto tag = hart::pack_ascii("LT-101", 8);
    auto r = ask(d, 11, tag, broadcast);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address.device_id, 0x00A3F1u);
    EXPECT_EQ(r->data.at(2), 254);
    EXPECT_FALSE(ask(d, 11, hart::pack_ascii("OTHER", 8), broadcast));
    EXPECT_FALSE(ask(d, 0, {}, broadcast));

    // A damaged frame to this device gets a communication error (longitudinal parity).
    hart::Frame f;
    f.address = own;
    f.command = 1;
    auto bytes = hart::encode(f);
    bytes.back() ^= 0x55;
    auto reply = d.handle(bytes);
    ASSERT_TRUE(reply.frame);
    auto decoded = hart::decode(*reply.frame);
    EXPECT_EQ(decoded.data, (Bytes{0x88, 0x00}));
    // Noise, a truncated frame and a reply frame get nothing.
    EXPECT_FALSE(d.handle(Bytes{0xFF, 0xFF, 0x13, 0x37}).frame);
    bytes = hart::encode(f);
    bytes.pop_back();
    EXPECT_FALSE(d.handle(bytes).frame);
    f.type = hart::FrameType::Reply;
    f.data = {0, 0};
    EXPECT_FALSE(d.handle(hart::encode(f)).frame);
}

TEST(DeviceBehaviour, EachTransactionTakesItsTimeOnTheLink) {
    Transmitter d;
    hart::Frame f;
    f.command = 1;
    const auto before = d.clock().now();
    auto reply = d.handle(hart::encode(f, 5));
    // 5 preambles and 5 bytes out, 5 preambles and 12 bytes back, 11 bits a byte at 1200 bit/s,
    // and the device's turnaround.
    const auto expected = device::wire_time(10) + device::wire_time(17) + device::kTurnaround;
    EXPECT_EQ(reply.wire, expected);
    EXPECT_EQ(d.clock().now() - before, expected);
    EXPECT_NEAR(std::chrono::duration<double>(expected).count(), 27 * 11 / 1200.0 + 0.020, 1e-6);
    EXPECT_EQ(d.wire_total(), expected);

    // The reply comes after the number of preambles set by command 59.
    unlock(d, 716);
    ASSERT_EQ(code(d, 59, {9}), 0);
    reply = d.handle(hart::encode(f, 5));
    EXPECT_EQ(std::count(reply.frame->begin(), reply.frame->begin() + 10, 0xFF), 9);
}

TEST(DeviceBehaviour, StateFileKeepsTheParametersAcrossRestarts) {
    const auto dir = std::filesystem::temp_directory_path() / ("ktv_state." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "device.json").string();

    Transmitter d;
    EXPECT_FALSE(device::load_state(d, path));  // no file yet: nothing changes
    unlock(d, 716);
    ASSERT_EQ(write(d, par::kEmptyCalibration, flt(14.5f)), 0);
    ASSERT_EQ(write(d, par::kTagNumber, hart::pack_ascii("TANK 9", 16)), 0);
    ASSERT_EQ(code(d, 17, hart::pack_ascii("KEPT MESSAGE", 32)), 0);
    d.table()[3] = {4000, 321.5};
    EXPECT_EQ(d.config_change_counter(), 4);  // every accepted write moves it
    device::save_state(d, path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left";

    Transmitter again;
    ASSERT_TRUE(device::load_state(again, path));
    EXPECT_DOUBLE_EQ(again.number(par::kEmptyCalibration), 14500.0);
    EXPECT_EQ(again.text(par::kTagNumber), "TANK 9");
    EXPECT_EQ(again.universal().message, "KEPT MESSAGE");
    EXPECT_DOUBLE_EQ(again.table()[3].volume, 321.5);
    EXPECT_FALSE(again.locked());
    EXPECT_TRUE(again.config_changed());
    EXPECT_EQ(again.config_change_counter(), 4);

    // A damaged file is refused whole.
    for (const char* text : {"{ not json", R"({"format": 1, "parameters": {"parNoSuch": 1}})",
                             R"({"format": 1, "parameters": {"parEmptyCalibration": 1.0, "parTagNumber": 5}})",
                             R"({"format": 1, "table": [[1, 2]]})", R"({"format": 7})"}) {
        SCOPED_TRACE(text);
        std::ofstream(path) << text;
        Transmitter fresh;
        EXPECT_THROW(device::load_state(fresh, path), device::StateError);
        EXPECT_DOUBLE_EQ(fresh.number(par::kEmptyCalibration), 15000.0);
    }
    std::filesystem::remove_all(dir);
}
