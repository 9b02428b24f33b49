// The host decides only on values it has read: writability, limits, units and method branches
// come from the device (or the data set offline), a data set is checked whole before anything is
// sent, and a download ends with the device holding what the data set says, verified by reading
// back. In process and over HART-IP.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "device/rig.hpp"
#include "device/server_thread.hpp"
#include "support/memory_store.hpp"
#include "host/workflows/audit.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/interrupt.hpp"
#include "host/workflows/profile.hpp"
#include "host/workflows/download_plan.hpp"
#include "host/workflows/units.hpp"
#include "host/workflows/workflows.hpp"
#include "device/faults.hpp"
#include "device/parameters.hpp"
#include "hart/frame.hpp"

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

// The parameter number a request of the parameter channel (174, 175) names; -1 for other commands.
int parameter_of(const hart::Frame& frame) {
    return (frame.command == 174 || frame.command == 175) && frame.data.size() >= 2 ? frame.data[0] << 8 | frame.data[1]
                                                                                   : -1;
}

// A link on which something happens once, when a chosen request is under way: the user asks to
// stop, or the device refuses it.
class OnRequest final : public host::Transport {
public:
    using When = std::function<bool(std::uint8_t command, int parameter)>;
    OnRequest(std::unique_ptr<host::Transport> inner, When when, std::function<void()> what = host::request_interrupt)
        : inner_(std::move(inner)), when_(std::move(when)), what_(std::move(what)) {}
    OnRequest(std::shared_ptr<device::Transmitter> d, When when, std::function<void()> what = host::request_interrupt)
        : OnRequest(std::make_unique<host::InProcessTransport>(std::move(d)), std::move(when), std::move(what)) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        const int parameter = parameter_of(frame);
        if (!fired_ && when_(frame.command, parameter)) {
            fired_ = true;
            what_();
        }
        return inner_->exchange(request);
    }
    std::string describe() const override { return "a link on which something happens"; }
    bool fired() const { return fired_; }

private:
    std::unique_ptr<host::Transport> inner_;
    When when_;
    std::function<void()> what_;
    bool fired_ = false;
};

// The n-th request (from 1).
OnRequest::When at_request(int n) {
    return [n, count = 0](std::uint8_t, int) mutable { return ++count == n; };
}
OnRequest::When writing(int parameter) {
    return [parameter](std::uint8_t c, int p) { return c == 175 && p == parameter; };
}
OnRequest::When reading(int parameter) {
    return [parameter](std::uint8_t c, int p) { return c == 174 && p == parameter; };
}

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
        Host h(std::make_unique<OnRequest>(device, at_request(3)));
        const auto revision = device->revision();
        const auto error = error_of([&] { h.download(data); });
        EXPECT_NE(error.find("before anything was written; the device is as it was"), std::string::npos) << error;
        EXPECT_EQ(device->revision(), revision);
        host::clear_interrupt();
    }
    // Stopped among the writes: the post-download hook locks the device again.
    {
        auto device = std::make_shared<device::Transmitter>();
        Host h(std::make_unique<OnRequest>(device, at_request(60)));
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

// The unit of every variable of a data set as its own values give it.
std::map<std::string, std::string> units_in(const host::DataSet& data) {
    auto model = device_test::load();
    host::apply_dataset(*model, data);
    std::map<std::string, std::string> units;
    for (const auto& [n, _] : data.values) {
        if (!model->registry().find(n, ddk::kVariable)) continue;
        try {
            units[n] = host::trim_blanks(host::unit_text(*model, n));
        } catch (const std::exception&) {
            units[n];
        }
    }
    return units;
}

struct OnlineConfiguration {
    const char* name;
    std::function<void(device::Transmitter&)> setup;
};

const OnlineConfiguration kOnlineConfigurations[] = {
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

// How the data set reaches the device: downloaded as it is; after its distance unit was changed
// offline (the host converts the lengths); after a first download that the user stopped at its first
// write (the device then holds, variable by variable, what it held before or the data set's value,
// and its table whole, and the message says what was written).
enum Variant { kPlain, kUnitChangedOffline, kStoppedFirst };

class DownloadInvariant : public ::testing::TestWithParam<std::tuple<int, bool, int>> {
    void TearDown() override { host::clear_interrupt(); }
};

TEST_P(DownloadInvariant, TheDeviceEndsAsTheDataSetSays) {
    const auto& config = kOnlineConfigurations[std::get<0>(GetParam())];
    const bool hartip = std::get<1>(GetParam());
    const int variant = std::get<2>(GetParam());
    SCOPED_TRACE(config.name);
    auto source = std::make_shared<device::Transmitter>();
    config.setup(*source);
    auto data = Host(source).upload();
    if (variant == kUnitChangedOffline) {
        auto model = device_test::load();
        host::apply_dataset(*model, data);
        const bool metric = data.find("parDistanceUnit")->number() == 45;
        host::set_assignments_offline(*model, data, {{"parDistanceUnit", metric ? "ft" : "m"}});
    }

    std::optional<device_test::ServerThread> server;
    const auto device = std::make_shared<device::Transmitter>();
    if (hartip) server.emplace(device_test::loopback(false));
    const auto link = [&]() -> std::unique_ptr<host::Transport> {
        if (hartip) return std::make_unique<host::HartIpClient>(server->endpoint());
        return std::make_unique<host::InProcessTransport>(device);
    };
    // A new host uploads the device.
    const auto upload_now = [&] { return Host(link()).upload(); };
    const auto points = [](const host::DataSet& d) {
        std::vector<std::string> names;
        for (int k = 0; k < 32; ++k)
            for (const auto& n : {"LEInputLevelManual_1_" + std::to_string(k), "LE_InputVolume_1_" + std::to_string(k)})
                if (d.find(n)) names.push_back(n);
        return names;
    };

    if (variant == kStoppedFirst) {
        const auto before = upload_now();
        {
            auto stopping = std::make_unique<OnRequest>(link(), [](std::uint8_t c, int p) { return c == 175 && p != 0; });
            const auto* stop = stopping.get();
            Host stopped(std::move(stopping));
            const auto error = error_of([&] { stopped.download(data); });
            host::clear_interrupt();
            // A device that holds the data set already (its table too) is written nothing to stop at.
            if (stop->fired()) {
                EXPECT_NE(error.find("download interrupted"), std::string::npos) << error;
            } else {
                EXPECT_EQ(error, "");
            }
            const auto mid = upload_now();
            // Compared as quantities: a first write of the distance unit converts the lengths.
            const auto units_before = units_in(before), units_mid = units_in(mid), units_data = units_in(data);
            const auto same_as = [&](const ddk::Value* a, const std::map<std::string, std::string>& ua, const ddk::Value& b,
                                     const std::string& n) {
                return a && (same(*a, b) || host::same_quantity(*a, ua.at(n), b, units_mid.at(n)));
            };
            std::size_t changed = 0;
            for (const auto& n : configuration_of(data)) {
                const auto *was = before.find(n), *want = data.find(n), *got = mid.find(n);
                ASSERT_TRUE(got) << n;
                EXPECT_TRUE(same_as(was, units_before, *got, n) || same_as(want, units_data, *got, n))
                    << n << ": before " << (was ? host::format_value(*was) : "-") << ", data set "
                    << host::format_value(*want) << ", device " << host::format_value(*got);
                if (!same_as(was, units_before, *got, n)) ++changed;
            }
            if (changed) {
                EXPECT_NE(error.find(" written ("), std::string::npos) << error;
            }
            bool as_before = true, as_data = true;
            for (const auto& n : points(data)) {
                const auto *was = before.find(n), *got = mid.find(n);
                if (!got) continue;
                as_before = as_before && was && same(*was, *got);
                as_data = as_data && same(*data.find(n), *got);
            }
            EXPECT_TRUE(as_before || as_data) << "the table is a mix";
        }
    }

    Host target(link());
    const auto summary = target.download(data);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();

    // Every variable of the configuration equals the data set, and the table too where the data set
    // holds one (the modes in customer units).
    const auto after = upload_now();
    auto names = configuration_of(data);
    for (const auto& n : points(data)) names.push_back(n);
    for (const auto& n : names) {
        const auto* want = data.find(n);
        const auto* got = after.find(n);
        ASSERT_TRUE(got) << n;
        EXPECT_TRUE(same(*want, *got)) << n << ": data set " << host::format_value(*want) << ", device "
                                       << host::format_value(*got);
    }
}

// The plan announces what the download then does: every write (the download writes nothing the plan
// did not list; a value the device derives from an earlier write may be found unchanged by then) and
// exactly the table's points that change. The device is read back by a new upload.
TEST(DownloadPlan, TheDownloadWritesNothingItsPlanDidNotAnnounce) {
    for (const auto& config : kOnlineConfigurations) {
        SCOPED_TRACE(config.name);
        auto source = std::make_shared<device::Transmitter>();
        config.setup(*source);
        auto data = Host(source).upload();
        if (data.find("LE_InputVolume_1_5")) data.set("LE_InputVolume_1_5", ddk::Value(55.0));
        auto target = std::make_shared<device::Transmitter>();
        target->set_number(par::kLevelUllageMode, 0);
        for (int k = 0; k < 32; ++k) target->table()[static_cast<std::size_t>(k)] = {300.0 * (k + 1), 2.0 * k};
        Host h(target);
        const auto plan = host::plan_download(*h.model, *h.session, *h.index, data, "en");
        std::size_t writes = 0;
        std::set<std::string> points;
        for (const auto& e : plan.entries) {
            if (e.action != host::PlanEntry::Action::Write) continue;
            if (e.name.starts_with("LE")) points.insert(e.name.substr(e.name.rfind('_') + 1));
            else ++writes;
        }
        const auto summary = h.download(data);
        EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();
        EXPECT_LE(summary.written, writes);
        EXPECT_EQ(summary.table_points_changed, points.size());
        const auto after = Host(target).upload();
        if (const auto* v = after.find("LE_InputVolume_1_5"); v && summary.table_written) {
            EXPECT_NEAR(v->number(), 55.0, 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, DownloadInvariant,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kOnlineConfigurations))),
                                            ::testing::Bool(), ::testing::Values(kPlain, kUnitChangedOffline, kStoppedFirst)));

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

// A device that answers every write as done but keeps one number parameter as it was.
class KeepsAParameter final : public host::Transport {
public:
    KeepsAParameter(std::shared_ptr<device::Transmitter> d, std::uint16_t number)
        : device_(d), inner_(std::move(d)), number_(number) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const double kept = device_->number(number_);
        auto reply = inner_.exchange(request);
        device_->set_number(number_, kept);
        return reply;
    }
    std::string describe() const override { return "a device that keeps a parameter"; }

private:
    std::shared_ptr<device::Transmitter> device_;
    host::InProcessTransport inner_;
    std::uint16_t number_;
};

// Every variable the download writes is verified: each of those the plan writes, kept by the device
// in turn, is named.
TEST(DownloadVerification, EveryWrittenVariableIsReadBack) {
    auto source = std::make_shared<device::Transmitter>();
    kOnlineConfigurations[0].setup(*source);  // several values differ from a fresh device's
    source->set_number(par::kOutputDamping, 7);
    const auto data = Host(source).upload();
    std::vector<std::pair<std::string, std::uint16_t>> written;
    {
        Host h(std::make_shared<device::Transmitter>());
        for (const auto& e : host::plan_download(*h.model, *h.session, *h.index, data, "en").entries) {
            if (e.action != host::PlanEntry::Action::Write) continue;
            for (const auto& p : device::parameters())
                if (p.name == e.name && !p.is_text()) written.emplace_back(e.name, p.number);
        }
    }
    ASSERT_GE(written.size(), 3u);
    for (const auto& [name, number] : written) {
        SCOPED_TRACE(name);
        Host h(std::make_unique<KeepsAParameter>(std::make_shared<device::Transmitter>(), number));
        const auto summary = h.download(data);
        bool named = false;
        for (const auto& m : summary.mismatches) named = named || m.rfind(name + ": the device holds ", 0) == 0;
        EXPECT_TRUE(named) << (summary.mismatches.empty() ? std::string("no mismatch") : summary.mismatches.front());
    }
}

// What the device is asked, noted: command and parameter number (174/175 only).
class NotingLink final : public host::Transport {
public:
    NotingLink(std::shared_ptr<device::Transmitter> d, std::vector<std::pair<int, int>>& log)
        : inner_(std::move(d)), log_(log) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        const int parameter = parameter_of(frame);
        log_.emplace_back(frame.command, parameter);
        return inner_.exchange(request);
    }
    std::string describe() const override { return "a noted link"; }

private:
    host::InProcessTransport inner_;
    std::vector<std::pair<int, int>>& log_;
};

bool is_write(int command) {
    static const std::set<int> writes = {6, 17, 18, 19, 34, 44, 59, 108, 109, 175};
    return writes.count(command) != 0;
}

// A download that differs in few values: every variable of the plan is read once before the writes
// (a read the hooks or the warnings made moments before counts), each written variable is read again
// after its last write, one found unchanged that no write can change is not read again, and a table
// the device holds already is neither written again nor read back. The requests stay within 1.3 times
// the distinct reads, the writes and those read-backs; the device read afterwards equals the data set.
TEST(DownloadVerification, AFewChangesCostTheirReadsWritesAndReadBacksOnly) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kLevelUllageMode, 0);
    for (int k = 0; k < 32; ++k) source->table()[static_cast<std::size_t>(k)] = {400.0 * (k + 1), 10.0 * k};
    source->set_number(par::kLinearisation, 4);
    const auto data = Host(source).upload();
    auto device = std::make_shared<device::Transmitter>(*source);
    device->set_number(par::kOutputDamping, 7);
    device->set_number(par::kEmptyCalibration, 14000);
    device->set_number(par::kFullCalibration, 2000);
    device->set_number(par::kNoOfDecimals, 3);
    const std::vector<int> changed = {par::kOutputDamping, par::kEmptyCalibration, par::kFullCalibration, par::kNoOfDecimals};

    std::vector<std::pair<int, int>> log;
    Host h(std::make_unique<NotingLink>(device, log));
    log.clear();
    const auto summary = h.download(data);
    EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();
    EXPECT_EQ(summary.written, changed.size());
    EXPECT_FALSE(summary.table_written);
    EXPECT_EQ(summary.unchanged + summary.written, 39u);

    std::set<std::pair<int, int>> reads;
    std::size_t writes = 0;
    for (const auto& r : log) {
        if (is_write(r.first)) ++writes;
        else reads.insert(r);
    }
    for (const auto& r : log) EXPECT_FALSE(r.first == 175 && r.second >= 212 && r.second <= 243) << "table point written";
    for (int number : changed) {
        const auto last_write = std::find(log.rbegin(), log.rend(), std::pair{175, number});
        ASSERT_NE(last_write, log.rend()) << number << " was not written";
        EXPECT_NE(std::find(log.rbegin(), last_write, std::pair{174, number}), last_write)
            << "parameter " << number << " is not read back after its write";
    }
    // The parameters of the plan found unchanged: read once (the hooks' own reads aside).
    for (const auto& p : device::parameters()) {
        if (std::find(changed.begin(), changed.end(), p.number) != changed.end()) continue;
        if (p.number == par::kOperationCode || p.number == par::kOperationMode || p.number == par::kCommAddress) continue;
        EXPECT_LE(std::count(log.begin(), log.end(), std::pair{174, static_cast<int>(p.number)}), 1) << p.name;
    }
    // The writes: the changed values, and the unlock parameter the hooks set and put back.
    EXPECT_EQ(writes, changed.size() + 2);
    const std::size_t needed = reads.size() + changed.size() + 2 + changed.size();
    EXPECT_LE(10 * log.size(), 13 * needed) << log.size() << " requests for " << reads.size() << " distinct reads, "
                                            << changed.size() + 2 << " writes and " << changed.size() << " read-backs";

    // The device, read by a new host, holds the data set's values; the host's image holds the
    // device's level/ullage mode, not the one the hook was handed.
    const auto after = Host(device).upload();
    for (const auto& n : configuration_of(data)) {
        ASSERT_TRUE(after.find(n)) << n;
        EXPECT_TRUE(same(*after.find(n), *data.find(n))) << n;
    }
    for (int k = 0; k < 32; ++k)
        EXPECT_TRUE(same(*after.find("LE_InputVolume_1_" + std::to_string(k)), *data.find("LE_InputVolume_1_" + std::to_string(k))));
    EXPECT_EQ(h.model->values().get("parLevelUllageMode").as_int(), 0);
    EXPECT_EQ(device->number(par::kLinearisation), 4);
}

// A write of the distance unit may change every length (the device converts them): each length of the
// plan is read after the unit is written, and so is each variable a refresh relation of the unit names.
// The table's levels are converted, not moved: a table the device holds already is not written again.
TEST(DownloadVerification, WhatAWriteMayChangeIsReadAfterIt) {
    auto source = std::make_shared<device::Transmitter>();
    kOnlineConfigurations[1].setup(*source);  // imperial
    source->set_number(par::kLevelUllageMode, 0);
    for (int k = 0; k < 32; ++k) source->table()[static_cast<std::size_t>(k)] = {400.0 * (k + 1), 10.0 * k};
    const auto data = Host(source).upload();
    const std::vector<int> lengths = {par::kEmptyCalibration, par::kFullCalibration, par::kCustomerUnit};
    std::vector<std::pair<int, int>> log;
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kLevelUllageMode, 0);
    device->table() = source->table();
    Host h(std::make_unique<NotingLink>(device, log));
    log.clear();
    const auto summary = h.download(data);
    EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();
    const auto unit_written = std::find(log.begin(), log.end(), std::pair{175, static_cast<int>(par::kDistanceUnit)});
    ASSERT_NE(unit_written, log.end());
    for (int number : lengths)
        EXPECT_NE(std::find(unit_written, log.end(), std::pair{174, number}), log.end())
            << "parameter " << number << " is not read after the unit was written";
    EXPECT_EQ(device->distance_unit(), 44);
    EXPECT_NEAR(device->number(par::kEmptyCalibration), 15 * 304.8, 1e-3);
    EXPECT_FALSE(summary.table_written);
    for (const auto& r : log) EXPECT_FALSE(r.first == 175 && r.second >= 212 && r.second <= 243) << "table point written";
    for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(device->table()[k].level, 400.0 * (k + 1), 1e-3);
}

// A device that, on the n-th write of one parameter, also changes another.
class ChangesOnWrite final : public host::Transport {
public:
    ChangesOnWrite(std::shared_ptr<device::Transmitter> d, int written, int nth, std::uint16_t changed, double value)
        : device_(d), inner_(std::move(d)), written_(written), nth_(nth), changed_(changed), value_(value) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        auto reply = inner_.exchange(request);
        if (frame.command == 175 && parameter_of(frame) == written_ && ++seen_ == nth_) device_->set_number(changed_, value_);
        return reply;
    }
    std::string describe() const override { return "a device that changes a value on a write"; }

private:
    std::shared_ptr<device::Transmitter> device_;
    host::InProcessTransport inner_;
    int written_, nth_;
    std::uint16_t changed_;
    double value_;
    int seen_ = 0;
};

// The post-download hook writes the linearisation mode with the table; a device that changes the
// customer unit with it (a value the description says a new linearisation mode may change) is
// caught by the read-back, and the difference is named.
TEST(DownloadVerification, AValueAHookWriteChangesIsReadBackAndReported) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kLevelUllageMode, 0);
    for (int k = 0; k < 32; ++k) source->table()[static_cast<std::size_t>(k)] = {400.0 * (k + 1), 10.0 * k};
    source->set_number(par::kLinearisation, 4);
    auto data = Host(source).upload();
    data.set("LE_InputVolume_1_5", ddk::Value(77.0));
    auto device = std::make_shared<device::Transmitter>(*source);
    // The hook's writes of the linearisation mode: manual entry, then the mode put back.
    Host h(std::make_unique<ChangesOnWrite>(device, par::kLinearisation, 2, par::kCustomerUnit, 41));
    const auto summary = h.download(data);
    EXPECT_TRUE(summary.table_written);
    EXPECT_EQ(device->number(par::kCustomerUnit), 41);
    ASSERT_EQ(summary.mismatches.size(), 1u);
    EXPECT_EQ(summary.mismatches[0].rfind("parCustomerUnit: the device holds ", 0), 0u) << summary.mismatches[0];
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
    for (const auto& c : cases) {
        const char* text = c.first;
        const char* fault = c.second;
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

// What an edit's actions assign to other device variables goes to the device with the edit: the
// tag and its twin, the damping a process condition selects. Read on the device afterwards.
TEST(DeviceImage, WhatAnEditsActionsChangeIsSentWithIt) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    Host h(device);
    std::string notes;
    host::WorkflowCallbacks cb;
    cb.note = [&](const std::string& line) { notes += line + "\n"; };
    host::set_assignments_online(*h.model, *h.session, *h.index, {{"tag", "LT-556"}}, cb);
    EXPECT_EQ(device->universal().tag.substr(0, 6), "LT-556");
    EXPECT_EQ(device->text(par::kTagNumber).substr(0, 6), "LT-556");
    EXPECT_NE(notes.find("parTagNumber = 'LT-556"), std::string::npos) << notes;
    host::set_assignments_online(*h.model, *h.session, *h.index, {{"parTagNumber", "LT-557"}}, cb);
    EXPECT_EQ(device->universal().tag.substr(0, 6), "LT-557");
    EXPECT_EQ(device->text(par::kTagNumber).substr(0, 6), "LT-557");
    host::set_assignments_online(*h.model, *h.session, *h.index, {{"parProcessCondition", "3"}}, cb);
    EXPECT_EQ(device->number(par::kOutputDamping), 5);
    // The edit actions meant for a data set (the distance parameters converted by 25.4) do not run
    // online: the device converts its own values, and none of them is sent.
    const double tube = device->number(83 /* parTubeDiameter */);
    host::set_assignments_online(*h.model, *h.session, *h.index, {{"parDistanceUnit", "ft"}}, cb);
    EXPECT_EQ(device->distance_unit(), 44);
    EXPECT_EQ(device->number(83 /* parTubeDiameter */), tube);
    EXPECT_EQ(notes.find("parTubeDiameter"), std::string::npos) << notes;
    // A twin the device refuses: the edit says so and the host keeps the device's value.
    device->faults().add(device::parse_fault("175#371=rc:7"));
    const auto report = h.set({{"tag", "LT-558"}});
    EXPECT_NE(report.error.find("parTagNumber"), std::string::npos) << report.error;
    EXPECT_EQ(device->text(par::kTagNumber).substr(0, 6), "LT-557");
    EXPECT_EQ(h.model->values().get("parTagNumber").as_text().substr(0, 6), "LT-557");
}

// A span larger than the empty distance is warned about, online (the other value read from the
// device) and in a data set; a sound one is not.
TEST(DeviceImage, ASpanBeyondTheEmptyDistanceIsWarnedAbout) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    Host h(device);
    auto data = h.upload();
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "data set");
        std::string notes;
        host::WorkflowCallbacks cb;
        cb.note = [&](const std::string& line) { notes += line + "\n"; };
        const auto set = [&](const host::Assignments& a) {
            if (online) {
                host::set_assignments_online(*h.model, *h.session, *h.index, a, cb);
            } else {
                auto model = device_test::load();
                host::apply_dataset(*model, data);
                host::set_assignments_offline(*model, data, a, cb);
            }
        };
        set({{"parEmptyCalibration", "5"}, {"parFullCalibration", "4"}});
        EXPECT_EQ(notes.find("warning"), std::string::npos) << notes;
        set({{"parFullCalibration", "12"}});
        EXPECT_NE(notes.find("warning: the span (parFullCalibration 12"), std::string::npos) << notes;
        EXPECT_NE(notes.find("m) is larger than the empty distance (parEmptyCalibration 5"), std::string::npos) << notes;
    }
}

TEST(Identity, AnotherDeviceIsWarnedAboutAndAnotherTypeRefused) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(device);
    auto data = h.upload();
    data.identity["device_id"] = 4711;
    data.identity["tag"] = "OTHER";
    const auto summary = h.download(data);
    ASSERT_EQ(summary.warnings.size(), 2u);
    EXPECT_NE(summary.warnings[0].find("device id 0x001267"), std::string::npos) << summary.warnings[0];
    // A data set that would put the device at another polling address warns of multidrop mode (the
    // plan says the download's warnings).
    auto multidrop = data;
    multidrop.set("parCommAddress", ddk::Value(5LL));
    const auto plan = host::plan_download(*h.model, *h.session, *h.index, multidrop, "en");
    bool warned = false;
    for (const auto& w : plan.warnings) warned = warned || w.starts_with("polling address 5 puts the device in multidrop mode");
    EXPECT_TRUE(warned);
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

// An offline change of the distance unit keeps every length: the values in that unit and the
// table's levels are converted (and said), a value given after the unit in the same batch is taken
// in the new unit, and a download of the result calibrates the device as before (read in the test).
TEST(OfflineEditing, ANewDistanceUnitKeepsEveryLengthThroughToTheDevice) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kLevelUllageMode, 0);
    for (int k = 0; k < 32; ++k) source->table()[static_cast<std::size_t>(k)] = {400.0 * (k + 1), 10.0 * k};
    source->set_number(par::kLinearisation, 4);
    source->set_number(par::kEmptyCalibration, 15000);
    source->set_number(par::kFullCalibration, 2000);
    auto data = Host(source).upload();
    ASSERT_NEAR(data.find("parEmptyCalibration")->number(), 15, 1e-6);
    const double tube = data.find("parTubeDiameter")->number();

    auto model = device_test::load();
    host::apply_dataset(*model, data);
    std::string notes;
    host::WorkflowCallbacks cb;
    cb.note = [&](const std::string& line) { notes += line + "\n"; };
    host::set_assignments_offline(*model, data, {{"parDistanceUnit", "ft"}}, cb);
    EXPECT_NEAR(data.find("parEmptyCalibration")->number(), 15 / 0.3048, 1e-3);
    EXPECT_NEAR(data.find("parFullCalibration")->number(), 2 / 0.3048, 1e-3);
    EXPECT_NEAR(data.find("LEInputLevelManual_1_0")->number(), 0.4 / 0.3048, 1e-4);
    EXPECT_NEAR(data.find("parTubeDiameter")->number(), tube / 25.4, 1e-3);  // the description's own action
    EXPECT_NE(notes.find("parDistanceUnit m -> ft: converted to keep their quantities"), std::string::npos) << notes;
    EXPECT_NE(notes.find("parEmptyCalibration"), std::string::npos) << notes;
    EXPECT_NE(notes.find("the table's 32 levels"), std::string::npos) << notes;

    auto device = std::make_shared<device::Transmitter>();
    {
        Host h(device);
        const auto summary = h.download(data);
        EXPECT_TRUE(summary.mismatches.empty()) << summary.mismatches.front();
    }
    EXPECT_EQ(device->distance_unit(), 44);
    EXPECT_NEAR(device->number(par::kEmptyCalibration), 15000, 0.5);
    EXPECT_NEAR(device->number(par::kFullCalibration), 2000, 0.5);
    EXPECT_NEAR(device->table()[0].level, 400, 0.01);
    EXPECT_NEAR(device->table()[31].level, 12800, 0.1);

    // Back to metres with a calibration in the same batch: the calibration is taken in metres.
    host::set_assignments_offline(*model, data, {{"parDistanceUnit", "m"}, {"parFullCalibration", "3"}}, cb);
    EXPECT_NEAR(data.find("parEmptyCalibration")->number(), 15, 1e-4);
    EXPECT_NEAR(data.find("parFullCalibration")->number(), 3, 1e-6);
}

}  // namespace

namespace {

using Table = std::array<device::TablePoint, 32>;
Table rising_table(double step, double volume) {
    Table t{};
    for (int k = 0; k < 32; ++k) t[static_cast<std::size_t>(k)] = {step * (k + 1), volume * k};
    return t;
}
bool same_table(const Table& a, const Table& b) {
    for (std::size_t k = 0; k < a.size(); ++k)
        if (std::abs(a[k].level - b[k].level) > 1e-3 || std::abs(a[k].volume - b[k].volume) > 1e-3) return false;
    return true;
}

// A table write that stops half way (the user, or the device refusing a point) puts the previous
// table and its mode back, and says so; the device is read in the test.
TEST_F(Interruption, ATableWriteStoppedOrRefusedHalfWayPutsThePreviousTableBack) {
    struct Case {
        const char* name;
        bool refuse;  // the device refuses point 12 (else the user stops there)
    };
    for (const auto& c : {Case{"stopped", false}, Case{"refused", true}}) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<device::Transmitter>();
        device->set_number(par::kOperationCode, 716);
        device->set_number(par::kLevelUllageMode, 0);
        device->table() = rising_table(400, 10);
        device->set_number(par::kLinearisation, 4);
        const auto old_table = device->table();
        std::function<void()> what = host::request_interrupt;
        if (c.refuse) what = [device] { device->faults().add(device::parse_fault("175#223=rc:3")); };
        auto link = std::make_unique<OnRequest>(device, writing(212 + 11), what);
        const auto* seen = link.get();
        Host h(std::move(link));
        for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*h.model, k, {0.5 * (k + 1), 2.0 * k});
        const auto error = error_of([&] { host::lin_transfer(*h.model, *h.session, true); });
        EXPECT_TRUE(seen->fired());
        EXPECT_NE(error.find("the previous table and its settings were put back (read back)"), std::string::npos) << error;
        if (c.refuse) {
            EXPECT_NE(error.find("Value was too high"), std::string::npos) << error;  // the refusal is named too
        }
        device->faults().clear();
        EXPECT_TRUE(same_table(device->table(), old_table));
        EXPECT_EQ(device->number(par::kLinearisation), 4);
        host::clear_interrupt();
    }
}

// Nothing the host neither read nor was given is sent: a table write with points nobody read or
// entered is refused before anything goes to the device.
TEST(TableWrite, PointsNeitherReadNorEnteredAreNeverSent) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    device->table() = rising_table(400, 10);
    const auto old_table = device->table();
    Host h(device);
    host::set_lin_point(*h.model, 2, {3.5, 40});  // one point entered, the others unknown
    const auto error = error_of([&] { host::lin_transfer(*h.model, *h.session, true); });
    EXPECT_NE(error.find("neither read nor entered (points 0, 1, 3 to 31): read it from the device or import one first; nothing was written"), std::string::npos) << error;
    EXPECT_TRUE(same_table(device->table(), old_table));
    // Read first, one point changed: written and verified by reading back.
    host::lin_transfer(*h.model, *h.session, false);
    host::set_lin_point(*h.model, 2, {1.1, 40});
    EXPECT_EQ(host::lin_transfer(*h.model, *h.session, true), "EXIT_WRITE_TABLE");
    EXPECT_NEAR(device->table()[2].level, 1100, 1e-3);
    EXPECT_NEAR(device->table()[2].volume, 40, 1e-3);
    EXPECT_NEAR(device->table()[3].level, 1600, 1e-3);
}

// A table whose point breaks the device's limits or the rising order is refused before the first
// write; the device keeps its table.
TEST(TableWrite, PointsAreCheckedWholeBeforeTheFirstWrite) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kOperationCode, 716);
    device->table() = rising_table(400, 10);
    const auto old_table = device->table();
    Host h(device);
    host::lin_transfer(*h.model, *h.session, false);
    for (const auto& [k, point] : {std::pair{31, host::LinPoint{40.0, 1}}, std::pair{5, host::LinPoint{0.1, 1}}}) {
        auto saved = host::lin_table(*h.model)[static_cast<std::size_t>(k)];
        host::set_lin_point(*h.model, k, point);
        const auto error = error_of([&] { host::lin_transfer(*h.model, *h.session, true); });
        EXPECT_FALSE(error.empty()) << k;
        EXPECT_NE(error.find("nothing was written"), std::string::npos) << error;
        EXPECT_TRUE(same_table(device->table(), old_table));
        host::set_lin_point(*h.model, k, saved);
    }
}

// The device and the data set differ in their tables and in a value. A download stopped by the user
// or by a device that falls silent, at several places, leaves each part as it was or as the data set
// says (the table whole: the old one or the new one, never a mix or zeros), the device locked, and
// says what changed. The device is read in the test.
TEST_F(Interruption, ADownloadStoppedAnywhereLeavesTheTableWholeAndTheDeviceLocked) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kLevelUllageMode, 0);
    source->table() = rising_table(300, 20);
    source->set_number(par::kLinearisation, 4);
    source->set_number(par::kOutputDamping, 9);
    const auto data = Host(source).upload();
    const auto new_table = source->table();

    struct Case {
        const char* name;
        OnRequest::When when;
        bool silent;       // the device falls silent there (else the user stops)
        const char* says;
        bool table_is_new;
    };
    const Case cases[] = {
        {"stopped reading the table first", reading(212 + 5), false, "before anything was written; the device is as it was", false},
        {"stopped as the device is unlocked", writing(par::kOperationCode), false, "; the table and its settings are as they were (read back); the host put the unlock parameter back (0, read back)", false},
        {"stopped at the last write", writing(par::kOutputDamping), false, "while reading it back", true},
        {"silent among the writes", writing(par::kOutputDamping), true, "download stopped at parOutputDamping", false},
        {"stopped in the hook's table pass", writing(212 + 11), false, "while reading it back", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<device::Transmitter>();
        device->set_number(par::kLevelUllageMode, 0);
        device->table() = rising_table(400, 10);
        device->set_number(par::kLinearisation, 4);
        const auto old_table = device->table();
        const double old_damping = device->number(par::kOutputDamping);
        std::function<void()> what = host::request_interrupt;
        if (c.silent) what = [device] { device->faults().add(device::parse_fault("175#42=silent")); };
        auto link = std::make_unique<OnRequest>(device, c.when, what);
        const auto* seen = link.get();
        Host h(std::move(link));
        const auto error = error_of([&] { h.download(data); });
        EXPECT_TRUE(seen->fired());
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        device->faults().clear();
        EXPECT_TRUE(same_table(device->table(), c.table_is_new ? new_table : old_table));
        EXPECT_TRUE(device->locked());
        EXPECT_EQ(device->number(par::kLinearisation), 4);
        const double damping = device->number(par::kOutputDamping);
        EXPECT_TRUE(damping == old_damping || damping == 9) << damping;
        if (damping == 9 && !c.table_is_new) {
            EXPECT_NE(error.find("written (parOutputDamping)"), std::string::npos) << error;
        }
        host::clear_interrupt();
    }
}

// The table in a download: a point that differs is written and counted, the table is read back
// (a device that does not answer the read-back is never "verified"), and a data set that lacks a
// point is refused before anything is sent.
TEST(DownloadTable, ThePointsAreWrittenCountedVerifiedAndNeverGuessed) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(par::kLevelUllageMode, 0);
    device->table() = rising_table(400, 10);
    device->set_number(par::kLinearisation, 4);
    auto data = Host(device).upload();
    data.set("LE_InputVolume_1_5", ddk::Value(77.0));
    {
        Host h(device);
        const auto summary = h.download(data);
        EXPECT_TRUE(summary.table_written);
        EXPECT_EQ(summary.table_points_changed, 1u);
        EXPECT_TRUE(summary.mismatches.empty());
        EXPECT_NEAR(device->table()[5].volume, 77, 1e-4);
    }
    // The read-back of point 5 (its second read: the first is taken before the download) fails.
    device->table()[5].volume = 50;
    device->faults().add(device::parse_fault("174#217@2=silent"));
    {
        Host h(device);
        const auto error = error_of([&] { h.download(data); });
        EXPECT_NE(error.find("reading it back failed"), std::string::npos) << error;
    }
    device->faults().clear();
    EXPECT_NEAR(device->table()[5].volume, 77, 1e-4);
    // A data set without point 5 (an upload that could not read it, or a hand edit).
    auto partial = data;
    partial.values.erase(std::remove_if(partial.values.begin(), partial.values.end(),
                                        [](const auto& p) { return p.first == "LEInputLevelManual_1_5"; }),
                         partial.values.end());
    device->table()[5].volume = 50;
    {
        Host h(device);
        const auto revision = device->revision();
        const auto error = error_of([&] { h.download(partial); });
        EXPECT_EQ(device->revision(), revision);
        EXPECT_NE(error.find("the linearisation table lacks point 5"), std::string::npos) << error;
        EXPECT_NE(error.find("nothing was sent"), std::string::npos) << error;
    }
    EXPECT_NEAR(device->table()[5].volume, 50, 1e-4);
}

// A device left unlocked (by a download that was cut off) is said to be so, and is left as the data
// set has it: locked.
TEST(DownloadUnlock, ADeviceFoundUnlockedIsLockedAsTheDataSetSays) {
    auto device = std::make_shared<device::Transmitter>();
    const auto data = Host(device).upload();
    ASSERT_EQ(data.find("parOperationCode")->as_int(), 0);
    device->set_number(par::kOperationCode, 716);
    device->set_number(par::kOutputDamping, 6);
    Host h(device);
    std::vector<std::string> notes;
    host::WorkflowCallbacks cb;
    cb.note = [&](const std::string& line) { notes.push_back(line); };
    const auto summary = host::download(*h.model, *h.session, *h.index, data, cb);
    EXPECT_TRUE(summary.mismatches.empty());
    EXPECT_TRUE(device->locked());
    std::string all;
    for (const auto& n : notes) all += n + "\n";
    EXPECT_NE(all.find("warning: the device was unlocked before the download"), std::string::npos) << all;
    EXPECT_NE(all.find("the device is locked again (read back)"), std::string::npos) << all;
}

TEST_F(Interruption, AnUploadStoppedWritesNothing) {
    auto device = std::make_shared<device::Transmitter>();
    Host h(std::make_unique<OnRequest>(device, at_request(10)));
    EXPECT_THROW(h.upload(), host::Interrupted);
}

// The audit trail: a host whose session records its writes in a store (in memory here).
struct AuditedHost : Host {
    test_support::MemoryStore store;
    explicit AuditedHost(std::shared_ptr<device::Transmitter> device) : Host(std::move(device)) { attach(); }
    explicit AuditedHost(std::unique_ptr<host::Transport> transport) : Host(std::move(transport)) { attach(); }
    void attach() {
        host::AuditRecorder::attach(*model, *session, [this]() -> host::store::Store& { return store; },
                                    {"tester", "bench-7", ""});
    }
    // The pending record of the variable's last write and its completion.
    std::pair<host::store::AuditRecord, host::store::AuditRecord> last_write(const std::string& variable) const {
        const auto pending = store.pending_of(variable);
        if (pending.empty()) {
            ADD_FAILURE() << "no record of a write of " << variable;
            return {};
        }
        const auto* done = store.completion_of(pending.back().seq);
        if (!done) {
            ADD_FAILURE() << "the write of " << variable << " was never completed";
            return {pending.back(), {}};
        }
        return {pending.back(), *done};
    }
};

// A user who confirms every prompt of a method.
host::MethodCallbacks confirming() {
    host::MethodCallbacks cb;
    cb.acknowledge = [](const std::string&) { return true; };
    return cb;
}

// Every record names the device, the user and the operation; every pending record has exactly one
// completion, later in the trail, with the same variable and values.
void expect_whole_trail(const test_support::MemoryStore& store, const std::string& action) {
    ASSERT_FALSE(store.records.empty());
    for (const auto& r : store.records) {
        SCOPED_TRACE(r.variable + " " + r.outcome);
        EXPECT_EQ(r.uid, "005A-5A3C-00A3F1");
        EXPECT_EQ(r.tag, "LT-101");
        EXPECT_EQ(r.user, "tester");
        EXPECT_EQ(r.host, "bench-7");
        EXPECT_EQ(r.action, action);
        EXPECT_FALSE(r.time.empty());
        if (r.outcome == "pending") {
            EXPECT_EQ(r.refers_to, 0);
            int completions = 0;
            for (const auto& c : store.records)
                if (c.refers_to == r.seq) {
                    ++completions;
                    EXPECT_GT(c.seq, r.seq);
                    EXPECT_EQ(c.variable, r.variable);
                    EXPECT_EQ(c.before, r.before);
                    EXPECT_EQ(c.written, r.written);
                    EXPECT_NE(c.outcome, "pending");
                }
            EXPECT_EQ(completions, 1);
        } else {
            EXPECT_NE(r.refers_to, 0);
        }
        // Access codes are never written down.
        if (r.variable.starts_with("parOperationCode")) {
            for (const auto* v : {&r.before, &r.written, &r.read_back})
                EXPECT_TRUE(v->empty() || *v == "(access code)") << *v;
        }
    }
}

// Each path that writes (a set, a download, a table transfer, a method) records its writes before
// sending them and completes them with the value read back; the device is read in the test.
TEST(AuditTrail, EveryWritePathRecordsPendingThenDoneWithTheValueReadBack) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kDistanceUnit, 44);
    const auto data = Host(source).upload();
    struct Case {
        const char* action;
        std::function<void(AuditedHost&)> run;
        std::function<bool(device::Transmitter&)> written;  // the device holds what was written
        std::string variable;                                  // a variable written, with its texts
        std::string before, value;
    };
    const Case cases[] = {
        {"set", [](AuditedHost& h) { EXPECT_EQ(h.set({{"parDistanceUnit", "44"}}).error, ""); },
         [](device::Transmitter& d) { return d.number(par::kDistanceUnit) == 44; }, "parDistanceUnit", "45", "44"},
        // A value the checks of the new one do not consult: read for the record before it is written.
        {"set", [](AuditedHost& h) { EXPECT_EQ(h.set({{"parEmptyCalibration", "12"}}).error, ""); },
         [](device::Transmitter& d) { return std::abs(d.number(par::kEmptyCalibration) - 12000) < 1e-3; },  // held in mm
         "parEmptyCalibration", "15.0 m", "12.0 m"},
        {"download", [&data](AuditedHost& h) { h.download(data); },
         [](device::Transmitter& d) { return d.number(par::kDistanceUnit) == 44 && d.locked(); }, "parDistanceUnit",
         "45", "44"},
        {"table",
         [](AuditedHost& h) {
             host::lin_transfer(*h.model, *h.session, false);
             host::set_lin_point(*h.model, 2, {1.1, 40});
             EXPECT_EQ(host::lin_transfer(*h.model, *h.session, true), "EXIT_WRITE_TABLE");
         },
         [](device::Transmitter& d) { return std::abs(d.table()[2].volume - 40) < 1e-3; }, "", "", ""},
        {"method",
         [](AuditedHost& h) {
             EXPECT_TRUE(host::run_method_online(*h.model, *h.session, *h.index, "Reset_Config_changed_Flag", confirming()).completed);
         },
         [](device::Transmitter& d) { return !d.config_changed(); }, "command 38 (reset_configuration_change_flag)", "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto device = std::make_shared<device::Transmitter>();
        if (std::string(c.action) != "download") device->set_number(par::kOperationCode, 716);
        device->table() = rising_table(400, 10);
        device->set_config_changed(true);
        AuditedHost h(device);
        c.run(h);
        EXPECT_TRUE(c.written(*device));
        expect_whole_trail(h.store, c.action);
        std::size_t done = 0;
        for (const auto& r : h.store.records) done += r.outcome == "done";
        EXPECT_GT(done, 0u);
        if (c.variable.empty()) continue;
        const auto [pending, completion] = h.last_write(c.variable);
        EXPECT_EQ(pending.before.rfind(c.before, 0), 0u) << pending.before;
        EXPECT_EQ(pending.written.rfind(c.value, 0), 0u) << pending.written;
        EXPECT_EQ(completion.outcome, "done");
        EXPECT_EQ(completion.read_back, pending.written);
    }
}

// A write the device refuses, or one the user stops, is completed with that outcome and the value
// the device holds afterwards; the device is read in the test.
TEST_F(Interruption, AWriteRefusedOrStoppedIsCompletedWithThatOutcome) {
    struct Case {
        const char* name;
        const char* action;
        bool locked;             // the device is locked (the write is refused)
        OnRequest::When when;    // the user stops there
        std::function<std::string(AuditedHost&)> run;
        const char* outcome;
        const char* variable;    // its completion says `outcome`; empty: any record says it
        std::function<bool(device::Transmitter&)> unchanged;
    };
    const auto set_unit = [](AuditedHost& h) {
        h.model->values().set("parOperationCode", 716);  // the host thinks it unlocked
        return h.set({{"parDistanceUnit", "44"}}).error;
    };
    const auto write_table = [](AuditedHost& h) {
        for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*h.model, k, {0.5 * (k + 1), 2.0 * k});
        return error_of([&] { host::lin_transfer(*h.model, *h.session, true); });
    };
    const auto never = [](std::uint8_t, int) { return false; };
    const Case cases[] = {
        {"set refused", "set", true, never, set_unit, "refused", "parDistanceUnit",
         [](device::Transmitter& d) { return d.number(par::kDistanceUnit) == 45; }},
        {"set stopped", "set", false, writing(par::kDistanceUnit), set_unit, "interrupted", "parDistanceUnit",
         [](device::Transmitter&) { return true; }},
        {"table stopped", "table", false, writing(212 + 11), write_table, "interrupted", "",
         [](device::Transmitter& d) { return same_table(d.table(), rising_table(400, 10)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<device::Transmitter>();
        if (!c.locked) device->set_number(par::kOperationCode, 716);
        device->table() = rising_table(400, 10);
        AuditedHost h(std::make_unique<OnRequest>(device, c.when));
        const auto error = c.run(h);
        EXPECT_FALSE(error.empty());
        host::clear_interrupt();
        EXPECT_TRUE(c.unchanged(*device));
        expect_whole_trail(h.store, c.action);
        if (*c.variable) {
            const auto [pending, completion] = h.last_write(c.variable);
            EXPECT_EQ(completion.outcome, c.outcome);
            // What the device holds, as read back.
            EXPECT_EQ(completion.read_back.rfind(std::to_string(static_cast<int>(device->number(par::kDistanceUnit))), 0), 0u)
                << completion.read_back;
        } else {
            bool said = false;
            for (const auto& r : h.store.records) said = said || r.outcome == c.outcome;
            EXPECT_TRUE(said);
        }
    }
}

// A write whose record cannot be stored is not sent: each path stops with the reason, and the
// device is as it was.
// A command sent by number without the description: recorded unless the host knows it to read
// only, its completion's outcome from the reply; without its record it is not sent.
TEST(AuditTrail, ARawCommandIsRecordedUnlessKnownToReadOnlyWithTheOutcomeItsReplyGives) {
    auto model = device_test::load();
    const std::pair<int, bool> reads_only[] = {
        {0, true},   {3, true},    {11, true},   {13, true},   {48, true},
        {17, false}, {18, false},  {38, false},  {20, false},  // 20: not in the table
        {130, false}, {174, false}, {255, false},              // device-specific: never known here
    };
    for (const auto& [command, expected] : reads_only)
        EXPECT_EQ(host::raw_command_reads_only(*model, static_cast<std::uint8_t>(command)), expected) << command;

    const hart::Frame request{hart::FrameType::Request, hart::Address::unique_address(0x5A, 0x3C, 0xA3F1), 17,
                              hart::Bytes{0x01, 0xAB}};
    const auto reply = [](hart::Bytes data) { return hart::Frame{hart::FrameType::Reply, {}, 17, std::move(data)}; };
    const struct {
        const char* what;
        std::optional<hart::Frame> reply;
        bool interrupted;
        const char* outcome;
    } cases[] = {
        {"success", reply({0x00, 0x00, 0x01, 0xAB}), false, "answered"},
        {"a warning", reply({0x08, 0x40}), false, "answered"},
        {"write protected", reply({0x07, 0x00}), false, "refused"},
        {"a communication error", reply({0x82, 0x00}), false, "refused"},
        {"no status bytes", reply({0x00}), false, "failed"},
        {"no reply", std::nullopt, false, "failed"},
        {"stopped by the user", std::nullopt, true, "interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::MemoryStore store;
        host::RawFrameAudit audit([&]() -> host::store::Store& { return store; }, {"tester", "bench-7", ""});
        EXPECT_EQ(audit.pending(request, host::DeviceIdentity{}, "LT-101"), 1);
        EXPECT_EQ(audit.complete(c.reply ? &*c.reply : nullptr, c.interrupted), "");
        ASSERT_EQ(store.records.size(), 2u);
        EXPECT_EQ(store.records[0].action, "frame");
        EXPECT_EQ(store.records[0].variable, "command 17, data 01 AB");
        EXPECT_EQ(store.records[0].outcome, "pending");
        EXPECT_EQ(store.records[0].tag, "LT-101");
        EXPECT_EQ(store.records[0].user, "tester");
        EXPECT_EQ(store.records[1].outcome, c.outcome);
        EXPECT_EQ(store.records[1].refers_to, 1);
        EXPECT_EQ(store.records[1].before + store.records[1].written + store.records[1].read_back, "");
    }

    test_support::MemoryStore full;
    full.fail = true;
    host::RawFrameAudit audit([&]() -> host::store::Store& { return full; }, {"tester", "bench-7", ""});
    const auto error = error_of([&] { audit.pending(request, host::DeviceIdentity{}, ""); });
    EXPECT_NE(error.find("command 17: not sent: its audit record could not be stored (the disk is full)"),
              std::string::npos)
        << error;
    EXPECT_EQ(audit.complete(nullptr, false), "");  // nothing announced, nothing to complete
    EXPECT_TRUE(full.records.empty());

    // Announced, then the store fails: the completion's loss is said (the command went out).
    test_support::MemoryStore failing;
    host::RawFrameAudit later([&]() -> host::store::Store& { return failing; }, {"tester", "bench-7", ""});
    later.pending(request, host::DeviceIdentity{}, "");
    failing.fail = true;
    EXPECT_EQ(later.complete(nullptr, false), "the completion of audit record 1 (failed) could not be stored: the disk is full");
    EXPECT_EQ(failing.records.size(), 1u);
}

TEST(AuditTrail, AWriteWhoseRecordCannotBeStoredIsNotSent) {
    auto source = std::make_shared<device::Transmitter>();
    source->set_number(par::kDistanceUnit, 44);
    const auto data = Host(source).upload();
    struct Case {
        const char* action;
        std::function<std::string(AuditedHost&)> run;
    };
    const Case cases[] = {
        {"set", [](AuditedHost& h) { return h.set({{"parDistanceUnit", "44"}}).error; }},
        {"download", [&data](AuditedHost& h) { return error_of([&] { h.download(data); }); }},
        {"table",
         [](AuditedHost& h) {
             host::lin_transfer(*h.model, *h.session, false);
             host::set_lin_point(*h.model, 2, {1.1, 40});
             return error_of([&] { host::lin_transfer(*h.model, *h.session, true); });
         }},
        {"method",
         [](AuditedHost& h) {
             return host::run_method_online(*h.model, *h.session, *h.index, "Reset_Config_changed_Flag", confirming()).reason;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto device = std::make_shared<device::Transmitter>();
        if (std::string(c.action) != "download") device->set_number(par::kOperationCode, 716);
        device->table() = rising_table(400, 10);
        device->set_config_changed(true);
        const auto revision = device->revision();
        AuditedHost h(device);
        h.store.fail = true;
        const auto error = c.run(h);
        EXPECT_NE(error.find("audit record could not be stored (the disk is full)"), std::string::npos) << error;
        EXPECT_EQ(device->revision(), revision);
        EXPECT_EQ(device->number(par::kDistanceUnit), 45);
        EXPECT_TRUE(same_table(device->table(), rising_table(400, 10)));
        EXPECT_TRUE(device->config_changed());
        EXPECT_TRUE(h.store.records.empty());
    }
}

}  // namespace
