// Faults at every transaction in turn: the upload, the download and both table transfers are run
// once cleanly to learn their transactions, then again with the device failing the first, the
// second, ... of them (no answer, a communication error or a garbled reply, in rotation). Each
// failure is reported in one line, a data set file on disk is never touched, and the device ends in
// the state the hooks leave it in at that point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host/sim_transport.hpp"
#include "device/parameters.hpp"
#include "device/rig.hpp"
#include "hart/frame.hpp"
#include "host/workflows.hpp"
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

// Index (from 1) of the first / last request matching, 0 when none does.
std::size_t first_of(const std::vector<Request>& log, std::uint8_t command, int parameter) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].command == command && log[i].parameter == parameter) return i + 1;
    return 0;
}
std::size_t last_of(const std::vector<Request>& log, std::uint8_t command, int parameter) {
    for (std::size_t i = log.size(); i > 0; --i)
        if (log[i - 1].command == command && log[i - 1].parameter == parameter) return i;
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
            EXPECT_EQ(log.size(), k) << "requests were sent after the failure: " << error;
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

TEST(FaultSweep, DownloadLeavesTheDeviceAsTheHooksLeaveIt) {
    SweepRig r;
    const auto data = host::upload(*r.model, *r.session, *r.index);
    // Make the device differ from the data set so that the download writes.
    r.device->set_number(device::par::kDistanceUnit, 44);
    r.device->set_number(device::par::kOutputDamping, 7);
    ASSERT_TRUE(r.device->locked());
    const auto before = test::device_state(*r.device);

    std::size_t unlock = 0, relock = 0, manual = 0, table_on = 0, post_end = 0;
    r.sweep([&] { host::download(*r.model, *r.session, *r.index, data); },
            [&](std::size_t k, bool executed, const std::vector<Request>& clean, const std::string& error) {
                if (!unlock) {
                    unlock = first_of(clean, 175, device::par::kOperationCode);
                    relock = last_of(clean, 175, device::par::kOperationCode);
                    manual = first_of(clean, 175, device::par::kLinearisation);
                    table_on = last_of(clean, 175, device::par::kLinearisation);
                    post_end = last_of(clean, 174, device::par::kOperationCode);
                    ASSERT_TRUE(unlock && relock > unlock && manual > unlock && table_on > manual);
                }
                // The requests the device carried out.
                const std::size_t done = executed ? k : k - 1;
                if (done < unlock) {
                    EXPECT_EQ(test::device_state(*r.device), before);
                } else if (done < relock) {
                    EXPECT_FALSE(r.device->locked());
                } else {
                    EXPECT_TRUE(r.device->locked());
                }
                if (done >= manual && done < table_on) {
                    EXPECT_EQ(r.device->number(device::par::kLinearisation), 241);  // manual entry
                }
                if (k > unlock && k <= post_end) {
                    EXPECT_NE(error.find("may be left unlocked"), std::string::npos) << error;
                }
                if (k > post_end) {
                    EXPECT_NE(error.find("reading it back failed"), std::string::npos) << error;
                }
                // The tag is read, the init hook runs two requests; the pre-download hook saves
                // DownloadActive = 1 with the result of its first request, and nothing clears it before
                // the post-download hook ends (with its read of the unlock parameter); after it comes
                // the read-back.
                EXPECT_EQ(r.get("DownloadActive").is_number() && r.get("DownloadActive").as_int() == 1,
                          k > 4 && k <= post_end);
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
                EXPECT_NE(error.find("state INVALID"), std::string::npos) << error;
                EXPECT_EQ(r.get("ProgressCallback_StdLin").as_int(), 0);
                EXPECT_EQ(test::device_state(*r.device), before);
            });

    host::lin_transfer(*r.model, *r.session, false);  // the customer unit the write sends back
    for (int k = 0; k < host::kLinPoints; ++k) host::set_lin_point(*r.model, k, {0.2 * (k + 1), 5.0 * k});
    std::size_t manual = 0, table_on = 0;
    r.sweep([&] { host::lin_transfer(*r.model, *r.session, true); },
            [&](std::size_t k, bool executed, const std::vector<Request>& clean, const std::string& error) {
                if (!manual) {
                    manual = first_of(clean, 175, device::par::kLinearisation);
                    table_on = last_of(clean, 175, device::par::kLinearisation);
                    ASSERT_TRUE(manual && table_on > manual);
                }
                // The host first reads the linearisation mode (to put it back should the user stop the
                // write); a failure there ends before the method starts.
                if (k == 1) {
                    EXPECT_NE(error.find("read_index_parameter"), std::string::npos) << error;
                    return;
                }
                EXPECT_NE(error.find("state INVALID"), std::string::npos) << error;
                EXPECT_EQ(r.get("ProgressCallback_StdLin").as_int(), 0);
                const std::size_t done = executed ? k : k - 1;
                // Aborted during the points: manual entry with part of the new table.
                if (done >= manual && done < table_on) {
                    EXPECT_EQ(r.device->number(device::par::kLinearisation), 241);
                }
                if (done < manual) {
                    EXPECT_NE(r.device->number(device::par::kLinearisation), 241);
                }
            });
}

}  // namespace
