// The plant: the inventory of the devices on several connections (a multidrop serial line and
// HART-IP servers, each a ktvsim process), backups as versions, drift against the approved
// baseline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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
#include "support/ktvsim_process.hpp"
#include "support/pg_server.hpp"
#include "support/run_tool.hpp"

namespace {

// Builds a per-process scratch path under the build directory's tmp folder and creates only the
// folder, not the file. The pid in the name keeps test processes running side by side apart. For
// example, pid 4242 and name "plant.json" give ".../tmp/plant.4242.plant.json".
std::string plant_scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("plant." + std::to_string(::getpid()) + "." + name)).string();
}

// A ktvsim serve process; stopped with SIGTERM when the object goes (or by stop()).
struct SimProcess {
    // Stays -1 if start_ktvsim does not set it; stop() passes whatever is held here to
    // test::stop_process.
    pid_t pid = -1;
    // Left empty when the start line matches neither known form; tests check this with
    // ASSERT_FALSE(url.empty()) before using the process.
    std::string url;

    explicit SimProcess(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"serve", "--quiet"});
        auto started = test::start_ktvsim(std::move(extra));
        pid = started.pid;
        const auto& line = started.start_line;
        // If the line has no space, rfind gives npos and npos + 1 wraps to 0, so the whole line is
        // taken.
        const auto last = line.substr(line.rfind(' ') + 1);
        // The baud here matches the "--baud 38400" that serial_line passes to the simulator.
        if (last.starts_with("serial:"))
            url = last + ",baud=38400,latency=150";
        else if (line.find("HART-IP over TCP on ") != std::string::npos)
            url = "hartip://" + last;
    }
    void stop() { test::stop_process(pid); }
    // Stops the process whenever the object is destroyed, so a failed ASSERT that leaves the test
    // early does not leave a simulator running.
    ~SimProcess() { stop(); }
};

// A multidrop line of `n` devices (LT-101, ... at polling addresses 1..n), fast and unpaced.
std::unique_ptr<SimProcess> serial_line(int n, const std::string& state_dir = {}) {
    // A pseudo-terminal serial line with n devices. The test expectations show them answering with
    // tags LT-101 upward at polling addresses 1 to n.
    std::vector<std::string> args{"--serial", "pty", "--pace", "none", "--baud", "38400", "--devices", std::to_string(n)};
    // Added only when a state directory is given; otherwise the simulator runs without "--state".
    if (!state_dir.empty()) args.insert(args.end(), {"--state", state_dir});
    return std::make_unique<SimProcess>(args);
}

// A HART-IP server of one device with its own id and tag.
std::unique_ptr<SimProcess> hartip_server(const std::string& device_id, const std::string& tag) {
    // Each server gets its own state file named after its tag, so two servers in one test never
    // share one.
    const auto state = plant_scratch("state-" + tag + ".json");
    // The state file sets only the universal tag, so the scan finds each server's device under the
    // tag given here (TK-1, TK-2, ...).
    std::ofstream(state) << nlohmann::json{{"format", 1}, {"universal", {{"tag", tag}}}}.dump();
    // Listening on port 0 lets the system choose a free port; the real address is read from the
    // start line into url.
    return std::make_unique<SimProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--device-id", device_id, "--state", state});
}

// A fresh store file of the test's own.
std::unique_ptr<host::store::Store> fresh_store(const std::string& name) {
    // Removes the database file and its SQLite "-wal" and "-shm" companions first, so the store
    // opens empty even if a file of that name is left from before.
    const auto file = plant_scratch(name + ".db");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
    return host::store::open_store(file);
}

// Builds the Connector that scan_plant, backup_devices and check_drift use to reach devices. It
// holds one shared model loader for the test component, a transport opener that parses the URL and
// opens it with default options, and a session opener that forwards to host::open_session.
host::plant::Connector test_connector() {
    host::plant::Connector c;
    // As the program does: one load of the component, a model on it for each device.
    c.load_model = host::shared_model_loader(DD_TEST_COMPONENT);
    // parse_device_url's result is dereferenced directly, so an unparsable URL here is not turned
    // into a plant error by this lambda.
    c.open_transport = [](const std::string& url) { return host::parse_device_url(url)->open({}); };
    c.open_session = [](host::DeviceModel& model, const std::string& url, const host::SessionOptions& options) {
        return host::open_session(model, url, options);
    };
    return c;
}

// The manufacturer and device type pair handed to scan_plant as the type this description serves.
// Devices of this pair are recorded as managed. The foreign-store case below passes 0x3D instead
// and gets the device listed but unmanaged.
const std::pair<std::uint8_t, std::uint8_t> kServed{0x5A, 0x3C};

// Finds the result for a tag and throws if none exists, so a missing device fails the test instead
// of dereferencing end(). The returned reference points into the caller's vector and is only valid
// while that vector lives.
const host::plant::BackupResult& result_of(const std::vector<host::plant::BackupResult>& results, const std::string& tag) {
    const auto it = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.device.tag == tag; });
    if (it == results.end()) throw std::runtime_error("no result for " + tag);
    return *it;
}

}  // namespace

// A version reference splits at the last '@' only when a number follows it. "A@B@12" gives device
// "A@B" and version 12, while "T@x" is a tag with no version. An empty device, version 0 and an
// empty text are usage errors, so versions count from 1.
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

    // A location is the connection URL, a '#', and the polling address.
    const auto where = host::plant::parse_location("serial:/dev/pts/4,baud=38400#2");
    EXPECT_EQ(where.url, "serial:/dev/pts/4,baud=38400");
    EXPECT_EQ(where.polling_address, 2);
    // location_text turns a parsed location back into exactly the text that was parsed.
    EXPECT_EQ(host::plant::location_text(where), "serial:/dev/pts/4,baud=38400#2");
    // Refused: no '#', an empty address, address 64, and an empty URL.
    for (const char* bad : {"hartip://h:1", "hartip://h:1#", "hartip://h:1#64", "#3"})
        EXPECT_THROW(host::plant::parse_location(bad), host::UsageError) << bad;
    // line_of drops the serial options after the comma and gives an empty string for a HART-IP
    // URL, which has no serial line.
    EXPECT_EQ(host::plant::line_of("serial:/dev/pts/4,baud=38400"), "serial:/dev/pts/4");
    EXPECT_EQ(host::plant::line_of("hartip://127.0.0.1:5094"), "");

    // For universal revision 5 the uid is the manufacturer as four hex digits, then manufacturer
    // and device type bytes, then the six-digit device id. Here that is 005A, 5A3C and 00A3F1.
    host::DeviceIdentity hart5;
    hart5.manufacturer = 0x5A;
    hart5.device_type = 0x3C;
    hart5.universal_revision = 5;
    hart5.device_id = 0x00A3F1;
    EXPECT_EQ(host::plant::device_uid(hart5), "005A-5A3C-00A3F1");
    // With universal revision 7 the uid is built from manufacturer_code and expanded_device_type
    // instead, giving 00F9-F9FD; the device id part stays 00A3F1.
    host::DeviceIdentity hart7 = hart5;
    hart7.universal_revision = 7;
    hart7.manufacturer_code = 0x00F9;
    hart7.expanded_device_type = 0xF9FD;
    EXPECT_EQ(host::plant::device_uid(hart7), "00F9-F9FD-00A3F1");
}

// A plant file is a JSON object whose "connections" list holds device URLs, returned in file
// order.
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
    // Every refusal must be a UsageError whose text holds both the reason and the file's path.
    for (const auto& c : bad) {
        // Opening the stream truncates the file, so each case replaces the previous content.
        std::ofstream(file) << c.text;
        try {
            host::plant::read_plant_file(file);
            // Reached only if read_plant_file accepted the bad text.
            ADD_FAILURE() << c.text;
        } catch (const host::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
    // A file that does not exist is refused as a usage error too.
    EXPECT_THROW(host::plant::read_plant_file(file + ".missing"), host::UsageError);
}

// One scan over three connections must record all five devices: three on the serial line and one
// behind each server.
TEST(Plant, ScanRecordsTheDevicesOfAMultidropLineAndTwoServers) {
    auto line = serial_line(3);
    auto a = hartip_server("0x00B001", "TK-1");
    auto b = hartip_server("0x00B002", "TK-2");
    ASSERT_FALSE(line->url.empty());
    ASSERT_FALSE(a->url.empty());
    ASSERT_FALSE(b->url.empty());
    auto opened = fresh_store("lib-store-1");
    auto& store = *opened;
    // The scan returns a report whose failed list pairs each connection that could not be scanned
    // with a reason; here it must be empty.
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

    // Devices of a type this description does not serve are listed, not managed: no backup takes them.
    auto foreign_opened = fresh_store("lib-foreign");
    auto& foreign = *foreign_opened;
    host::plant::scan_plant(foreign, {a->url}, test_connector(), {0x5A, 0x3D});
    ASSERT_EQ(foreign.devices().size(), 1u);
    EXPECT_FALSE(foreign.devices()[0].managed);
    // With no tags named, managed_devices gives only managed devices, here none. Naming the
    // unmanaged TK-1 is a usage error.
    EXPECT_TRUE(host::plant::managed_devices(foreign, {}).empty());
    EXPECT_THROW(host::plant::managed_devices(foreign, {"TK-1"}), host::UsageError);
    // No backup has run on this store, so the inventory row has no last version.
    EXPECT_FALSE(host::plant::inventory(foreign).at(0).last_version);

    // A connection that cannot be scanned is named; the others are recorded all the same.
    auto second_opened = fresh_store("lib-second-2");
    auto& second = *second_opened;
    // Port 1 on localhost has no server, so that connection fails. The scan still records the
    // device on the other connection.
    const auto partly = host::plant::scan_plant(second, {"hartip://127.0.0.1:1", a->url}, test_connector(), kServed);
    ASSERT_EQ(partly.failed.size(), 1u);
    EXPECT_EQ(partly.failed[0].first, "hartip://127.0.0.1:1");
    EXPECT_EQ(second.devices().size(), 1u);
}

// Three parallel jobs back up four managed devices three times: all new, one changed, one server
// stopped.
TEST(Plant, BackupStoresVersionsOnlyWhenChangedAndGoesOnPastAFailedDevice) {
    auto line = serial_line(2);
    auto a = hartip_server("0x00C001", "TK-1");
    auto b = hartip_server("0x00C002", "TK-2");
    auto opened = fresh_store("lib-store-3");
    auto& store = *opened;
    host::plant::scan_plant(store, {line->url, a->url, b->url}, test_connector(), kServed);
    ASSERT_EQ(store.devices().size(), 4u);
    host::plant::BackupOptions options;
    options.jobs = 3;
    options.user = "tester";
    options.host = "bench";
    auto devices = host::plant::managed_devices(store, {});
    // On a fresh store, every device's first backup is stored as version 1.
    auto first = host::plant::backup_devices(store, devices, test_connector(), options);
    for (const auto& r : first) {
        EXPECT_TRUE(r.ok) << r.device.tag << ": " << r.error;
        EXPECT_TRUE(r.stored) << r.device.tag;
        EXPECT_EQ(r.version, 1) << r.device.tag;
    }
    // The user and host from BackupOptions are kept with the version, and the change text of a
    // first version says so.
    const auto v1 = store.version(store.find_device("TK-1")->uid, 1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->user, "tester");
    EXPECT_EQ(v1->host, "bench");
    EXPECT_NE(v1->changes.find("first version"), std::string::npos) << v1->changes;

    // A value changed on TK-1 between the backups; the others are as they were.
    const auto set = test::run_ddhost("--device " + a->url + " set parOperationCode=716 parEmptyCalibration=12.5 parOperationCode=0");
    ASSERT_EQ(set.status, 0) << set.err;
    // Only a device whose configuration differs from its latest version gets a new version. TK-1
    // moves to 2 and the others report stored false and stay at 1.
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
    // Each device's latest version holds that device's own configuration, however the jobs ran.
    for (const std::string tag : {"TK-1", "TK-2", "LT-101", "LT-102"}) {
        SCOPED_TRACE(tag);
        const auto data = host::plant::version_dataset(store.versions(store.find_device(tag)->uid).back());
        const auto* stored_tag = data.find("tag");
        ASSERT_TRUE(stored_tag);
        // The formatted tag is compared after trim_blanks, so padding in the stored value does not
        // fail the comparison.
        EXPECT_EQ(host::trim_blanks(host::format_value(*stored_tag)), tag);
        const auto* empty = data.find("parEmptyCalibration");
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, ddk::Value(tag == "TK-1" ? 12.5 : 15.0));
    }

    // A server stopped: that device fails and is named, the others are backed up.
    b->stop();
    auto third = host::plant::backup_devices(store, devices, test_connector(), options);
    EXPECT_FALSE(result_of(third, "TK-2").ok);
    EXPECT_FALSE(result_of(third, "TK-2").error.empty());
    for (const char* tag : {"TK-1", "LT-101", "LT-102"}) EXPECT_TRUE(result_of(third, tag).ok) << tag << ": " << result_of(third, tag).error;
}

// A gateway whose loops carry several devices each queues their requests: the plant's connection
// carries the answer time that suits it, the scan records it with every device's location, and the
// backup reaches each device with it and stores each one's configuration.
TEST(Plant, AGatewaysAnswerTimeGoesFromTheScanToEveryDevicesBackup) {
    // One HART-IP gateway with three devices on one loop, unpaced.
    SimProcess gateway({"--listen", "127.0.0.1:0", "--devices", "3", "--loops", "1", "--pace", "none", "--device-id", "0x00F001"});
    ASSERT_FALSE(gateway.url.empty());
    // The answer-time option is appended to the gateway URL and must survive into each recorded
    // location.
    const auto connection = gateway.url + ",answer-time=30";
    auto opened = fresh_store("lib-answer-time");
    auto& store = *opened;
    const auto report = host::plant::scan_plant(store, {connection}, test_connector(), kServed);
    // The message streams only when the assertion fails, and a failed assertion means failed is
    // non-empty, so index 0 exists then.
    ASSERT_TRUE(report.failed.empty()) << report.failed[0].second;
    ASSERT_EQ(store.devices().size(), 3u);
    // Every device location keeps the full connection text, answer-time included, before its "#"
    // address.
    for (const auto& d : store.devices()) EXPECT_TRUE(d.connection.starts_with(connection + "#")) << d.connection;

    host::plant::BackupOptions options;
    options.jobs = 3;
    // Three jobs on three devices behind one gateway, so all requests run at once against the same
    // queue.
    const auto results = host::plant::backup_devices(store, host::plant::managed_devices(store, {}), test_connector(), options);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_TRUE(r.ok) << r.device.tag << ": " << r.error;
        // What the store holds now, not what the backup said: a first version with the device's tag.
        const auto versions = store.versions(r.device.uid);
        ASSERT_EQ(versions.size(), 1u) << r.device.tag;
        // The stored dataset text is searched for the tag in double quotes, which checks that each
        // version holds its own device's data.
        EXPECT_NE(versions[0].dataset.find('"' + r.device.tag + '"'), std::string::npos) << r.device.tag;
    }
}

// Only TK-1 gets an approved baseline (version 1), so TK-2 can only report that it has none.
TEST(Plant, DriftIsFoundAgainstTheApprovedBaselineOnly) {
    auto a = hartip_server("0x00D001", "TK-1");
    auto b = hartip_server("0x00D002", "TK-2");
    auto opened = fresh_store("lib-store-4");
    auto& store = *opened;
    host::plant::scan_plant(store, {a->url, b->url}, test_connector(), kServed);
    const auto devices = host::plant::managed_devices(store, {});
    ASSERT_EQ(devices.size(), 2u);
    host::plant::BackupOptions backup;
    host::plant::backup_devices(store, devices, test_connector(), backup);
    const auto tk1 = store.find_device("TK-1")->uid;
    store.approve(tk1, 1);

    host::plant::DriftOptions options;
    // Returns the drift state for a tag and throws when the results lack it, so a missing device
    // fails the test.
    auto state_of = [&](const std::vector<host::plant::DriftResult>& results, const std::string& tag) {
        for (const auto& r : results)
            if (r.device.tag == tag) return r.state;
        throw std::runtime_error("no result for " + tag);
    };
    // Each check_drift also records its outcome in the store; last_drift reads back that text,
    // here "no drift".
    auto clean = host::plant::check_drift(store, devices, test_connector(), options);
    EXPECT_EQ(state_of(clean, "TK-1"), host::plant::DriftState::None);
    EXPECT_EQ(state_of(clean, "TK-2"), host::plant::DriftState::NoBaseline);
    ASSERT_TRUE(host::plant::last_drift(store, tk1));
    EXPECT_EQ(host::plant::last_drift(store, tk1)->state, "no drift");

    ASSERT_EQ(test::run_ddhost("--device " + a->url + " set parOperationCode=716 parEmptyCalibration=12.5 parOperationCode=0").status, 0);
    // After the direct change, TK-1 differs from its approved version in exactly one value.
    auto drifted = host::plant::check_drift(store, devices, test_connector(), options);
    ASSERT_EQ(state_of(drifted, "TK-1"), host::plant::DriftState::Drifted);
    const auto& r = *std::find_if(drifted.begin(), drifted.end(), [](const auto& x) { return x.device.tag == "TK-1"; });
    ASSERT_EQ(r.differences.size(), 1u);
    EXPECT_EQ(r.differences[0].name, "parEmptyCalibration");
    // left is the approved baseline's formatted value and right is the value read from the device
    // now.
    EXPECT_EQ(r.differences[0].left, "15.000 m");   // approved
    EXPECT_EQ(r.differences[0].right, "12.500 m");  // the device
    EXPECT_EQ(host::plant::last_drift(store, tk1)->state, "drift: parEmptyCalibration");

    // A device that cannot be reached is said as such, not as drift or none.
    a->stop();
    auto unreached = host::plant::check_drift(store, devices, test_connector(), options);
    EXPECT_EQ(state_of(unreached, "TK-1"), host::plant::DriftState::NotReached);
    EXPECT_TRUE(host::plant::last_drift(store, tk1)->state.starts_with("not reached: ")) << host::plant::last_drift(store, tk1)->state;
}

namespace {

// ddhost with the plant store in a file of the test's own.
struct PlantTool {
    // The static counter, incremented in the default member initializer, gives each PlantTool its
    // own store file: store-1.db, store-2.db and so on. Combined with the pid from plant_scratch,
    // this keeps tests apart.
    std::string db = plant_scratch("store-" + std::to_string(++count) + ".db");
    static inline int count = 0;
    // Runs ddhost with this tool's store ahead of the given arguments.
    test::ToolRun operator()(const std::string& args) const { return test::run_ddhost("--db " + db + " " + args); }
};

// What `ddhost get NAME` prints for the device, its blanks run together ("parX = 12.500 m\n").
std::string get_value(const std::string& url, const std::string& name) {
    // A failed get returns the error inside a "(failed: ...)" text, so the caller's comparison
    // fails and shows why instead of aborting here.
    const auto r = test::run_ddhost("--device " + url + " get " + name);
    if (r.status != 0) return "(failed: " + r.err + ")";
    std::string out;
    for (char c : r.out)
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    return out;
}

// Starts with a space so it can be appended straight after a device URL.
const std::string kChange = " set parOperationCode=716 parEmptyCalibration=12.5 parOperationCode=0";

}  // namespace

// Drives scan, backup, history, diff, argument errors and a failed backup through the ddhost
// command line, each step on one store file.
TEST(PlantTool, BackupHistoryAndDiffShowAChangeAndAFailedDeviceIsNamed) {
    auto a = hartip_server("0x00E001", "TK-1");
    auto b = hartip_server("0x00E002", "TK-2");
    const PlantTool plant;
    const auto plant_file = plant_scratch("tool-plant.json");
    std::ofstream(plant_file) << nlohmann::json{{"connections", {a->url, b->url}}}.dump();
    auto scan = plant("plant scan --plant " + plant_file);
    ASSERT_EQ(scan.status, 0) << scan.err;
    // The scan prints one table row per device (tag, uid, managed, location) and a summary line
    // counting devices, managed devices and connections.
    EXPECT_NE(scan.out.find("TK-1      005A-5A3C-00E001  yes       " + a->url + "#0\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("2 devices found (2 managed) on 2 connections"), std::string::npos) << scan.out;

    // The first backup must exit 0 and store TK-1 as version 1, while its stderr carries a line
    // starting "ddhost: backup: TK-2: ".
    auto first = plant("plant backup --jobs 2");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("TK-1: stored as version 1\n"), std::string::npos) << first.out;
    EXPECT_NE(first.err.find("ddhost: backup: TK-2: "), std::string::npos) << first.err;
    // A second backup with nothing changed stores no version and counts both devices as unchanged.
    auto again = plant("plant backup");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("backup: 2 devices: 0 stored as a new version, 2 unchanged, 0 failed\n"), std::string::npos)
        << again.out;

    ASSERT_EQ(test::run_ddhost("--device " + a->url + kChange).status, 0);
    auto second = plant("plant backup");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("TK-1: stored as version 2\nTK-2: unchanged since version 1\n"), std::string::npos) << second.out;

    auto history = plant("history TK-1");
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_NE(history.out.find("version 2  "), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("\n  parEmptyCalibration (empty calibr.): 15.000 m -> 12.500 m\n"), std::string::npos)
        << history.out;

    // A bare tag is shown under its own name beside versioned references. Here it agrees with
    // version 2, so diffing it against TK-1@2 finds nothing.
    const struct {
        const char* args;
        const char* line;
    } diffs[] = {{"diff TK-1@1 TK-1@2", "parEmptyCalibration (empty calibr.): TK-1@1 15.000 m, TK-1@2 12.500 m\n1 difference\n"},
                 {"diff TK-1@1 TK-1", "parEmptyCalibration (empty calibr.): TK-1@1 15.000 m, TK-1 12.500 m\n1 difference\n"},
                 {"diff TK-1 TK-1@2", "0 differences\n"}};
    for (const auto& c : diffs) {
        auto r = plant(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, c.line) << c.args;
    }
    // Each misuse exits with status 2 and exactly one line on stderr. The misuses are a misspelled
    // scheme, a scan with no connection, a missing version, the same reference twice, an unknown
    // tag, and approving a version that does not exist.
    for (const char* bad : {"plant scan hartipp://127.0.0.1:1", "plant scan", "diff TK-1@3 TK-1", "diff TK-1 TK-1", "diff NOPE@1 TK-1@1", "history NOPE", "approve TK-1@9"}) {
        auto r = plant(bad);
        EXPECT_EQ(r.status, 2) << bad << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bad << ": " << r.err;
    }

    // A server stopped: its device fails and is named, the other is backed up all the same.
    b->stop();
    // A backup with any failed device exits 1. The table still reports the reachable device, and
    // stderr names the device that was not backed up.
    auto failed = plant("plant backup");
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("TK-1: unchanged since version 2\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("TK-2: failed: "), std::string::npos) << failed.out;
    EXPECT_NE(failed.err.find("ddhost: not backed up: TK-2\n"), std::string::npos) << failed.err;

    auto list = plant("plant list --json");
    ASSERT_EQ(list.status, 0) << list.err;
    const auto rows = nlohmann::json::parse(list.out);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        // No drift check has run on this store, so the drift field is null for both rows.
        EXPECT_EQ(row["last_backup"]["version"], row["tag"] == "TK-1" ? 2 : 1) << row.dump();
        EXPECT_TRUE(row["drift"].is_null()) << row.dump();
    }
}

// A plant's gateways serve a device a loop side by side: a job per device, up to 1024 at once.
TEST(PlantTool, JobsGoUpTo1024) {
    // The store below holds only an unmanaged device, so every accepted --jobs value ends in "no
    // managed device" and only the range check can fail.
    const PlantTool plant;
    {
        // A store with one device of another type: nothing to back up.
        auto store = host::store::open_store(plant.db);
        // The block scope destroys the store object before ddhost opens the same file.
        host::store::DeviceRecord other;
        other.uid = "0011-2233-000001";
        other.connection = "hartip://127.0.0.1:1#0";
        other.managed = false;
        store->record_device(other);
    }
    const struct {
        const char* jobs;
        int status;
    } cases[] = {{"1", 0}, {"500", 0}, {"1024", 0}, {"0", 2}, {"1025", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobs);
        const auto r = plant(std::string("plant backup --jobs ") + c.jobs);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("no managed device"), std::string::npos) << r.out;
        }
    }
}

TEST(PlantTool, RestoreBringsTheDeviceBackAndARefusedOneLeavesItAsItWas) {
    // The state file is kept in a variable because the simulator is restarted several times on the
    // same port. The test relies on it to carry the device's changed values across restarts.
    const auto state = plant_scratch("restore-state.json");
    std::ofstream(state) << nlohmann::json{{"format", 1}, {"universal", {{"tag", "TK-1"}}}}.dump();
    auto a = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0", "--device-id", "0x00E101", "--state", state});
    ASSERT_FALSE(a->url.empty());
    const PlantTool plant;
    ASSERT_EQ(plant("plant scan " + a->url).status, 0);
    ASSERT_EQ(plant("plant backup").status, 0);
    ASSERT_EQ(test::run_ddhost("--device " + a->url + kChange).status, 0);
    ASSERT_EQ(get_value(a->url, "parEmptyCalibration"), "parEmptyCalibration = 12.500 m\n");

    // Restoring version 1 writes its values back and reports that a read-back matched them.
    auto restore = plant("restore TK-1@1");
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.out.find("verified: the device holds version 1's values (read back)\n"), std::string::npos) << restore.out;
    EXPECT_EQ(get_value(a->url, "parEmptyCalibration"), "parEmptyCalibration = 15.000 m\n");
    // In the plant's audit trail as a restore, each value written with what was read back.
    const auto trail = nlohmann::json::parse(plant("audit list --json TK-1").out);
    bool recorded = false;
    for (const auto& r : trail) {
        EXPECT_EQ(r["action"], "restore") << r.dump();
        recorded = recorded || (r["variable"] == "parEmptyCalibration" && r["outcome"] == "done" &&
                                r["read_back"].get<std::string>().starts_with("15"));
    }
    EXPECT_TRUE(recorded) << trail.dump();

    // The same device refusing the write of that parameter: the restore fails, says so, and the device
    // holds what it held.
    ASSERT_EQ(test::run_ddhost("--device " + a->url + kChange).status, 0);
    // The port after the last ':' of the URL lets the restarted server listen at the address the
    // store recorded for TK-1.
    const auto port = a->url.substr(a->url.rfind(':') + 1);
    a->stop();
    // Restarted with a --fault argument; the test then expects the write of parEmptyCalibration to
    // be refused with response code 7.
    a = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port, "--device-id", "0x00E101",
                                                              "--state", state, "--fault", "175#45=rc:7"});
    ASSERT_EQ(a->url, "hartip://127.0.0.1:" + port);
    auto refused = plant("restore TK-1@1");
    // A refused value makes the restore exit 1, print no "verified", and name the refused
    // parameter and its response code.
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.out.find("verified"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("parEmptyCalibration: refused, response code 7"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("ddhost: the device refused 1 value of version 1 (named above) and holds its own value there"),
              std::string::npos)
        << refused.err;
    // After the refused restore the device still holds the changed 12.5 and parOperationCode reads
    // 0.
    EXPECT_EQ(get_value(a->url, "parEmptyCalibration"), "parEmptyCalibration = 12.500 m\n");
    EXPECT_EQ(get_value(a->url, "parOperationCode"), "parOperationCode = 0\n");

    // Stopped half way (SIGINT while its writes are slow): the device is left as it was, or as the
    // restore says, and locked.
    a->stop();
    // Restarted with a fault that the comment above describes as slowing the writes, so the
    // restore is still running when the signal comes.
    a = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port, "--device-id", "0x00E101",
                                                              "--state", state, "--fault", "175=delay:1000"});
    ASSERT_EQ(a->url, "hartip://127.0.0.1:" + port);
    const auto out = plant_scratch("restore.out"), err = plant_scratch("restore.err");
    // GNU timeout sends SIGINT after 2 seconds. --preserve-status returns ddhost's own exit
    // status, and --foreground lets the signal reach it. Output goes to files that are read
    // afterwards.
    const std::string cmd = std::string("timeout --foreground --preserve-status -s INT 2 ") + DD_TEST_DDHOST + " --component '" + DD_TEST_COMPONENT +
                            "' --db " + plant.db + " restore TK-1@1 >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    // The shell must have exited normally; 130 is the usual 128 plus SIGINT's number 2.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 130) << test::slurp(out) << test::slurp(err);
    EXPECT_EQ(test::slurp(out).find("verified"), std::string::npos) << test::slurp(out);
    a->stop();
    // Restarted without a fault so the device's state after the interruption can be read.
    a = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port, "--device-id", "0x00E101",
                                                              "--state", state});
    // As it was, or holding what the restore says it wrote; locked either way.
    const auto said = test::slurp(err);
    EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
    // Whether the interrupted restore reported parEmptyCalibration as written decides which value
    // the device must hold. parOperationCode must be 0 in both cases.
    const bool wrote = said.find("1 written (parEmptyCalibration)") != std::string::npos;
    EXPECT_EQ(get_value(a->url, "parEmptyCalibration"),
              wrote ? "parEmptyCalibration = 15.000 m\n" : "parEmptyCalibration = 12.500 m\n")
        << said;
    EXPECT_EQ(get_value(a->url, "parOperationCode"), "parOperationCode = 0\n") << said;

    // Another device at the recorded address is refused before anything is written.
    a->stop();
    // A device with another id answers at TK-1's recorded address; the restore compares uids and
    // refuses before writing.
    a = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port, "--device-id", "0x00E102"});
    auto other = plant("restore TK-1@1");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("is 005A-5A3C-00E102, not 005A-5A3C-00E101"), std::string::npos) << other.err;
}

// Drift exit statuses for a scheduled run: 0 with no drift, 1 with drift, and 4 when an approved
// device cannot be reached.
TEST(PlantTool, ApproveAndDriftGiveTheStatusAScheduledJobNeeds) {
    auto a = hartip_server("0x00E201", "TK-1");
    auto b = hartip_server("0x00E202", "TK-2");
    const PlantTool plant;
    ASSERT_EQ(plant("plant scan " + a->url + " " + b->url).status, 0);
    ASSERT_EQ(plant("plant backup").status, 0);
    auto approve = plant("approve TK-1@1");
    EXPECT_EQ(approve.status, 0) << approve.err;

    auto none = plant("plant drift");
    EXPECT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_NE(none.out.find("TK-1: no drift from the approved version 1\n"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("TK-2: no approved baseline"), std::string::npos) << none.out;

    ASSERT_EQ(test::run_ddhost("--device " + a->url + kChange).status, 0);
    auto drift = plant("plant drift");
    EXPECT_EQ(drift.status, 1) << drift.err;
    EXPECT_NE(drift.out.find("TK-1: drift from the approved version 1 (1 value):\n"
                             "  parEmptyCalibration (empty calibr.): approved 15.000 m, device 12.500 m\n"),
              std::string::npos)
        << drift.out;
    // The JSON form keeps the same exit status and lists one object per device, TK-1 first with
    // its differences, then TK-2 with no baseline.
    auto json = plant("plant drift --json");
    EXPECT_EQ(json.status, 1);
    const auto found = nlohmann::json::parse(json.out);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["state"], "drift");
    EXPECT_EQ(found[0]["differences"][0]["name"], "parEmptyCalibration");
    EXPECT_EQ(found[1]["state"], "no baseline");

    auto list = plant("plant list");
    // The inventory shows each device's approved version and the text of its last drift check,
    // followed by more detail in parentheses.
    EXPECT_NE(list.out.find("  approved: version 1\n  drift: drift: parEmptyCalibration ("), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  approved: not approved\n  drift: no baseline ("), std::string::npos) << list.out;

    // Back to the baseline, and the other device approved and then out of reach: 4, naming it.
    ASSERT_EQ(plant("restore TK-1@1").status, 0);
    ASSERT_EQ(plant("approve TK-2@1").status, 0);
    b->stop();
    auto unreached = plant("plant drift");
    EXPECT_EQ(unreached.status, 4) << unreached.out << unreached.err;
    EXPECT_NE(unreached.out.find("TK-1: no drift from the approved version 1\n"), std::string::npos) << unreached.out;
    EXPECT_NE(unreached.out.find("TK-2: not checked: "), std::string::npos) << unreached.out;
}

// The plant commands' whole cycle with the ddhost program, on both kinds of link (a multidrop serial
// line, a HART-IP gateway, each of three devices LT-101 to LT-103) and on both stores (an SQLite
// file, a PostgreSQL server of the test process's own): what each step prints, and the device read
// back after the restore.
namespace {

// One combination of link kind and store kind for the parameterised cycle test.
struct CycleCase {
    std::string link;   // serial, gateway
    std::string store;  // sqlite, postgresql
};

// As the test's name shows it (ctest lists the parameter beside the name).
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.link << " link, " << c.store << " store"; }

class PlantCycle : public ::testing::TestWithParam<CycleCase> {};

// Gives the instance name suffix, for example "serial_sqlite", built only of letters and an
// underscore as gtest requires.
std::string cycle_name(const ::testing::TestParamInfo<CycleCase>& info) { return info.param.link + "_" + info.param.store; }

}  // namespace

TEST_P(PlantCycle, ScanBackupSetHistoryDiffApproveDriftRestore) {
    const auto& c = GetParam();
    std::string db;
    // The PostgreSQL cases are skipped when the test server gives a skip reason. Otherwise each
    // run gets a new database, and an empty name fails with the reason given.
    if (c.store == "postgresql") {
        const auto& pg = test::PgServer::get();
        if (!pg.skip_reason().empty()) GTEST_SKIP() << pg.skip_reason();
        std::string why;
        db = pg.fresh_database("plant", &why);
        ASSERT_FALSE(db.empty()) << why;
    } else {
        // The SQLite file name depends on the link, so the serial and gateway cases never share a
        // store. Leftover files and journals are removed first.
        db = plant_scratch("cycle-" + c.link + ".db");
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    }
    // The gateway form is a HART-IP server with three devices; the expected tags below are the
    // same on both links.
    auto sim = c.link == "serial" ? serial_line(3)
                                  : std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", "3"});
    ASSERT_FALSE(sim->url.empty());
    const auto plant = [&db](const std::string& args) { return test::run_ddhost("--db '" + db + "' " + args); };
    // Addresses one device on the shared link by tag, for ddhost runs outside the plant store.
    const auto on = [&sim](const std::string& tag) { return "--device " + sim->url + " --tag " + tag + " "; };
    // What the device holds now, read by a ddhost of its own.
    const auto read_back = [&](const std::string& tag, const std::string& name) {
        const auto r = test::run_ddhost(on(tag) + "get " + name);
        EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
        std::string out;
        for (char ch : r.out)
            if (ch != ' ' || out.empty() || out.back() != ' ') out += ch;
        return out;
    };
    const std::vector<std::string> tags{"LT-101", "LT-102", "LT-103"};

    auto r = plant("plant scan " + sim->url);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 devices found (3 managed) on 1 connection"), std::string::npos) << r.out;
    r = plant("plant backup");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& tag : tags) EXPECT_NE(r.out.find(tag + ": stored as version 1\n"), std::string::npos) << r.out;

    // Only LT-102 is changed, so the next backup must store a new version for it alone.
    r = test::run_ddhost(on("LT-102") + kChange);
    ASSERT_EQ(r.status, 0) << r.err;
    r = plant("plant backup");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LT-101: unchanged since version 1\nLT-102: stored as version 2\nLT-103: unchanged since version 1\n"),
              std::string::npos)
        << r.out;

    r = plant("history LT-102");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("version 2  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  parEmptyCalibration (empty calibr.): 15.000 m -> 12.500 m\n"), std::string::npos) << r.out;
    const struct {
        const char* args;
        const char* out;
    } diffs[] = {{"diff LT-102@1 LT-102@2", "parEmptyCalibration (empty calibr.): LT-102@1 15.000 m, LT-102@2 12.500 m\n1 difference\n"},
                 {"diff LT-102@1 LT-102", "parEmptyCalibration (empty calibr.): LT-102@1 15.000 m, LT-102 12.500 m\n1 difference\n"},
                 {"diff LT-101@1 LT-101", "0 differences\n"}};
    for (const auto& d : diffs) {
        r = plant(d.args);
        EXPECT_EQ(r.status, 0) << d.args << ": " << r.err;
        EXPECT_EQ(r.out, d.out) << d.args;
    }

    // Approving LT-102's first version makes the change from before count as drift, so the drift
    // run exits 1.
    r = plant("approve LT-102@1");
    ASSERT_EQ(r.status, 0) << r.err;
    r = plant("plant drift");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("LT-102: drift from the approved version 1 (1 value):\n"
                         "  parEmptyCalibration (empty calibr.): approved 15.000 m, device 12.500 m\n"),
              std::string::npos)
        << r.out;

    // Restoring LT-102 writes back version 1. The reads below check all three devices, since
    // LT-101 and LT-103 must still hold 15.000 m after never being changed.
    r = plant("restore LT-102@1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verified: the device holds version 1's values (read back)\n"), std::string::npos) << r.out;
    // Read back: the restored device holds the approved value and is locked again; the others were
    // never touched.
    for (const auto& tag : tags) EXPECT_EQ(read_back(tag, "parEmptyCalibration"), "parEmptyCalibration = 15.000 m\n") << tag;
    EXPECT_EQ(read_back("LT-102", "parOperationCode"), "parOperationCode = 0\n");
    // With LT-102 back at its baseline the drift run exits 0; the other two have no baseline and
    // do not raise the status.
    r = plant("plant drift");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LT-102: no drift from the approved version 1\n"), std::string::npos) << r.out;

    // What the store kept of it all, as the inventory shows it.
    r = plant("plant list --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    for (const auto& row : rows) {
        const bool changed = row["tag"] == "LT-102";
        EXPECT_EQ(row["last_backup"]["version"], changed ? 2 : 1) << row.dump();
        EXPECT_EQ(row["approved"], changed ? nlohmann::json(1) : nlohmann::json(nullptr)) << row.dump();
        EXPECT_EQ(row["drift"]["state"], changed ? "no drift" : "no baseline") << row.dump();
        EXPECT_NE(row["connection"].get<std::string>().find(sim->url + "#"), std::string::npos) << row.dump();
    }
}

// Runs the cycle on each of the four combinations of link and store.
INSTANTIATE_TEST_SUITE_P(LinksAndStores, PlantCycle,
                         ::testing::Values(CycleCase{"serial", "sqlite"}, CycleCase{"serial", "postgresql"},
                                           CycleCase{"gateway", "sqlite"}, CycleCase{"gateway", "postgresql"}),
                         cycle_name);
