// The host's workflows against the simulated transmitter behind its HART-IP server on loopback,
// over TCP and UDP: what a technician does through a gateway must end as it does in process.
#include <gtest/gtest.h>

#include "device/rig.hpp"
#include "device/server_thread.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/workflows/workflows.hpp"
#include "support/device_state.hpp"

namespace {

struct HartIpRig {
    device_test::ServerThread server;
    std::unique_ptr<host::DeviceModel> model = device_test::load();
    std::unique_ptr<host::Session> session;
    std::unique_ptr<host::CommandIndex> index;

    explicit HartIpRig(bool udp) : server(device_test::loopback(udp)) {
        host::HartIpClientOptions options;
        options.udp = udp;
        session = std::make_unique<host::Session>(*model,
                                                  std::make_unique<host::HartIpClient>(server.endpoint(), options));
        session->connect();
        index = std::make_unique<host::CommandIndex>(*model);
    }
    // Works on the served device while the server leaves it alone.
    template <class F>
    auto on_device(F f) {
        std::lock_guard guard(server.lock);
        return f(server.device);
    }
    nlohmann::json state() {
        return on_device([](device::Transmitter& d) {
            auto j = test::device_state(d);
            j.erase("config_changed");  // every accepted write sets it
            return j;
        });
    }
    void set(const std::string& name, const std::string& text) {
        host::set_online(*model, *session, *index, name, host::check_new_value(*model, name, text));
    }
};

class WorkflowOverHartIp : public ::testing::TestWithParam<bool> {};

TEST_P(WorkflowOverHartIp, UploadThenDownloadLeavesTheDeviceAsItWas) {
    HartIpRig r(GetParam());
    const auto before = r.state();
    const auto data = host::upload(*r.model, *r.session, *r.index);
    EXPECT_EQ(data.identity["tag"], "LT-101");
    r.on_device([](device::Transmitter& d) {
        d.set_number(device::par::kDistanceUnit, 44);
        d.set_number(device::par::kOutputDamping, 7);
    });
    const auto summary = host::download(*r.model, *r.session, *r.index, data);
    EXPECT_GE(summary.written, 2u);
    EXPECT_EQ(summary.refused, 0u);
    test::expect_same_state(before, r.state());
    EXPECT_TRUE(r.on_device([](device::Transmitter& d) { return d.locked(); }));
}

TEST_P(WorkflowOverHartIp, ADownloadVetoedInWhgModeChangesNothing) {
    HartIpRig r(GetParam());
    auto data = host::upload(*r.model, *r.session, *r.index);
    data.set("parDistanceUnit", 44);
    r.on_device([](device::Transmitter& d) { d.set_number(device::par::kOperationMode, 1); });
    const auto before = r.state();
    try {
        host::download(*r.model, *r.session, *r.index, data);
        FAIL() << "download in WHG mode";
    } catch (const host::WorkflowError& e) {
        EXPECT_STREQ(e.what(), "Download aborted, device is in WHG Mode.");
    }
    test::expect_same_state(before, r.state());
}

TEST_P(WorkflowOverHartIp, SettingTheDistanceUnitWritesItsParameterAndRereadsWhatDependsOnIt) {
    HartIpRig r(GetParam());
    r.set("parOperationCode", "716");
    r.model->values().set("parEmptyCalibration", ddk::Value());  // not read yet
    r.model->values().set("parAbsMaxMessDist_special", ddk::Value());
    r.set("parDistanceUnit", "ft");
    EXPECT_EQ(r.on_device([](device::Transmitter& d) { return d.distance_unit(); }), 44);
    EXPECT_NEAR(r.model->values().get("parEmptyCalibration").number(), 15.0 / 0.3048, 1e-3);
    EXPECT_FALSE(r.model->values().get("parAbsMaxMessDist_special").is_empty());  // read_MaxDist ran
}

INSTANTIATE_TEST_SUITE_P(Transports, WorkflowOverHartIp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

}  // namespace
