// ddhost over a serial line: ktvsim serves on a pseudo-terminal pair it opens itself, ddhost
// opens the other end as a HART modem port. Most runs use a fast line without pacing; one short
// run keeps the real 1200 bit/s timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hart/datalink.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/transports/serial_transport.hpp"
#include "host/link/transport.hpp"
#include "host/sim/connect.hpp"
#include "support/hartip_raw.hpp"
#include "support/ktvsim_process.hpp"
#include "support/run_tool.hpp"

namespace {

// ktvsim serve --serial pty in the background; stopped with SIGTERM when the object goes.
struct SerialSim {
    pid_t pid = -1;
    std::string url;  // serial:/dev/pts/N, from the start line

    std::string start_line;

    // `err`: a file for the simulator's error output (what it reports even when quiet).
    explicit SerialSim(const std::vector<std::string>& extra, bool serial = true, const std::string& err = {}) {
        std::vector<std::string> args{"serve", "--quiet"};
        if (serial) args.insert(args.end(), {"--serial", "pty"});
        args.insert(args.end(), extra.begin(), extra.end());
        auto started = test::start_ktvsim(std::move(args), err);
        pid = started.pid;
        start_line = started.start_line;
        const auto at = start_line.rfind(' ');
        if (at != std::string::npos && start_line.compare(at + 1, 7, "serial:") == 0) url = start_line.substr(at + 1);
    }
    ~SerialSim() { test::stop_process(pid); }
};

// The fast line of the tests: no pacing on the simulator's side, 38400 bit/s for the timing rules,
// and the host allowing 150 ms for a busy machine (so the gap and lateness of the faults are longer).
const std::vector<std::string> kSerialFast{"--pace", "none", "--baud", "38400"};

std::vector<std::string> serial_with(std::vector<std::string> extra) {
    auto all = kSerialFast;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::string serial_scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / ("serial." + std::to_string(::getpid()) + "." + name)).string();
}

test::ToolRun serial_ddhost(const SerialSim& sim, const std::string& args) {
    return test::run_ddhost("--device " + sim.url + ",baud=38400,latency=150 " + args);
}

}  // namespace

TEST(SerialDeviceUrl, OptionsAreReadAfterThePathAndRefusedWithTheirName) {
    const auto read = host::parse_device_url("serial:/dev/ttyUSB0,baud=9600,rts=off,echo=on,master=secondary,preambles=10");
    const auto* url = dynamic_cast<const host::SerialUrl*>(read.get());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->path, "/dev/ttyUSB0");
    EXPECT_EQ(url->settings.baud, 9600u);
    EXPECT_EQ(url->settings.rts, host::SerialSettings::Switch::Off);
    EXPECT_EQ(url->settings.echo, host::SerialSettings::Switch::On);
    EXPECT_FALSE(url->settings.primary_master);
    EXPECT_EQ(url->settings.preambles, 10u);
    EXPECT_EQ(url->text(), "serial:/dev/ttyUSB0,baud=9600,preambles=10,rts=off,echo=on,master=secondary");
    EXPECT_EQ(host::parse_device_url("serial:/dev/ttyS0")->text(), "serial:/dev/ttyS0");

    const struct {
        const char* url;
        const char* says;
    } bad[] = {{"serial:", "names no serial port"},
               {"serial:/dev/ttyS0,baud=fast", "baud=fast"},
               {"serial:/dev/ttyS0,rts=maybe", "auto, on or off"},
               {"serial:/dev/ttyS0,parity=even", "unknown serial option 'parity'"},
               {"serial:/dev/ttyS0,preambles=1", "from 2 to 20"},
               {"serial:/dev/ttyS0,master", "KEY=VALUE"}};
    for (const auto& b : bad) {
        try {
            host::parse_device_url(b.url);
            ADD_FAILURE() << b.url << " was accepted";
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Usage) << b.url;
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << b.url << ": " << e.what();
        }
    }
}

TEST(SerialLine, BadPortsAndSettingsAreOneLineErrors) {
    const struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"--device serial:/nonexistent/tty get tag", 1, "cannot open the serial port '/nonexistent/tty'"},
        {"--device serial:/dev/null get tag", 1, "not a terminal device"},
        {"--device serial:/dev/null,baud=1000 get tag", 2, "does not take 1000 bit/s"},
        {"--device sim --baud 9600 get tag", 2, "are for a serial line"},
        {"get tag --fault 1=gap", 2, "acts on a serial line only"},
        {"--tag LT-101 --address 1 get tag", 2, "excludes"},
    };
    for (const auto& c : cases) {
        const auto r = test::run_ddhost(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
    }
}

// Identify, read, write and read back, upload and download a data set, and move the
// linearisation table, all over the line.
TEST(SerialLine, EveryWorkflowRunsOverTheLine) {
    SerialSim sim(kSerialFast);
    ASSERT_FALSE(sim.url.empty());

    auto r = serial_ddhost(sim, "frame read_unique_identifier --send");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HART modem on /dev/pts/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device id 0x00A3F1"), std::string::npos) << r.out;

    r = serial_ddhost(sim, "set parOperationCode=716 parOutputDamping=7");
    ASSERT_EQ(r.status, 0) << r.err;
    r = serial_ddhost(sim, "get parOutputDamping tag --master secondary");  // the other master bit, the longer RT1
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parOutputDamping =   7.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tag = LT-101"), std::string::npos) << r.out;

    const auto data = serial_scratch("upload.json");
    r = serial_ddhost(sim, "upload -o " + data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("uploaded"), std::string::npos) << r.out;
    auto set = test::run_ddhost("set parOutputDamping=3 --dataset " + data);
    ASSERT_EQ(set.status, 0) << set.err;
    r = serial_ddhost(sim, "download " + data);
    ASSERT_EQ(r.status, 0) << r.err;
    r = serial_ddhost(sim, "get parOutputDamping");
    EXPECT_NE(r.out.find("parOutputDamping =   3.0"), std::string::npos) << r.out;

    ASSERT_EQ(test::run_ddhost("lin set 1 0.5 10 --dataset " + data).status, 0);
    ASSERT_EQ(test::run_ddhost("lin set 2 1.5 40 --dataset " + data).status, 0);
    r = serial_ddhost(sim, "lin write --dataset " + data);
    ASSERT_EQ(r.status, 0) << r.err;
    r = serial_ddhost(sim, "lin read");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("40"), std::string::npos) << r.out;
    std::filesystem::remove(data);
}

// Three transmitters on one line: scan finds each with its own id and tag; --tag picks one by
// command 11, and an unknown tag is said as such.
TEST(SerialLine, ScanFindsEveryDeviceOfAMultidropLine) {
    const auto state = serial_scratch("multidrop");
    std::filesystem::remove_all(state);
    auto first = std::make_unique<SerialSim>(serial_with({"--devices", "3", "--state", state}));
    const SerialSim& sim = *first;
    ASSERT_FALSE(sim.url.empty());

    auto r = serial_ddhost(sim, "scan --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 3u) << r.out;
    for (int k = 0; k < 3; ++k) {
        const auto& d = list[static_cast<std::size_t>(k)];
        EXPECT_EQ(d["polling_address"], k + 1);
        EXPECT_EQ(d["manufacturer"], 0x5A);
        EXPECT_EQ(d["device_type"], 0x3C);
        EXPECT_EQ(d["device_id"], 0xA3F1 + k);
        EXPECT_EQ(d["universal_revision"], 5);
        EXPECT_EQ(d["device_revision"], 4);
        EXPECT_EQ(d["tag"], "LT-10" + std::to_string(k + 1));
        EXPECT_EQ(d["served"], true);
    }
    EXPECT_NE(r.err.find("scanning polling address"), std::string::npos) << r.err;

    r = serial_ddhost(sim, "--tag LT-102 get parCommAddress parCurrentOutput");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("parCommAddress = 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4.00 mA"), std::string::npos) << r.out;  // multidrop: the loop current is fixed

    // Each device keeps its own state: a change to the third is in its file only.
    r = serial_ddhost(sim, "--address 3 set parOperationCode=716 parOutputDamping=9");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(state + "/device-3.json"));
    EXPECT_FALSE(std::filesystem::exists(state + "/device-1.json"));
    r = serial_ddhost(sim, "--address 1 get parOutputDamping");
    EXPECT_EQ(r.out.find("parOutputDamping =   9.0"), std::string::npos) << r.out;

    r = serial_ddhost(sim, "--retries 0 --tag NOSUCH get tag");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no device answers to the tag 'NOSUCH'"), std::string::npos) << r.err;

    // The simulator again on the same folder: the third device has kept its change.
    first.reset();
    SerialSim restarted(serial_with({"--devices", "3", "--state", state}));
    ASSERT_FALSE(restarted.url.empty());
    r = serial_ddhost(restarted, "--tag LT-103 get parOutputDamping");
    EXPECT_NE(r.out.find("parOutputDamping =   9.0"), std::string::npos) << r.out << r.err;
    std::filesystem::remove_all(state);
}

// Scan works over HART-IP as well: the gateway's "no device at that address" counts as an empty
// address, and a line fault is refused where there is no line.
TEST(SerialLine, ScanOverHartIpAndLineFaultsOnlyOnALine) {
    SerialSim gateway({"--listen", "127.0.0.1:0"}, false);
    const auto at = gateway.start_line.rfind(' ');
    ASSERT_NE(at, std::string::npos) << gateway.start_line;
    const auto r = test::run_ddhost("--device hartip://" + gateway.start_line.substr(at + 1) + " scan --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 1u) << r.out;
    EXPECT_EQ(list[0]["polling_address"], 0);
    EXPECT_EQ(list[0]["tag"], "LT-101");

    for (const char* bad : {" serve --listen 127.0.0.1:0 --fault 1=burst", " serve --serial /nonexistent/tty",
                            " serve --serial pty --baud 1000"}) {
        const auto err = serial_scratch("ktvsim.err");
        const auto status = std::system((std::string(DD_TEST_KTVSIM) + bad + " >/dev/null 2>" + err).c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
        const auto text = test::slurp(err);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << bad << ": " << text;
        std::filesystem::remove(err);
    }
}

// A gateway of five transmitters on two loops, over TCP and over UDP: each is reached at its own
// polling address, scan lists them all, and a write reaches the one device it is for (every device
// read back) and stays in that device's state file across a restart.
TEST(SerialLine, AGatewayOverHartIpServesEachDeviceByItsAddress) {
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        const auto state = serial_scratch(udp ? "gateway-udp" : "gateway-tcp");
        std::filesystem::remove_all(state);
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--devices", "5", "--loops", "2", "--state", state};
        if (udp) args.push_back("--udp");
        auto sim = std::make_unique<SerialSim>(args, false);
        EXPECT_NE(sim->start_line.find("5 devices on 2 loops (loop 1: polling addresses 0 to 2; loop 2: polling "
                                       "addresses 3, 4), pace none"),
                  std::string::npos)
            << sim->start_line;
        const auto device = [&] {
            const auto at = sim->start_line.rfind(' ');
            return std::string("--device ") + (udp ? "hartip+udp://" : "hartip://") + sim->start_line.substr(at + 1) + " ";
        };

        auto r = test::run_ddhost(device() + "scan --json");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto list = nlohmann::json::parse(r.out);
        ASSERT_EQ(list.size(), 5u) << r.out;
        for (int k = 0; k < 5; ++k) {
            const auto& d = list[static_cast<std::size_t>(k)];
            EXPECT_EQ(d["polling_address"], k);
            EXPECT_EQ(d["device_id"], 0xA3F1 + k);
            EXPECT_EQ(d["tag"], "LT-10" + std::to_string(k + 1));
        }
        for (int k = 0; k < 5; ++k) {
            r = test::run_ddhost(device() + "--address " + std::to_string(k) + " get tag parCommAddress");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "tag = LT-10" + std::to_string(k + 1) + "\nparCommAddress = " + std::to_string(k) + "\n");
        }
        r = test::run_ddhost(device() + "--retries 0 --address 5 get tag");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("no device answers at polling address 5"), std::string::npos) << r.err;

        // A write to the fourth device (on loop 2) changes it alone.
        r = test::run_ddhost(device() + "--address 3 set parOperationCode=716 parOutputDamping=9");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto dampings = [&] {
            std::vector<std::string> values;
            for (int k = 0; k < 5; ++k) {
                const auto got = test::run_ddhost(device() + "--address " + std::to_string(k) + " get parOutputDamping");
                EXPECT_EQ(got.status, 0) << got.err;
                values.push_back(got.out);
            }
            return values;
        };
        const std::string nine = "parOutputDamping =   9.0 s\n", three = "parOutputDamping =   3.0 s\n";
        const std::vector<std::string> expected{three, three, three, nine, three};
        EXPECT_EQ(dampings(), expected);
        EXPECT_TRUE(std::filesystem::exists(state + "/device-4.json"));
        for (int k : {1, 2, 3, 5}) EXPECT_FALSE(std::filesystem::exists(state + "/device-" + std::to_string(k) + ".json")) << k;

        // The gateway again on the same folder: the fourth device has kept its change, alone.
        sim.reset();
        sim = std::make_unique<SerialSim>(args, false);
        ASSERT_NE(sim->start_line.rfind(' '), std::string::npos) << sim->start_line;
        EXPECT_EQ(dampings(), expected);
        sim.reset();
        std::filesystem::remove_all(state);
    }
}

// Paced as real loops, the gateway answers as the devices would over their wires; a gateway of one
// device is the single-device server; a gateway grants a session per device; a gateway of more
// devices than polling addresses, or of more loops than devices, is refused in one line.
TEST(SerialLine, AGatewayAtRealPaceAndItsLimits) {
    SerialSim sim({"--listen", "127.0.0.1:0", "--devices", "2", "--loops", "2", "--pace", "real"}, false);
    const auto at = sim.start_line.rfind(' ');
    ASSERT_NE(at, std::string::npos) << sim.start_line;
    EXPECT_NE(sim.start_line.find("(loop 1: polling address 0; loop 2: polling address 1), pace real"), std::string::npos)
        << sim.start_line;
    const auto r = test::run_ddhost("--device hartip://" + sim.start_line.substr(at + 1) + " --address 1 get tag");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tag = LT-102\n");

    // A gateway of one device is the single-device server: at polling address 0, and nobody else.
    SerialSim one({"--listen", "127.0.0.1:0", "--devices", "1"}, false);
    const auto one_device = "--device hartip://" + one.start_line.substr(one.start_line.rfind(' ') + 1) + " ";
    auto got = test::run_ddhost(one_device + "get tag parCommAddress parCurrentOutputMode");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.rfind("tag = LT-101\nparCommAddress = 0\n", 0), 0u) << got.out;
    got = test::run_ddhost(one_device + "--retries 0 --address 1 get tag");
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("no device answers at polling address 1"), std::string::npos) << got.err;

    // A session for every device of a gateway, by default: 20 here (beyond the 16 of one device).
    SerialSim twenty({"--listen", "127.0.0.1:0", "--devices", "20"}, false);
    const auto endpoint = hart::net::parse_endpoint(twenty.start_line.substr(twenty.start_line.rfind(' ') + 1), 0);
    std::vector<std::unique_ptr<host::HartIpClient>> sessions;
    for (int i = 0; i < 20; ++i) {
        try {
            sessions.push_back(std::make_unique<host::HartIpClient>(endpoint));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "session " << i + 1 << ": " << e.what();
            break;
        }
    }
    EXPECT_THROW(host::HartIpClient beyond(endpoint), host::TransportError);
    sessions.clear();

    for (const char* bad : {" serve --listen 127.0.0.1:0 --devices 65", " serve --listen 127.0.0.1:0 --devices 3 --loops 4",
                            " serve --serial pty --devices 16", " serve --serial pty --devices 2 --loops 2"}) {
        const auto err = serial_scratch("ktvsim.err");
        const auto status = std::system((std::string(DD_TEST_KTVSIM) + bad + " >/dev/null 2>" + err).c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
        const auto text = test::slurp(err);
        EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << bad << ": " << text;  // the error, and where help is
        EXPECT_TRUE(text.rfind("ktvsim: --", 0) == 0 || text.rfind("--", 0) == 0) << bad << ": " << text;
        std::filesystem::remove(err);
    }
}

// A server the system lets open few files: it says so at start, and connections it has no
// descriptor for wait in the queue (said once) until sessions end, then are served.
TEST(SerialLine, AServerOutOfDescriptorsLetsConnectionsWait) {
    const auto out = serial_scratch("fds.out"), err = serial_scratch("fds.err"), pid_file = serial_scratch("fds.pid");
    const auto command = std::string("sh -c 'ulimit -n 24 && exec ") + DD_TEST_KTVSIM +
                         " serve --listen 127.0.0.1:0 --max-sessions 40' >" + out + " 2>" + err + " & echo $! >" + pid_file;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string line;
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        line = test::slurp(out);
    }
    const pid_t pid = static_cast<pid_t>(std::stol("0" + test::slurp(pid_file)));
    ASSERT_GT(pid, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    ASSERT_NE(line.find('\n'), std::string::npos) << test::slurp(err);
    line.erase(line.find('\n'));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    EXPECT_NE(test::slurp(err).find("ktvsim: warning: the system lets this process open 24 files, too few for 40 sessions"),
              std::string::npos)
        << test::slurp(err);

    // More clients than the server has descriptors for, each asking for a session.
    std::vector<std::unique_ptr<test::hartip::Raw>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<test::hartip::Raw>(hart::net::Endpoint{"127.0.0.1", port}));
        clients.back()->send(test::hartip::initiate_request());
    }
    std::string log;
    for (int i = 0; i < 100 && log.find("cannot take in a connection") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = test::slurp(err);
    }
    EXPECT_NE(log.find("cannot take in a connection: "), std::string::npos) << log;
    // The first half go: every one of the others gets its session.
    clients.erase(clients.begin(), clients.begin() + 15);
    for (auto& c : clients) {
        const auto m = c->receive();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header.status, hart::ip::status::kSuccess);
    }
    log = test::slurp(err);
    const auto said = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // Said once each time the server runs out, not at every try.
    EXPECT_GE(said("taking in connections again"), 1u) << log;
    EXPECT_LE(said("cannot take in a connection"), said("taking in connections again") + 1) << log;
    for (const auto& f : {out, err, pid_file}) std::filesystem::remove(f);
}

// Each fault of the line, on the first request after the identification: recovered by a retry
// (or skipped without one), and with no retries allowed, reported by what went wrong.
TEST(SerialLine, LineFaultsAreRecoveredOrReportedByName) {
    const struct {
        const char* action;
        const char* recovered;  // on stderr with retries (line trace on)
        const char* failure;    // on stderr without retries; empty: needs no retry
    } cases[] = {
        {"bitflip", "garbled reply (bad checksum", "bad checksum"},
        {"gap:400", "gap error", "gap error"},
        {"late:400", "no answer, sent again", "no reply on /dev/pts/"},
        {"echo", "echo of the request skipped", ""},
        {"burst", "burst frame skipped: 81", ""},
    };
    for (const auto& c : cases) {
        SerialSim sim(serial_with({"--fault", std::string("*@2=") + c.action}));
        ASSERT_FALSE(sim.url.empty()) << c.action;
        auto r = serial_ddhost(sim, "--line-trace get tag");
        EXPECT_EQ(r.status, 0) << c.action << "\n" << r.err;
        EXPECT_NE(r.out.find("tag = LT-101"), std::string::npos) << c.action << "\n" << r.out;
        EXPECT_NE(r.err.find(c.recovered), std::string::npos) << c.action << "\n" << r.err;
        if (*c.failure == 0) continue;
        SerialSim strict(serial_with({"--fault", std::string("*@2=") + c.action}));
        r = serial_ddhost(strict, "--retries 0 get tag");
        EXPECT_EQ(r.status, 1) << c.action << "\n" << r.err;
        EXPECT_NE(r.err.find(c.failure), std::string::npos) << c.action << "\n" << r.err;
    }
}

std::string serial_read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real line speed: characters paced at 1200 bit/s by the simulator, the host keeping STO, the
// gap limit and the masters' turns at that speed (with room for a busy machine); the simulator
// refuses no request of it as too early, for either master.
TEST(SerialLine, ARealPacedLineAt1200BitPerSecond) {
    for (const char* master : {"", ",master=secondary"}) {
        const auto err = serial_scratch("paced.err");
        SerialSim sim({}, true, err);
        ASSERT_FALSE(sim.url.empty());
        const auto r = test::run_ddhost("--device " + sim.url + ",latency=150" + master + " --retries 0 get tag");
        ASSERT_EQ(r.status, 0) << master << "\n" << r.err;
        EXPECT_NE(r.out.find("tag = LT-101"), std::string::npos) << r.out;
        EXPECT_EQ(serial_read_file(err).find("too early"), std::string::npos) << master << "\n" << serial_read_file(err);
        std::filesystem::remove(err);
    }
}

namespace {

// The test as a master on the line, its end of the pseudo-terminal raw.
struct SerialRawMaster {
    int fd = -1;
    explicit SerialRawMaster(const std::string& url) {
        fd = ::open(url.substr(7).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (fd < 0 || ::tcgetattr(fd, &t) != 0) return;
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~SerialRawMaster() {
        if (fd >= 0) ::close(fd);
    }
    void send(std::initializer_list<hart::Frame> frames) const {
        hart::Bytes all;
        for (const auto& f : frames) {
            const auto b = hart::encode(f, 5);
            all.insert(all.end(), b.begin(), b.end());
        }
        ASSERT_EQ(::write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    }
    // The replies that came within `limit` of the last byte (a request refused gets none).
    std::size_t replies(std::chrono::milliseconds limit) const {
        std::size_t count = 0;
        hart::link::FrameReader reader(std::chrono::hours(1));
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
            std::uint8_t buf[256];
            const auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (auto m = reader.feed(buf[i], hart::link::Micros(0)))
                    count += m->kind == hart::link::Message::Kind::Frame && m->type == hart::FrameType::Reply;
        }
        return count;
    }
};

hart::Frame serial_request(bool primary, std::uint8_t polling = 0) {
    return {hart::FrameType::Request, hart::Address::polling_address(polling, primary), 0, {}};
}

}  // namespace

// The simulator keeps the masters to their turns at the real pace: the other master may start as
// soon as a reply to one has ended, the same master only after RT2, and after a request nobody
// answered either master after RT1. A request sent before its turn (here: in the same write as
// one before it) is not answered and is reported.
TEST(SerialLine, AMasterThatSendsTooEarlyIsRefused) {
    const auto err = serial_scratch("early.err");
    SerialSim sim({"--baud", "9600"}, true, err);
    ASSERT_FALSE(sim.url.empty());
    SerialRawMaster line(sim.url);
    ASSERT_GE(line.fd, 0);
    const hart::link::Timing t(9600);
    const auto after = [](hart::link::Micros m) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m) + std::chrono::milliseconds(100);
    };
    const auto wait = std::chrono::milliseconds(600);

    line.send({serial_request(true)});
    EXPECT_EQ(line.replies(wait), 1u) << "the first request";
    std::this_thread::sleep_for(after(t.rt2()));
    line.send({serial_request(true)});
    EXPECT_EQ(line.replies(wait), 1u) << "the same master after RT2";
    line.send({serial_request(false)});
    EXPECT_EQ(line.replies(wait), 1u) << "the other master at once";
    line.send({serial_request(true), serial_request(true)});
    EXPECT_EQ(line.replies(wait), 1u) << "the link handed back, then the same master again at once";
    std::this_thread::sleep_for(after(t.rt1(false)));
    line.send({serial_request(false)});
    EXPECT_EQ(line.replies(wait), 1u) << "RT1 after the refused request";
    std::this_thread::sleep_for(after(t.rt1(false)));
    line.send({serial_request(true, 5), serial_request(false)});
    EXPECT_EQ(line.replies(wait), 0u) << "a request nobody answered, the next one at once";
    std::this_thread::sleep_for(after(t.rt1(false)));
    line.send({serial_request(true)});
    EXPECT_EQ(line.replies(wait), 1u) << "RT1 after the request nobody answered";

    const auto said = serial_read_file(err);
    std::size_t refused = 0;
    for (auto at = said.find("request too early, not answered"); at != std::string::npos;
         at = said.find("request too early, not answered", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << said;
    EXPECT_NE(said.find("RT2 after the reply to this master"), std::string::npos) << said;
    EXPECT_NE(said.find("RT1 after traffic that handed the link to nobody"), std::string::npos) << said;
    std::filesystem::remove(err);
}

// A second ddhost on a port in use is refused with "in use" (exit status 1, the device cannot be
// reached), also as root, where TIOCEXCL alone lets it through; the port is free again afterwards.
TEST(SerialLine, APortInUseIsRefusedToASecondTool) {
    SerialSim sim(kSerialFast);
    ASSERT_FALSE(sim.url.empty());
    const auto path = sim.url.substr(std::string("serial:").size());
    {
        host::SerialSettings settings;
        settings.baud = 38400;
        host::SerialTransport holder(path, settings);
        const auto r = serial_ddhost(sim, "get tag");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the port is in use by another program"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    const auto r = serial_ddhost(sim, "get tag");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tag = LT-101"), std::string::npos) << r.out;
}

// Ctrl-C while ddhost waits for a reply that does not come (the line silent, or a stray preamble
// and silence) ends the wait at once: status 130 and "interrupted", not "no reply" at the end of
// the longest wait the line allows.
TEST(SerialLine, AStopSignalEndsTheWaitForAReply) {
    for (const bool stray : {false, true}) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string peer = ::ptsname(master);
        const auto err = serial_scratch("stop.err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            const std::string device = "serial:" + peer + ",baud=1200,latency=5000";
            ::execl(DD_TEST_DDHOST, DD_TEST_DDHOST, "--component", DD_TEST_COMPONENT, "--device", device.c_str(),
                    "--retries", "2", "get", "tag", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // The request on the line: ddhost waits for the reply now.
        pollfd p{master, POLLIN, 0};
        EXPECT_GT(::poll(&p, 1, 20000), 0) << "no request came";
        std::uint8_t buf[64];
        EXPECT_GT(::read(master, buf, sizeof buf), 0);
        if (stray) {
            const std::uint8_t preamble = 0xFF;
            EXPECT_EQ(::write(master, &preamble, 1), 1);
        }
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        const auto text = test::slurp(err);
        EXPECT_TRUE(WIFEXITED(status)) << text;
        EXPECT_EQ(WEXITSTATUS(status), 130) << (stray ? "after a stray preamble: " : "") << text;
        EXPECT_NE(text.find("interrupted while waiting for the reply on '" + peer + "'"), std::string::npos) << text;
        EXPECT_EQ(text.find("no reply"), std::string::npos) << text;
        EXPECT_EQ(text.find("retry"), std::string::npos) << "sent again after the stop: " << text;
        std::filesystem::remove(err);
    }
}

// What the device answers is no input of the user's: a garbled reply to `frame N --send` (raw or
// not) exits 1 as `get` does, never 2 ("bad input, nothing sent").
TEST(SerialLine, AGarbledReplyToAFrameIsTheDevicesFailure) {
    for (const char* args : {"--retries 0 frame 1 --send", "--retries 0 frame 1 --send --raw", "--retries 0 get tag"}) {
        SerialSim gateway({"--listen", "127.0.0.1:0", "--fault", "*@2=garbled"}, false);
        const auto at = gateway.start_line.rfind(' ');
        ASSERT_NE(at, std::string::npos) << gateway.start_line;
        const auto r = test::run_ddhost("--device hartip://" + gateway.start_line.substr(at + 1) + " " + args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_NE(r.err.find("checksum"), std::string::npos) << args << "\n" << r.err;
    }
}

// --tag over HART-IP: the gateway's "no device at that address" is nobody with that tag; a
// device that is there is found by it.
TEST(SerialLine, ATagOverHartIpIsFoundOrSaidToBeNobodys) {
    SerialSim gateway({"--listen", "127.0.0.1:0"}, false);
    const auto at = gateway.start_line.rfind(' ');
    ASSERT_NE(at, std::string::npos) << gateway.start_line;
    const auto device = "--device hartip://" + gateway.start_line.substr(at + 1) + " ";
    for (const char* args : {"--tag NOSUCH get tag", "--tag NOSUCH frame 13 --send --raw"}) {
        const auto r = test::run_ddhost(device + args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("ddhost: no device answers to the tag 'NOSUCH'", 0), 0u) << args << "\n" << r.err;
        EXPECT_NE(r.err.find("'ddhost scan' lists the devices"), std::string::npos) << args << "\n" << r.err;
    }
    const auto r = test::run_ddhost(device + "--tag LT-101 get parOutputDamping");
    EXPECT_EQ(r.status, 0) << r.err;
}

// A raw frame keeps the line's options: the secondary master's bit in the address and the reply to
// it, and --retries on a reply that comes late.
TEST(SerialLine, RawFramesKeepTheLinesOptions) {
    SerialSim sim(kSerialFast);
    ASSERT_FALSE(sim.url.empty());
    auto r = serial_ddhost(sim, "frame 0 --send --raw --master secondary");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("request PDU: 02 00 00 00 02\n"), std::string::npos) << r.out;
    r = serial_ddhost(sim, "frame 0 --send --raw");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("request PDU: 02 80 00 00 82\n"), std::string::npos) << r.out;

    const struct {
        const char* retries;
        int status;
        const char* says;
    } cases[] = {{"", 0, "ddhost: retry: command 1: no answer, sent again"}, {"--retries 0 ", 1, "no reply on /dev/pts/"}};
    for (const auto& c : cases) {
        SerialSim late(serial_with({"--fault", "*@2=late:400"}));
        ASSERT_FALSE(late.url.empty());
        r = serial_ddhost(late, std::string(c.retries) + "frame 1 --send --raw");
        EXPECT_EQ(r.status, c.status) << c.retries << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.retries << "\n" << r.err;
    }
}
