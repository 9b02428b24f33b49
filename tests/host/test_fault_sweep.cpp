// Faults at every transaction in turn: the upload, the download and both table transfers are run
// once cleanly to learn their transactions, then again with the device failing the first, the
// second, ... of them (no answer, a communication error or a garbled reply, in rotation). Each
// failure is reported in one line, a data set file on disk is never touched, and the device ends in
// the state the hooks leave it in at that point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "host/sim/sim_transport.hpp"
#include "device/parameters.hpp"
#include "device/rig.hpp"
#include "hart/frame.hpp"
#include "host/workflows/workflows.hpp"
#include "support/device_state.hpp"
#include "support/run_tool.hpp"

namespace {

// What the device was asked, in order: command and parameter number (174/175 only).
struct Request {
    std::uint8_t command = 0;
    int parameter = -1;
};

// The in-process link, noting every request that reaches the device.
class RecordingTransport : public host::Transport {
public:
    RecordingTransport(std::shared_ptr<device::Transmitter> device, std::vector<Request>& log)
        : inner_(std::move(device)), log_(log) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto frame = hart::decode(request);
        Request r{frame.command, -1};
        if ((frame.command == 174 || frame.command == 175) && frame.data.size() >= 2)
            r.parameter = frame.data[0] << 8 | frame.data[1];
        log_.push_back(r);
        return inner_.exchange(request);
    }
    std::string describe() const override { return inner_.describe(); }

private:
    host::InProcessTransport inner_;
    std::vector<Request>& log_;
};

bool is_table_point(const Request& r) { return r.parameter >= 212 && r.parameter <= 243; }

// Index (from 1) of the first request matching, 0 when none does.
std::size_t first_of(const std::vector<Request>& log, std::uint8_t command, int parameter) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].command == command && log[i].parameter == parameter) return i + 1;
    return 0;
}

const std::filesystem::path& scratch() {
    static const auto dir = [] {
        auto d = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp" / "fault_sweep";
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

struct SweepRig {
    std::unique_ptr<host::DeviceModel> model = device_test::load();
    std::shared_ptr<device::Transmitter> device = std::make_shared<device::Transmitter>();
    std::vector<Request> log;
    std::unique_ptr<host::Session> session;
    std::unique_ptr<host::CommandIndex> index;
    std::function<void()> before_each;  // runs before every faulted run
    bool puts_back = false;  // the work sends requests after a failure, to put the device back

    SweepRig() {
        session = std::make_unique<host::Session>(*model, std::make_unique<RecordingTransport>(device, log));
        session->connect();
        index = std::make_unique<host::CommandIndex>(*model);
    }
    const ddk::Value& get(const std::string& name) { return model->values().get(name); }

    // A fault of the rotation for the k-th request (from 1); `garbled` when the device carries the
    // request out and only its reply is lost.
    static std::string action(std::size_t k) {
        static const char* const actions[] = {"silent", "comm", "garbled"};
        return actions[k % 3];
    }

    // Runs `work` cleanly and returns its requests; then, for every request k, restores device and
    // host, fails request k and hands the failure's text to `check` (k, executed, text).
    void sweep(const std::function<void()>& work,
               const std::function<void(std::size_t, bool, const std::vector<Request>&, const std::string&)>& check) {
        const device::Transmitter device0 = *device;
        const host::ValueStore values0 = model->values();
        log.clear();
        work();
        const auto clean = log;
        ASSERT_FALSE(clean.empty());
        for (std::size_t k = 1; k <= clean.size(); ++k) {
            *device = device0;
            model->values() = values0;
            log.clear();
            if (before_each) before_each();
            const auto what = action(k);
            device->faults().add(device::parse_fault("*@" + std::to_string(k) + "=" + what));
            std::string error;
            try {
                work();
            } catch (const host::WorkflowError& e) {
                error = e.what();
            }
            SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(clean.size()) + " (command " +
                         std::to_string(clean[k - 1].command) + " #" + std::to_string(clean[k - 1].parameter) +
                         ") " + what);
            ASSERT_FALSE(error.empty()) << "the failure went unreported";
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            if (!puts_back) {
                EXPECT_EQ(log.size(), k) << "requests were sent after the failure: " << error;
            }
            check(k, what == "garbled", clean, error);
        }
        device->faults().clear();
        *device = device0;
        model->values() = values0;
    }
};

TEST(FaultSweep, UploadReportsEveryFailureAndNeverTouchesTheDataSetFile) {
    SweepRig r;
    const auto file = scratch() / "upload.json";
    r.before_each = [&] { std::ofstream(file) << "previous\n"; };
    const auto before = test::device_state(*r.device);
    r.sweep(
        [&] { host::save_dataset(host::upload(*r.model, *r.session, *r.index), file.string()); },
        [&](std::size_t k, bool, const std::vector<Request>& clean, const std::string&) {
            EXPECT_EQ(test::slurp(file.string()), "previous\n");
            EXPECT_EQ(test::device_state(*r.device), before);  // an upload only reads
            // The pre-upload hook stopped in its table pass keeps the state it had started.
            if (is_table_point(clean[k - 1]) && clean[k - 1].command == 174) {
                EXPECT_EQ(r.get("StatusCallback_StdLin").as_int(), 11);
            }
        });
    // The pass covered the table.
    r.log.clear();
    host::upload(*r.model, *r.session, *r.index);
    EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(), is_table_point), 32);
}

// Each non-volatile value of the device equals the one before or the one a clean run leaves, and
// the table is one of the two whole.
void expect_before_or_after(const nlohmann::json& now, const nlohmann::json& before, const nlohmann::json& after) {
    const auto same = [](const nlohmann::json& a, const nlohmann::json& b) {
        if (a.is_number() && b.is_number())
            return std::abs(a.get<double>() - b.get<double>()) <= 1e-6 * std::max({1.0, std::abs(a.get<double>())});
        return a == b;
    };
    for (const auto& [name, value] : now["parameters"].items())
        EXPECT_TRUE(same(value, before["parameters"][name]) || same(value, after["parameters"][name]))
            << name << " = " << value << ", before " << before["parameters"][name] << ", after " << after["parameters"][name];
    const auto same_table = [&](const nlohmann::json& a, const nlohmann::json& b) {
        for (std::size_t k = 0; k < a.size(); ++k)
            if (!same(a[k][0], b[k][0]) || !same(a[k][1], b[k][1])) return false;
        return true;
    };
    EXPECT_TRUE(same_table(now["table"], before["table"]) || same_table(now["table"], after["table"]))
        << "the table is a mix: " << now["table"][0] << " " << now["table"][31] << ", before " << before["table"][0]
        << " " << before["table"][31] << ", after " << after["table"][0];
}

TEST(FaultSweep, ADownloadThatFailsAnywhereLeavesEachPartAsItWasOrAsTheDataSetSays) {
    SweepRig r;
    r.device->set_number(device::par::kLevelUllageMode, 0);
    for (int k = 0; k < 32; ++k) r.device->table()[static_cast<std::size_t>(k)] = {300.0 * (k + 1), 20.0 * k};
    r.device->set_number(device::par::kLinearisation, 4);
    const auto data = host::upload(*r.model, *r.session, *r.index);
    // Make the device differ from the data set so that the download writes, the table too.
    r.device->set_number(device::par::kDistanceUnit, 44);
    r.device->set_number(device::par::kOutputDamping, 7);
    for (int k = 0; k < 32; ++k) r.device->table()[static_cast<std::size_t>(k)] = {400.0 * (k + 1), 10.0 * k};
    ASSERT_TRUE(r.device->locked());
    const auto before = test::device_state(*r.device);
    // What a clean download leaves, on a copy.
    nlohmann::json after;
    {
        auto copy = std::make_shared<device::Transmitter>(*r.device);
        auto model = device_test::load();
        host::Session session(*model, std::make_unique<host::InProcessTransport>(copy));
        session.connect();
        host::CommandIndex index(*model);
        host::download(*model, session, index, data);
        after = test::device_state(*copy);
        ASSERT_NE(after["table"], before["table"]);
    }

    r.puts_back = true;
    r.sweep([&] { host::download(*r.model, *r.session, *r.index, data); },
            [&](std::size_t, bool, const std::vector<Request>&, const std::string& error) {
                r.device->faults().clear();
                EXPECT_TRUE(r.device->locked()) << error;
                EXPECT_EQ(r.device->number(device::par::kLinearisation), 4) << error;
                SCOPED_TRACE(error);
                expect_before_or_after(test::device_state(*r.device), before, after);
                EXPECT_EQ(r.get("DownloadActive").is_number() && r.get("DownloadActive").as_int() == 1, false) << error;
            });
    // Cleanly, the download brings the data set back and locks the device again.
    host::download(*r.model, *r.session, *r.index, data);
    EXPECT_EQ(r.device->distance_unit(), 45);
    EXPECT_TRUE(r.device->locked());
    EXPECT_EQ(r.get("DownloadActive").as_int(), 0);
}

TEST(FaultSweep, TableTransfersEndInvalidWithTheDeviceAsTheLastCommandLeftIt) {
    SweepRig r;
    r.device->set_number(device::par::kOperationCode, 716);
    const auto before = test::device_state(*r.device);
    r.sweep([&] { host::lin_transfer(*r.model, *r.session, false); },
            [&](std::size_t, bool, const std::vector<Request>&, const std::string& error) {
                EXPECT_NE(error.find("the transfer did not complete"), std::string::npos) << error;
                EXPECT_EQ(r.get("ProgressCallback_StdLin").as_int(), 0);
                EXPECT_EQ(test::device_state(*r.device), before);
            });

    host::lin_transfer(*r.model, *r.session, false);  // the customer unit the write sends back
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*r.model, k, {0.2 * (k + 1), 5.0 * k});
    const auto table_before = test::device_state(*r.device)["table"];
    r.puts_back = true;
    std::size_t first_write = 0;
    r.sweep([&] { host::lin_transfer(*r.model, *r.session, true); },
            [&](std::size_t k, bool, const std::vector<Request>& clean, const std::string& error) {
                if (!first_write) first_write = first_of(clean, 175, device::par::kLevelUllageMode);
                ASSERT_TRUE(first_write);
                r.device->faults().clear();
                // The table and its mode are read first: a failure there writes nothing (the method
                // itself starts with the read of the mode just before its first write).
                if (k + 1 < first_write) {
                    EXPECT_NE(error.find("nothing was written"), std::string::npos) << error;
                    EXPECT_EQ(test::device_state(*r.device)["table"], table_before);
                    return;
                }
                // After: the previous table put back whole (or, failing the read-back of a table that
                // was written, the new one), never manual entry.
                EXPECT_NE(r.device->number(device::par::kLinearisation), 241) << error;
                const auto table = test::device_state(*r.device)["table"];
                if (error.find("written, but reading the table back failed") == std::string::npos) {
                    EXPECT_NE(error.find("the transfer did not complete"), std::string::npos) << error;
                    EXPECT_EQ(table, table_before) << error;
                }
            });
}

}  // namespace
