// The transmitter's parameter table against the component: the same parameter numbers, and for
// every one the same variable, wire type and width in command 174 (computed by the host with
// variable_array_index set to the number), and the same enumeration values.
#include <set>

#include "device/parameters.hpp"
#include "host/link/command_engine.hpp"
#include "rig.hpp"

namespace {

std::int32_t type_code(device::WireType t) {
    switch (t) {
        case device::WireType::Float: return 0;
        case device::WireType::Integer: return 2;
        case device::WireType::Unsigned: return 3;
        case device::WireType::Enumerated: return 4;
        case device::WireType::PackedAscii: return 8;
    }
    return -1;
}

class Reader : public device::ParameterReader {
public:
    double number(std::uint16_t p) const override { return device::find_parameter(p)->factory; }
};

}  // namespace

TEST(DeviceParameterTable, MatchesTheComponentsParameterChannel) {
    auto model = device_test::load();
    host::CommandEngine engine(*model);

    std::set<int> component_numbers, device_numbers;
    for (const auto& e : model->compute_array("variable_array_val")->Elements->entries) component_numbers.insert(e->Index);
    for (const auto& p : device::parameters()) device_numbers.insert(p.number);
    EXPECT_EQ(device::parameters().size(), 152u);
    EXPECT_EQ(component_numbers, device_numbers);

    for (const auto& p : device::parameters()) {
        SCOPED_TRACE(std::to_string(p.number) + " " + std::string(p.name));
        model->set_value("variable_array_index", p.number);
        const auto read = engine.plan("read_index_parameter", 1);
        ASSERT_TRUE(read.reply.complete()) << read.reply.unresolved;
        ASSERT_EQ(read.reply.fields.size(), 3u);
        const auto& field = read.reply.fields[2];
        ASSERT_EQ(field.variables.size(), 1u);
        EXPECT_EQ(field.variables[0].name, p.name);
        EXPECT_EQ(field.variables[0].type, type_code(p.type));
        if (p.type != device::WireType::Float) {
            EXPECT_EQ(field.variables[0].size, p.size);  // a FLOAT has no size of its own
        }
        EXPECT_EQ(field.width, p.width());
        const auto write = engine.plan("write_index_parameter", 1);
        EXPECT_EQ(write.request.size, 2 + p.width());
        EXPECT_EQ(write.reply.size, 2 + p.width());

        // The values the device accepts are the component's enumeration.
        if (p.type == device::WireType::Enumerated) {
            std::set<std::int64_t> component, own(p.values.begin(), p.values.end());
            for (const auto& e : model->compute_variable(std::string(p.name))->TypeDef->enums) component.insert(e->Value);
            EXPECT_EQ(own, component);
        }
    }
}

TEST(DeviceParameterTable, FactorySettingsLieWithinTheDevicesOwnLimits) {
    const Reader factory;
    for (const auto& p : device::parameters()) {
        SCOPED_TRACE(std::string(p.name));
        if (p.is_text()) {
            EXPECT_LE(p.factory_text.size(), p.size);
            continue;
        }
        if (const auto min = p.min.at(factory)) {
            EXPECT_GE(p.factory, *min);
        }
        if (const auto max = p.max.at(factory)) {
            EXPECT_LE(p.factory, *max);
        }
        if (!p.values.empty()) {
            EXPECT_NE(std::find(p.values.begin(), p.values.end(), static_cast<std::int64_t>(p.factory)), p.values.end());
        }
    }
    // A radar for 20 m, calibrated inside it, linear in percent.
    EXPECT_EQ(device::find_parameter("parAbsMaxMessDist")->factory, 20000);
    EXPECT_LT(device::find_parameter("parEmptyCalibration")->factory, 20000);
    EXPECT_LT(device::find_parameter("parFullCalibration")->factory, device::find_parameter("parEmptyCalibration")->factory);
    EXPECT_EQ(device::find_parameter("parLinearisation")->factory, 0);
    EXPECT_EQ(device::find_parameter("parCustomerUnit")->factory, 57);
    EXPECT_EQ(device::find_parameter("parDistanceUnit")->factory, 45);
}
