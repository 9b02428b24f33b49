// Methods of the component run by the host against the simulated transmitter.
#include "device/faults.hpp"
#include "host/methods/method_runtime.hpp"
#include "host/methods/session_sender.hpp"
#include "rig.hpp"

namespace {

struct MethodsOnDevice : ::testing::Test {
    device_test::Rig rig;
    host::SessionSender sender{*rig.session};
    std::vector<std::string> traced;
    std::vector<std::int64_t> progress;
    bool confirm = true;

    host::MethodCallbacks callbacks() {
        host::MethodCallbacks c;
        c.acknowledge = [this](const std::string&) { return confirm; };
        c.trace = [this](const nlohmann::ordered_json& r) {
            traced.push_back(r["method"].get<std::string>() + " " + r["op"].get<std::string>());
            if (r["op"] == "AssignLong" && r["args"][0] == "ProgressCallback_StdLin")
                progress.push_back(r["args"][1].get<std::int64_t>());
        };
        return c;
    }
    host::MethodOutcome run(const std::string& method) {
        return host::run_method(*rig.model, method, &sender, callbacks());
    }
};

}  // namespace

TEST_F(MethodsOnDevice, ReadTableFromDeviceReadsAllPointsWithProgress) {
    rig.set("parOperationCode", 716);
    auto out = run("ReadTableFromDevice_StdLin");
    ASSERT_TRUE(out.completed) << out.reason;
    // Reset to 0, one step per point from 1 to 32, then 0 again.
    std::vector<std::int64_t> expected{0};
    for (std::int64_t i = 1; i <= 32; ++i) expected.push_back(i);
    expected.push_back(0);
    EXPECT_EQ(progress, expected);
    // The points the device holds are now the host's.
    for (int i = 0; i < 32; ++i) {
        EXPECT_FALSE(rig.get("LEInputLevelManual_1_" + std::to_string(i)).is_empty()) << i;
        EXPECT_FALSE(rig.get("LE_InputVolume_1_" + std::to_string(i)).is_empty()) << i;
    }
}

TEST_F(MethodsOnDevice, ACommunicationErrorAtTheTenthPointAbortsTheReadAndRunsItsAbortMethod) {
    rig.device->faults().add(device::parse_fault("174.2@10=comm"));
    auto out = run("ReadTableFromDevice_StdLin");
    EXPECT_FALSE(out.completed);
    EXPECT_NE(out.reason.find("communication error"), std::string::npos) << out.reason;
    EXPECT_NE(std::find(traced.begin(), traced.end(), "abort_ReadTableFromDevice_StdLin SaveValues"), traced.end());
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 11), 0);  // no point after the tenth
}

TEST_F(MethodsOnDevice, ResetConfigChangedFlagClearsTheDeviceBit) {
    rig.unlock();
    ASSERT_EQ(rig.write_parameter(25, "parDistanceUnit", 49), 0);
    EXPECT_EQ(device_test::Rig::status(rig.send("read_pv")) & 64, 64);
    confirm = false;
    EXPECT_FALSE(run("Reset_Config_changed_Flag").completed);
    EXPECT_EQ(device_test::Rig::status(rig.send("read_pv")) & 64, 64);
    confirm = true;
    EXPECT_TRUE(run("Reset_Config_changed_Flag").completed);
    EXPECT_EQ(device_test::Rig::status(rig.send("read_pv")) & 64, 0);
}

TEST_F(MethodsOnDevice, ReadMaxDistRefreshesTheSpecialDistance) {
    rig.set("parDistanceUnit", 45);
    auto out = run("read_MaxDist");
    ASSERT_TRUE(out.completed) << out.reason;
    auto m = rig.real("parAbsMaxMessDist");
    EXPECT_GT(m, 0.0);
    EXPECT_DOUBLE_EQ(rig.real("parAbsMaxMessDist_special"), static_cast<double>(static_cast<float>(m * 1000)));
}
