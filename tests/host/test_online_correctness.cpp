// The host decides only on values it has read: writability, limits, units and method branches
// come from the device (or the data set offline), a data set is checked whole before anything is
// sent, and a download ends with the device holding what the data set says, verified by reading
// back. In process and over HART-IP.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "device/rig.hpp"
#include "device/server_thread.hpp"
#include "host/hartip_client.hpp"
#include "host/interrupt.hpp"
#include "host/profile.hpp"
#include "host/workflows.hpp"

namespace {

using device_test::Rig;
namespace par = device::par;

// A host in a new process: a fresh model that has read nothing, and its command index.
struct Host {
    std::unique_ptr<host::DeviceModel> model = device_test::load();
    std::unique_ptr<host::Session> session;
    std::unique_ptr<host::CommandIndex> index;

    explicit Host(std::unique_ptr<host::Transport> transport) {
        session = std::make_unique<host::Session>(*model, std::move(transport));
        session->connect();
        index = std::make_unique<host::CommandIndex>(*model);
    }
    explicit Host(std::shared_ptr<device::Transmitter> device)
        : Host(std::make_unique<host::InProcessTransport>(std::move(device))) {}

    host::SetReport set(const host::Assignments& a) {
        return host::set_assignments_online(*model, *session, *index, a);
    }
    host::DataSet upload() { return host::upload(*model, *session, *index); }
    host::DownloadSummary download(const host::DataSet& d) { return host::download(*model, *session, *index, d); }
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

bool same(const ddk::Value& a, const ddk::Value& b) {
    if (a.is_number() && b.is_number())
        return std::abs(a.number() - b.number()) <= 1e-6 * std::max({1.0, std::abs(a.number()), std::abs(b.number())});
    if (a.is_text() && b.is_text()) return a.as_text() == b.as_text();
    return false;
}

// The variables of the upload menu that are writable under the data set's own configuration
// with the device unlocked (the unlock parameter aside): what a download must bring over.
std::vector<std::string> configuration_of(const host::DataSet& data) {
    auto model = device_test::load();
    host::apply_dataset(*model, data);
    host::UnlockedView unlocked(*model);
    std::vector<std::string> names;
    auto menu = model->compute_menu(host::kProfile.upload_menu);
    for (const auto& item : menu->Items->entries) {
        if (!item->Ref || item->Ref->Kind != ddk::kVariable || item->Qualifier(ddk::kQualifierReadOnly)) continue;
        const auto& n = item->Ref->Name;
        auto def = model->compute_variable(n);
        if (host::is_local(*def) || !def->Validity || !data.find(n)) continue;
        if (def->handling && !(*def->handling)[ddk::kHandlingWrite]) continue;
        if (n == "parOperationCode") continue;
        names.push_back(n);
    }
    return names;
}

struct Configuration {
    const char* name;
    std::function<void(device::Transmitter&)> setup;
};

const Configuration kConfigurations[] = {
    {"metric",
     [](device::Transmitter& d) {
         d.set_number(par::kOutputDamping, 7);
         d.set_number(par::kEmptyCalibration, 14000);
         d.set_number(par::kFullCalibration, 3000);
     }},
    // The calibrations equal the fresh device's numbers in another unit: they must not pass as unchanged.
    {"imperial",
     [](device::Transmitter& d) {
         d.set_number(par::kDistanceUnit, 44);
         d.set_number(par::kEmptyCalibration, 15 * 304.8);
         d.set_number(par::kFullCalibration, 12 * 304.8);
     }},
    {"whg", [](device::Transmitter& d) { d.set_number(par::kOperationMode, 1); }},
    {"table",
     [](device::Transmitter& d) {
         d.set_number(par::kLevelUllageMode, 0);
         for (int k = 0; k < 32; ++k) d.table()[static_cast<std::size_t>(k)] = {250.0 * (k + 1), 3.0 * k};
         d.set_number(par::kLinearisation, 4);
     }},
    {"ullage-customer",
     [](device::Transmitter& d) {
         d.set_number(par::kLevelUllageMode, 2);
         for (int k = 0; k < 32; ++k) d.table()[static_cast<std::size_t>(k)] = {300.0 * (k + 1), 2.0 * k};
     }},
    {"ullage-distance", [](device::Transmitter& d) { d.set_number(par::kLevelUllageMode, 3); }},
};

class DownloadInvariant : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(DownloadInvariant, TheDeviceEndsAsTheDataSetSays) {
    const auto& config = kConfigurations[std::get<0>(GetParam())];
    const bool hartip = std::get<1>(GetParam());
    SCOPED_TRACE(config.name);
    auto source = std::make_shared<device::Transmitter>();
    config.setup(*source);
    const auto data = Host(source).upload();

    std::optional<device_test::ServerThread> server;
    std::unique_ptr<Host> target;
    if (hartip) {
        server.emplace(device_test::loopback(false));
        target = std::make_unique<Host>(std::make_unique<host::HartIpClient>(server->endpoint()));
    } else {
        target = std::make_unique<Host>(std::make_shared<device::Transmitter>());
    }
    const auto summary = target->download(data);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();

    // A new host uploads the device: every variable of the configuration equals the data set.
    std::unique_ptr<Host> check;
    if (hartip) check = std::make_unique<Host>(std::make_unique<host::HartIpClient>(server->endpoint()));
    const auto after = hartip ? check->upload() : Host(std::make_shared<device::Transmitter>(*[&] {
        auto* t = dynamic_cast<host::InProcessTransport*>(&target->session->transport());
        return &t->device();
    }())).upload();
    for (const auto& n : configuration_of(data)) {
        const auto* want = data.find(n);
        const auto* got = after.find(n);
        ASSERT_TRUE(got) << n;
        EXPECT_TRUE(same(*want, *got)) << n << ": data set " << host::format_value(*want) << ", device "
                                       << host::format_value(*got);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, DownloadInvariant,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kConfigurations))),
                                            ::testing::Bool()));

// A device that answers every write as done but keeps its damping as it was.
class KeepsItsDamping final : public host::Transport {
public:
    explicit KeepsItsDamping(std::shared_ptr<device::Transmitter> d) : device_(d), inner_(std::move(d)) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const double kept = device_->number(par::kOutputDamping);
        auto reply = inner_.exchange(request);
        device_->set_number(par::kOutputDamping, kept);
        return reply;
    }
    std::string describe() const override { return "a device that keeps its damping"; }

private:
    std::shared_ptr<device::Transmitter> device_;
    host::InProcessTransport inner_;
};

TEST(DownloadVerification, ADeviceThatDoesNotKeepAValueIsReportedByName) {
    auto device = std::make_shared<device::Transmitter>();
    auto data = Host(device).upload();
    data.set("parOutputDamping", ddk::Value(9.0));
    Host h(std::make_unique<KeepsItsDamping>(device));
    const auto summary = h.download(data);
    EXPECT_EQ(summary.written, 1u);
    ASSERT_EQ(summary.mismatches.size(), 1u);
    EXPECT_EQ(summary.mismatches[0].rfind("parOutputDamping: the device holds ", 0), 0u) << summary.mismatches[0];
}

TEST(DataSetCheck, EveryBadValueIsNamedBeforeAnythingIsSent) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(device);
    const auto good = h.upload();
    const std::pair<const char*, ddk::Value> bad[] = {
        {"parOutputDamping", ddk::Value(ddk::Null{})},
        {"parEmptyCalibration", ddk::Value(std::string("abc"))},
        {"parFullCalibration", ddk::Value(1e300)},
        {"parDistanceUnit", ddk::Value(45.5)},
        {"parDistanceUnit", ddk::Value(12LL)},
        {"tag", ddk::Value(std::string("lower"))},
        {"tag", ddk::Value(std::string("TOO LONG TAG"))},
        {"tag", ddk::Value(std::string("T\xC3\x84NK"))},
        {"date", ddk::Value(std::string("2024-02-30"))},
    };
    for (const auto& [name, value] : bad) {
        auto data = good;
        data.set(name, value);
        if (std::string(name) != "parOutputDamping")
            data.set("parOutputDamping", ddk::Value(12.0));  // a good change beside the bad one
        const auto sent = device->transactions();
        const auto error = error_of([&] { h.download(data); });
        EXPECT_NE(error.find(std::string(name) + ": "), std::string::npos) << name << ": " << error;
        EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
        EXPECT_EQ(device->transactions(), sent) << name;
        EXPECT_TRUE(device->locked());
    }
    // All at once: a line each.
    auto data = good;
    data.set("parFullCalibration", ddk::Value(1e300));
    data.set("tag", ddk::Value(std::string("lower")));
    const auto error = error_of([&] { h.download(data); });
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 2) << error;
}

TEST(DataSetCheck, TableValuesAndOfflineSetsAreCheckedToo) {
    auto model = device_test::load();
    auto data = Host(std::make_shared<device::Transmitter>()).upload();
    host::apply_dataset(*model, data);
    EXPECT_NE(error_of([&] { host::lin_edit_point(*model, 3, {1e39, 1}); }).find("LEInputLevelManual_1_3"),
              std::string::npos);
    EXPECT_NE(error_of([&] { host::lin_edit_import(*model, {{0, 0}, {1, 1e39}}); }).find("row 2"), std::string::npos);
    EXPECT_EQ(host::lin_edit_point(*model, 1, {2.5, 43})[1].volume, 43);
    for (const auto& [text, k] : std::vector<std::pair<std::string, int>>{{"01", 1}, {"+1", 1}, {"31", 31}, {"0", 0}})
        EXPECT_EQ(host::parse_lin_point(text), k) << text;
    for (const char* text : {"32", "-1", "x", "1.5"}) EXPECT_THROW(host::parse_lin_point(text), host::UsageError) << text;
    EXPECT_THROW(host::set_assignments_offline(*model, data, {{"parOutputDamping", "1e39"}}), host::UsageError);
}

// A number the device's 4-byte float would turn into 0 or a denormal is refused, not sent as
// another value; a code that is no 32-bit integer names no enumeration entry (and is never
// converted to one).
TEST(DataSetCheck, NumbersTheDeviceCannotHoldAreRefused) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    Host h(device);
    const double before = device->number(par::kOutputDamping);
    const std::pair<const char*, const char*> cases[] = {
        {"1e-50", "is too close to 0 for the device's 4-byte float (it would be sent as 0"},
        {"-1e-50", "is too close to 0 for the device's 4-byte float (it would be sent as -0"},
        {"1e-40", "is too close to 0 for the device's 4-byte float (it would be sent as 9.99995e-41"},
        {"1e39", "does not fit a 4-byte float"},
    };
    for (const auto& [text, fault] : cases) {
        const auto error = error_of([&] { h.set({{"parOutputDamping", text}}); });
        EXPECT_NE(error.find(std::string("parOutputDamping: '") + text + "' " + fault), std::string::npos)
            << text << ": " << error;
        EXPECT_EQ(device->number(par::kOutputDamping), before) << text;
    }
    // The smallest normal float is a value like any other.
    EXPECT_EQ(error_of([&] { h.set({{"parOutputDamping", "1.2e-38"}}); }), "");
    EXPECT_FLOAT_EQ(static_cast<float>(device->number(par::kOutputDamping)), 1.2e-38f);

    auto model = device_test::load();
    const auto& unit_type = *model->compute_variable("parDistanceUnit")->TypeDef;
    ASSERT_TRUE(host::enum_entry(unit_type, ddk::Value(45LL)));
    for (const auto& code : {ddk::Value(4294967340LL), ddk::Value(4294967340.0), ddk::Value(-1e300), ddk::Value(45.5),
                             ddk::Value(std::nan("")), ddk::Value(std::string("45"))})
        EXPECT_FALSE(host::enum_entry(unit_type, code)) << host::format_value(code);
    // A data set holding such a code shows no unit instead of one of a converted code.
    model->values().set("parDistanceUnit", ddk::Value(4294967340LL));
    EXPECT_EQ(host::unit_text(*model, "parEmptyCalibration"), "");
    EXPECT_NE(host::value_fault(*model->compute_variable("parDistanceUnit"), ddk::Value(4294967340LL)).find("does not fit"),
              std::string::npos);
}

TEST(DeviceImage, WritabilityLimitsAndUnitsComeFromTheDevice) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);  // unlocked by another tool
    device->set_number(par::kDistanceUnit, 44);    // feet
    {
        Host h(device);
        const auto report = h.set({{"parOutputDamping", "5"}});
        EXPECT_TRUE(report.error.empty()) << report.error;
        EXPECT_NEAR(device->number(par::kOutputDamping), 5, 1e-6);
    }
    {
        Host h(device);  // the unit of a length follows the device's distance unit
        host::read_for_display(*h.model, h.session.get(), *h.index, {"parTubeDiameter", "parEmptyCalibration"});
        EXPECT_EQ(host::unit_text(*h.model, "parEmptyCalibration"), "ft");
        EXPECT_NE(host::formatted_value(*h.model, "parTubeDiameter").find("inch"), std::string::npos)
            << host::formatted_value(*h.model, "parTubeDiameter");
    }
    {
        Host h(device);  // the maximum of the unlock parameter follows the device's mode
        EXPECT_NE(error_of([&] { h.set({{"parOperationCode", "47214"}}); }).find("out of range (0 to 47213)"),
                  std::string::npos);
    }
    device->set_number(par::kOperationMode, 1);
    {
        Host h(device);  // in WHG mode the component makes the unlock parameter read-only
        EXPECT_NE(error_of([&] { h.set({{"parOperationCode", "47214"}}); }).find("read-only"), std::string::npos);
    }
}

TEST(DeviceImage, MethodsDecideOnValuesReadFirst) {
    // The pre-upload hook reads the table only in the modes in customer units: it reads the mode first.
    std::uint64_t sent[2] = {};
    for (int mode : {0, 1}) {
        auto device = std::make_shared<device::Transmitter>();
        device->set_number(par::kLevelUllageMode, mode);
        Host h(device);
        const auto before = device->transactions();
        h.upload();
        sent[mode] = device->transactions() - before;
    }
    EXPECT_EQ(sent[0] - sent[1], 32u);

    // The table write sends the customer unit it took at its start: the device's, read first.
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    device->set_number(par::kCustomerUnit, 41);
    Host h(device);
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*h.model, k, {0.5 * (k + 1), 2.0 * k});
    EXPECT_EQ(host::lin_transfer(*h.model, *h.session, true), "EXIT_WRITE_TABLE");
    EXPECT_EQ(device->number(par::kCustomerUnit), 41);
}

TEST(DeviceImage, AWriteSendsTheDevicesValuesOfWhatItAlsoCarries) {
    auto device = std::make_shared<device::Transmitter>();
    const auto descriptor = device->universal().descriptor;
    Host h(device);
    const auto report = h.set({{"parOperationCode", "716"}, {"tag", "TANK1"}});
    EXPECT_TRUE(report.error.empty()) << report.error;
    EXPECT_EQ(device->universal().tag, "TANK1");
    EXPECT_EQ(device->universal().descriptor, descriptor);
}

TEST(DeviceImage, ACommandSentWithoutTransactionTakesTheOneItsValuesFill) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kStartMappingRecord, 1);  // a mapping runs: its post-read action reads the error
    Host h(device);
    EXPECT_NO_THROW(host::read_variables(*h.model, *h.session, *h.index, {"parStartMappingRecord"}));
    EXPECT_FALSE(h.model->values().get("parActualError").is_empty());
}

TEST(DeviceImage, ASetThatStopsSaysWhatWasWrittenAndWhatWasNot) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(device);
    device->faults().add(device::parse_fault("175#25=rc:3"));
    const auto report = h.set({{"parOperationCode", "716"}, {"parDistanceUnit", "ft"}, {"parOutputDamping", "5"}});
    EXPECT_NE(report.error.find("parDistanceUnit"), std::string::npos) << report.error;
    EXPECT_EQ(report.written, std::vector<std::string>{"parOperationCode"});
    EXPECT_EQ(report.not_written, (std::vector<std::string>{"parDistanceUnit", "parOutputDamping"}));
    EXPECT_FALSE(device->locked());
}

TEST(Identity, AnotherDeviceIsWarnedAboutAndAnotherTypeRefused) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(device);
    auto data = h.upload();
    data.identity["device_id"] = 4711;
    data.identity["tag"] = "OTHER";
    const auto summary = h.download(data);
    ASSERT_EQ(summary.warnings.size(), 2u);
    EXPECT_NE(summary.warnings[0].find("device id 4711"), std::string::npos) << summary.warnings[0];
    EXPECT_NE(summary.warnings[1].find("'OTHER'"), std::string::npos) << summary.warnings[1];
    EXPECT_NE(summary.warnings[1].find("'LT-101'"), std::string::npos) << summary.warnings[1];

    for (const char* key : {"device_type", "device_revision", "manufacturer"}) {
        auto other = data;
        other.identity[key] = 3;
        EXPECT_THROW(host::check_dataset_for_model(*h.model, other), host::UsageError) << key;
    }
    EXPECT_NO_THROW(host::check_dataset_for_model(*h.model, data));
}

TEST(OfflineEditing, WritabilityIsJudgedAsTheDownloadWill) {
    auto model = device_test::load();
    auto data = Host(std::make_shared<device::Transmitter>()).upload();
    ASSERT_EQ(data.find("parOperationCode")->as_int(), 0);  // locked
    host::apply_dataset(*model, data);
    host::set_assignments_offline(*model, data, {{"parOutputDamping", "5"}});
    EXPECT_EQ(data.find("parOutputDamping")->number(), 5);
    EXPECT_EQ(data.find("parOperationCode")->as_int(), 0);  // the file keeps its own unlock parameter
    // A value the data set lacks is not guessed.
    host::DataSet partial = data;
    partial.values.erase(std::remove_if(partial.values.begin(), partial.values.end(),
                                        [](const auto& p) { return p.first == "parAbsMaxMessDist"; }),
                         partial.values.end());
    auto model2 = device_test::load();
    host::apply_dataset(*model2, partial);
    EXPECT_NE(error_of([&] { host::set_assignments_offline(*model2, partial, {{"parEmptyCalibration", "5"}}); })
                  .find("depends on parAbsMaxMessDist, which the data set does not hold"),
              std::string::npos);
}

}  // namespace

namespace {

// A link on which the user asks to stop when the given exchange is under way.
class StopAt final : public host::Transport {
public:
    StopAt(std::shared_ptr<device::Transmitter> d, int at) : inner_(std::move(d)), at_(at) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        if (++count_ == at_) host::request_interrupt();
        return inner_.exchange(request);
    }
    std::string describe() const override { return "a link the user stops"; }
    int count() const { return count_; }

private:
    host::InProcessTransport inner_;
    int at_;
    int count_ = 0;
};

struct Interruption : ::testing::Test {
    void TearDown() override { host::clear_interrupt(); }
};

TEST_F(Interruption, ADownloadStopsAfterItsTransactionAndPutsTheDeviceBack) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kDistanceUnit, 44);
    source->set_number(par::kOutputDamping, 9);
    const auto data = Host(source).upload();
    // Stopped before the pre-download hook: nothing written.
    {
        auto device = std::make_shared<device::Transmitter>();
        Host h(std::make_unique<StopAt>(device, 3));
        const auto revision = device->revision();
        const auto error = error_of([&] { h.download(data); });
        EXPECT_NE(error.find("before anything was written; the device is as it was"), std::string::npos) << error;
        EXPECT_EQ(device->revision(), revision);
        host::clear_interrupt();
    }
    // Stopped among the writes: the post-download hook locks the device again.
    {
        auto device = std::make_shared<device::Transmitter>();
        Host h(std::make_unique<StopAt>(device, 60));
        try {
            h.download(data);
            FAIL() << "not stopped";
        } catch (const host::Interrupted& e) {
            EXPECT_NE(std::string(e.what()).find("put the unlock parameter back"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(device->locked());
        EXPECT_NE(device->number(par::kLinearisation), 241);
    }
}

TEST_F(Interruption, ATableWriteStoppedHalfWayPutsTheLinearisationModeBack) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    const double mode = device->number(par::kLinearisation);
    Host h(std::make_unique<StopAt>(device, 20));
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*h.model, k, {0.5 * (k + 1), 2.0 * k});
    try {
        host::lin_transfer(*h.model, *h.session, true);
        FAIL() << "not stopped";
    } catch (const host::Interrupted& e) {
        EXPECT_NE(std::string(e.what()).find("linearisation mode was put back"), std::string::npos) << e.what();
    }
    EXPECT_EQ(device->number(par::kLinearisation), mode);
}

TEST_F(Interruption, AnUploadStoppedWritesNothing) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(std::make_unique<StopAt>(device, 10));
    EXPECT_THROW(h.upload(), host::Interrupted);
}

}  // namespace
