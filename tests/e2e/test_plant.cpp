// The plant: the inventory of the devices on several connections (a multidrop serial line and
// HART-IP servers, each a ktvsim process), backups as versions, drift against the approved
// baseline. The library's calls work on a store kept in memory here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/plant/backup.hpp"
#include "host/plant/drift.hpp"
#include "host/plant/inventory.hpp"
#include "host/plant/versions.hpp"
#include "host/sim/connect.hpp"
#include "support/run_tool.hpp"

namespace {

std::string plant_scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("plant." + std::to_string(::getpid()) + "." + name)).string();
}

// A ktvsim serve process; stopped with SIGTERM when the object goes (or by stop()).
struct SimProcess {
    pid_t pid = -1;
    std::string url;

    explicit SimProcess(std::vector<std::string> extra) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> args{DD_TEST_KTVSIM, "serve", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(DD_TEST_KTVSIM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto last = line.substr(line.rfind(' ') + 1);
        if (last.starts_with("serial:"))
            url = last + ",baud=38400,latency=150";
        else if (line.find("HART-IP over TCP on ") != std::string::npos)
            url = "hartip://" + last;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~SimProcess() { stop(); }
};

// A multidrop line of `n` devices (LT-101, ... at polling addresses 1..n), fast and unpaced.
std::unique_ptr<SimProcess> serial_line(int n, const std::string& state_dir = {}) {
    std::vector<std::string> args{"--serial", "pty", "--pace", "none", "--baud", "38400", "--devices", std::to_string(n)};
    if (!state_dir.empty()) args.insert(args.end(), {"--state", state_dir});
    return std::make_unique<SimProcess>(args);
}

// A HART-IP server of one device with its own id and tag.
std::unique_ptr<SimProcess> hartip_server(const std::string& device_id, const std::string& tag) {
    const auto state = plant_scratch("state-" + tag + ".json");
    std::ofstream(state) << nlohmann::json{{"format", 1}, {"universal", {{"tag", tag}}}}.dump();
    return std::make_unique<SimProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--device-id", device_id, "--state", state});
}

// The store's interface over a few maps, for the library's calls.
class MemoryStore : public host::store::Store {
public:
    std::string describe() const override { return "memory"; }
    void record_device(const host::store::DeviceRecord& d) override {
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& o) { return o.uid == d.uid; });
        if (it == devices_.end()) {
            devices_.push_back(d);
            return;
        }
        const auto first = it->first_seen;
        *it = d;
        it->first_seen = first;
    }
    std::vector<host::store::DeviceRecord> devices() override { return devices_; }
    std::optional<host::store::DeviceRecord> find_device(const std::string& key) override {
        for (const auto& d : devices_)
            if (d.uid == key) return d;
        std::optional<host::store::DeviceRecord> found;
        for (const auto& d : devices_)
            if (d.tag == key) {
                if (found) throw host::store::StoreError("two devices have the tag " + key);
                found = d;
            }
        return found;
    }
    int add_version(const host::store::Version& v) override {
        auto& list = versions_[v.uid];
        if (!list.empty() && list.back().dataset == v.dataset) return list.back().number;
        list.push_back(v);
        list.back().number = static_cast<int>(list.size());
        return list.back().number;
    }
    std::vector<host::store::Version> versions(const std::string& uid) override { return versions_[uid]; }
    std::optional<host::store::Version> version(const std::string& uid, int n) override {
        const auto& list = versions_[uid];
        if (n < 1 || n > static_cast<int>(list.size())) return std::nullopt;
        return list[n - 1];
    }
    void approve(const std::string& uid, int n) override {
        if (!version(uid, n)) throw host::store::StoreError("no such version");
        approved_[uid] = n;
    }
    std::optional<int> approved(const std::string& uid) override {
        if (auto it = approved_.find(uid); it != approved_.end()) return it->second;
        return std::nullopt;
    }
    std::int64_t append_audit(const host::store::AuditRecord& r) override {
        audit_.push_back(r);
        audit_.back().seq = static_cast<std::int64_t>(audit_.size());
        return audit_.back().seq;
    }
    std::vector<host::store::AuditRecord> audit(const host::store::AuditFilter& f) override {
        std::vector<host::store::AuditRecord> out;
        for (const auto& r : audit_)
            if (f.tag_or_uid.empty() || r.uid == f.tag_or_uid || r.tag == f.tag_or_uid) out.push_back(r);
        return out;
    }
    host::store::AuditCheck verify_audit() override { return {static_cast<std::int64_t>(audit_.size()), 0, {}}; }

private:
    std::vector<host::store::DeviceRecord> devices_;
    std::map<std::string, std::vector<host::store::Version>> versions_;
    std::map<std::string, int> approved_;
    std::vector<host::store::AuditRecord> audit_;
};

host::plant::Connector test_connector() {
    host::plant::Connector c;
    c.load_model = [] { return host::load_model(DD_TEST_COMPONENT); };
    c.open_transport = [](const std::string& url) { return host::parse_device_url(url)->open({}); };
    c.open_session = [](host::DeviceModel& model, const std::string& url, const host::SessionOptions& options) {
        return host::open_session(model, url, options);
    };
    return c;
}

const std::pair<std::uint8_t, std::uint8_t> kServed{0x5A, 0x3C};

const host::plant::BackupResult& result_of(const std::vector<host::plant::BackupResult>& results, const std::string& tag) {
    const auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.device.tag == tag; });
    if (it == results.end()) throw std::runtime_error("no result for " + tag);
    return *it;
}

}  // namespace

TEST(PlantNames, VersionReferencesLocationsAndUniqueIds) {
    const struct {
        const char* text;
        const char* device;
        std::optional<int> number;
    } refs[] = {{"LT-101@3", "LT-101", 3}, {"LT-101", "LT-101", std::nullopt}, {"A@B@12", "A@B", 12}, {"T@x", "T@x", std::nullopt}};
    for (const auto& c : refs) {
        const auto r = host::plant::parse_version_ref(c.text);
        EXPECT_EQ(r.device, c.device) << c.text;
        EXPECT_EQ(r.number, c.number) << c.text;
    }
    for (const char* bad : {"@3", "LT-101@0", ""}) EXPECT_THROW(host::plant::parse_version_ref(bad), host::UsageError) << bad;

    const auto where = host::plant::parse_location("serial:/dev/pts/4,baud=38400#2");
    EXPECT_EQ(where.url, "serial:/dev/pts/4,baud=38400");
    EXPECT_EQ(where.polling_address, 2);
    EXPECT_EQ(host::plant::location_text(where), "serial:/dev/pts/4,baud=38400#2");
    for (const char* bad : {"hartip://h:1", "hartip://h:1#", "hartip://h:1#64", "#3"})
        EXPECT_THROW(host::plant::parse_location(bad), host::UsageError) << bad;
    EXPECT_EQ(host::plant::line_of("serial:/dev/pts/4,baud=38400"), "serial:/dev/pts/4");
    EXPECT_EQ(host::plant::line_of("hartip://127.0.0.1:5094"), "");

    host::DeviceIdentity hart5;
    hart5.manufacturer = 0x5A;
    hart5.device_type = 0x3C;
    hart5.universal_revision = 5;
    hart5.device_id = 0x00A3F1;
    EXPECT_EQ(host::plant::device_uid(hart5), "005A-5A3C-00A3F1");
    host::DeviceIdentity hart7 = hart5;
    hart7.universal_revision = 7;
    hart7.manufacturer_code = 0x00F9;
    hart7.expanded_device_type = 0xF9FD;
    EXPECT_EQ(host::plant::device_uid(hart7), "00F9-F9FD-00A3F1");
}

TEST(PlantNames, PlantFileListsConnectionsOrIsRefusedNamingTheFault) {
    const auto file = plant_scratch("plant.json");
    std::ofstream(file) << R"({"connections": ["hartip://10.0.4.7:5094", "serial:/dev/ttyUSB0,baud=1200"]})";
    EXPECT_EQ(host::plant::read_plant_file(file),
              (std::vector<std::string>{"hartip://10.0.4.7:5094", "serial:/dev/ttyUSB0,baud=1200"}));
    const struct {
        const char* text;
        const char* says;
    } bad[] = {{"{", "is no JSON"},
               {R"({"devices": []})", "has no list \"connections\""},
               {R"({"connections": "hartip://h"})", "has no list \"connections\""},
               {R"({"connections": []})", "lists no connection"},
               {R"({"connections": ["hartip://h", 5]})", "every connection is a device address"}};
    for (const auto& c : bad) {
        std::ofstream(file) << c.text;
        try {
            host::plant::read_plant_file(file);
            ADD_FAILURE() << c.text;
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(host::plant::read_plant_file(file + ".missing"), host::UsageError);
}

TEST(Plant, ScanRecordsTheDevicesOfAMultidropLineAndTwoServers) {
    auto line = serial_line(3);
    auto a = hartip_server("0x00B001", "TK-1");
    auto b = hartip_server("0x00B002", "TK-2");
    ASSERT_FALSE(line->url.empty());
    ASSERT_FALSE(a->url.empty());
    ASSERT_FALSE(b->url.empty());
    MemoryStore store;
    const auto report = host::plant::scan_plant(store, {line->url, a->url, b->url}, test_connector(), kServed);
    EXPECT_TRUE(report.failed.empty());
    const auto devices = store.devices();
    ASSERT_EQ(devices.size(), 5u);
    const struct {
        const char* tag;
        const char* uid;
        std::string connection;
    } expected[] = {{"LT-101", "005A-5A3C-00A3F1", line->url + "#1"},
                    {"LT-102", "005A-5A3C-00A3F2", line->url + "#2"},
                    {"LT-103", "005A-5A3C-00A3F3", line->url + "#3"},
                    {"TK-1", "005A-5A3C-00B001", a->url + "#0"},
                    {"TK-2", "005A-5A3C-00B002", b->url + "#0"}};
    for (const auto& e : expected) {
        const auto d = store.find_device(e.tag);
        ASSERT_TRUE(d) << e.tag;
        EXPECT_EQ(d->uid, e.uid);
        EXPECT_EQ(d->connection, e.connection);
        EXPECT_TRUE(d->managed);
        EXPECT_EQ(d->manufacturer, 0x5A);
        EXPECT_EQ(d->device_type, 0x3C);
        EXPECT_EQ(d->device_revision, 4);
    }

    // A connection that cannot be scanned is named; the others are recorded all the same.
    MemoryStore second;
    const auto partly = host::plant::scan_plant(second, {"hartip://127.0.0.1:1", a->url}, test_connector(), kServed);
    ASSERT_EQ(partly.failed.size(), 1u);
    EXPECT_EQ(partly.failed[0].first, "hartip://127.0.0.1:1");
    EXPECT_EQ(second.devices().size(), 1u);
}

TEST(Plant, BackupStoresVersionsOnlyWhenChangedAndGoesOnPastAFailedDevice) {
    auto line = serial_line(2);
    auto a = hartip_server("0x00C001", "TK-1");
    auto b = hartip_server("0x00C002", "TK-2");
    MemoryStore store;
    host::plant::scan_plant(store, {line->url, a->url, b->url}, test_connector(), kServed);
    ASSERT_EQ(store.devices().size(), 4u);
    host::plant::BackupOptions options;
    options.jobs = 3;
    options.user = "tester";
    options.host = "bench";
    auto devices = host::plant::managed_devices(store, {});
    auto first = host::plant::backup_devices(store, devices, test_connector(), options);
    for (const auto& r : first) {
        EXPECT_TRUE(r.ok) << r.device.tag << ": " << r.error;
        EXPECT_TRUE(r.stored) << r.device.tag;
        EXPECT_EQ(r.version, 1) << r.device.tag;
    }
    const auto v1 = store.version(store.find_device("TK-1")->uid, 1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->user, "tester");
    EXPECT_EQ(v1->host, "bench");
    EXPECT_NE(v1->changes.find("first version"), std::string::npos) << v1->changes;

    // A value changed on TK-1 between the backups; the others are as they were.
    const auto set = test::run_ddhost("--device " + a->url + " set parOperationCode=716 parEmptyCalibration=12.5 parOperationCode=0");
    ASSERT_EQ(set.status, 0) << set.err;
    auto second = host::plant::backup_devices(store, devices, test_connector(), options);
    for (const auto& r : second) {
        EXPECT_TRUE(r.ok) << r.device.tag << ": " << r.error;
        EXPECT_EQ(r.stored, r.device.tag == "TK-1") << r.device.tag;
        EXPECT_EQ(r.version, r.device.tag == "TK-1" ? 2 : 1) << r.device.tag;
    }
    const auto v2 = store.version(store.find_device("TK-1")->uid, 2);
    ASSERT_TRUE(v2);
    EXPECT_NE(v2->changes.find("parEmptyCalibration (empty calibr.): 15.000 m -> 12.500 m"), std::string::npos) << v2->changes;
    EXPECT_EQ(store.versions(store.find_device("LT-101")->uid).size(), 1u);

    // A server stopped: that device fails and is named, the others are backed up.
    b->stop();
    auto third = host::plant::backup_devices(store, devices, test_connector(), options);
    EXPECT_FALSE(result_of(third, "TK-2").ok);
    EXPECT_FALSE(result_of(third, "TK-2").error.empty());
    for (const char* tag : {"TK-1", "LT-101", "LT-102"}) EXPECT_TRUE(result_of(third, tag).ok) << tag << ": " << result_of(third, tag).error;
}

TEST(Plant, DriftIsFoundAgainstTheApprovedBaselineOnly) {
    auto a = hartip_server("0x00D001", "TK-1");
    auto b = hartip_server("0x00D002", "TK-2");
    MemoryStore store;
    host::plant::scan_plant(store, {a->url, b->url}, test_connector(), kServed);
    const auto devices = host::plant::managed_devices(store, {});
    ASSERT_EQ(devices.size(), 2u);
    host::plant::BackupOptions backup;
    host::plant::backup_devices(store, devices, test_connector(), backup);
    const auto tk1 = store.find_device("TK-1")->uid;
    store.approve(tk1, 1);

    host::plant::DriftOptions options;
    auto state_of = [&](const std::vector<host::plant::DriftResult>& results, const std::string& tag) {
        for (const auto& r : results)
            if (r.device.tag == tag) return r.state;
        throw std::runtime_error("no result for " + tag);
    };
    auto clean = host::plant::check_drift(store, devices, test_connector(), options);
    EXPECT_EQ(state_of(clean, "TK-1"), host::plant::DriftState::None);
    EXPECT_EQ(state_of(clean, "TK-2"), host::plant::DriftState::NoBaseline);
    ASSERT_TRUE(host::plant::last_drift(store, tk1));
    EXPECT_EQ(host::plant::last_drift(store, tk1)->state, "no drift");

    ASSERT_EQ(test::run_ddhost("--device " + a->url + " set parOperationCode=716 parEmptyCalibration=12.5 parOperationCode=0").status, 0);
    auto drifted = host::plant::check_drift(store, devices, test_connector(), options);
    ASSERT_EQ(state_of(drifted, "TK-1"), host::plant::DriftState::Drifted);
    const auto& r = *std::find_if(drifted.begin(), drifted.end(), [](const auto& x) { return x.device.tag == "TK-1"; });
    ASSERT_EQ(r.differences.size(), 1u);
    EXPECT_EQ(r.differences[0].name, "parEmptyCalibration");
    EXPECT_EQ(r.differences[0].left, "15.000 m");   // approved
    EXPECT_EQ(r.differences[0].right, "12.500 m");  // the device
    EXPECT_EQ(host::plant::last_drift(store, tk1)->state, "drift: parEmptyCalibration");

    // A device that cannot be reached is said as such, not as drift or none.
    a->stop();
    auto unreached = host::plant::check_drift(store, devices, test_connector(), options);
    EXPECT_EQ(state_of(unreached, "TK-1"), host::plant::DriftState::NotReached);
    EXPECT_TRUE(host::plant::last_drift(store, tk1)->state.starts_with("not reached: ")) << host::plant::last_drift(store, tk1)->state;
}
