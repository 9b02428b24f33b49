// Sessions with a device: identification and refusal of other devices, addressing, device URLs,
// and the whole path end to end over a real loopback socket (in process, and with the ktvsim and
// ddhost programs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../device/rig.hpp"
#include "../device/server_thread.hpp"
#include "hart/keystore.hpp"
#include "host/sim/connect.hpp"
#include "host/sim/sim_transport.hpp"
#include "host/link/transports/hartip_client.hpp"
#include "host/link/interrupt.hpp"
#include "host/link/universal.hpp"

namespace {

using device_test::Rig;
using namespace std::chrono_literals;

}  // namespace

TEST(Session, ConnectIdentifiesTheDeviceAndThenUsesItsUniqueAddress) {
    Rig rig({}, {}, false);
    EXPECT_FALSE(rig.session->connected());
    EXPECT_FALSE(rig.session->address().unique);
    const auto& id = rig.session->connect();
    EXPECT_EQ(id.manufacturer, 0x5A);
    EXPECT_EQ(id.device_type, 0x3C);
    EXPECT_EQ(id.device_revision, 4);
    EXPECT_EQ(id.universal_revision, 5);
    EXPECT_EQ(id.device_id, 0x00A3F1u);
    EXPECT_EQ(id.describe(), "manufacturer 0x5A, device type 0x3C, device id 0x00A3F1, device revision 4, HART 5");
    // The identity went into the model's variables.
    EXPECT_EQ(rig.get("manufacturer_id"), ddk::Value(0x5A));
    EXPECT_EQ(rig.get("device_id"), ddk::Value(0x00A3F1));
    auto x = rig.send("read_pv");
    EXPECT_TRUE(x.request.address.unique);
    EXPECT_EQ(x.request.address.device_id, 0x00A3F1u);
    EXPECT_EQ(x.reply.address.device_id, 0x00A3F1u);
}

TEST(Session, RefusesADeviceTheComponentDoesNotDescribe) {
    device::Identity other;
    other.manufacturer = 0x26;
    other.device_type = 0x05;
    Rig rig({}, other, false);
    try {
        rig.session->connect();
        FAIL() << "the other device was accepted";
    } catch (const host::SessionError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("manufacturer 0x26, device type 0x05"), std::string::npos) << text;
        EXPECT_NE(text.find("manufacturer 0x5A (Quorvel), device type 0x3C (KTV7x)"), std::string::npos) << text;
    }
    EXPECT_FALSE(rig.session->connected());
    EXPECT_TRUE(rig.get("manufacturer_id").is_empty());  // nothing of the other device was stored
    EXPECT_THROW(rig.send("read_pv"), host::SessionError);
}

// A device that answers command 0 with the given data (after the two status bytes).
class IdentityOnly final : public host::Transport {
public:
    explicit IdentityOnly(hart::Bytes data) : data_(std::move(data)) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        const auto req = hart::decode(request);
        hart::Bytes data{0, 0};
        data.reserve(2 + data_.size());
        for (const auto b : data_) data.push_back(b);
        hart::Frame reply{hart::FrameType::Reply, req.address, req.command, std::move(data)};
        return hart::encode(reply);
    }
    std::string describe() const override { return "a foreign device"; }

private:
    hart::Bytes data_;
};

TEST(Session, NamesAForeignDeviceByItsUniversalRevision) {
    const struct {
        hart::Bytes data;
        const char* named;
    } cases[] = {
        // HART 7: expanded device type 0xF9FD, maker 249 at bytes 17 and 18.
        {{254, 0xF9, 0xFD, 5, 7, 1, 1, 0x08, 0, 0x12, 0x34, 0x56, 5, 0, 0, 0, 0, 0x00, 0xF9, 0, 0, 0},
         "it is manufacturer 249 (0x00F9), expanded device type 0xF9FD, HART 7"},
        // HART 6 without the HART 7 bytes: the maker is the expanded type's first byte.
        {{254, 0x26, 0x05, 5, 6, 1, 1, 0x08, 0, 0x12, 0x34, 0x56},
         "it is manufacturer 38 (0x0026), expanded device type 0x2605, HART 6"},
        // HART 5: manufacturer and device type bytes.
        {{254, 0x26, 0x05, 5, 5, 1, 1, 0x08, 0, 0x12, 0x34, 0x56}, "it is manufacturer 0x26, device type 0x05;"},
    };
    for (const auto& c : cases) {
        auto model = device_test::load();
        host::Session session(*model, std::make_unique<IdentityOnly>(c.data), {});
        try {
            session.connect();
            ADD_FAILURE() << "accepted: " << c.named;
        } catch (const host::SessionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // Our own maker and type as a HART 7 device would give them are accepted.
    auto model = device_test::load();
    host::Session own(*model, std::make_unique<IdentityOnly>(hart::Bytes{254, 0x5A, 0x3C, 5, 7, 4, 1, 0x08, 0, 0x12, 0x34,
                                                                          0x56, 5, 0, 0, 0, 0, 0x00, 0x5A, 0, 0, 0}),
                      {});
    EXPECT_EQ(own.connect().describe(),
              "manufacturer 90 (0x005A), expanded device type 0x5A3C, device id 0x123456, device revision 4, HART 7");
}

// The universal replies read by their tables: each field at its bytes, a short reply and one
// without command 0's marker byte refused with what is missing (the fields there still read).
TEST(Session, UniversalRepliesReadFieldByField) {
    using O = host::UniversalDecoding::Outcome;
    const auto packed = [](const char* text, std::size_t n) { return hart::pack_ascii(text, n); };
    const auto join = [](std::initializer_list<hart::Bytes> parts) {
        hart::Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto f = [](float v) {
        const auto b = hart::encode_float(v);
        return hart::Bytes(b.begin(), b.end());
    };
    const struct {
        std::uint8_t command;
        hart::Bytes data;  // after the two status bytes
        O outcome;
        const char* fields;  // label=text of every field there, in the table's order
        const char* refusal = "";
    } cases[] = {
        // HART 7: software revision 3, hardware revision 1 and signaling 3 in one byte, flags 0x01,
        // the 16-bit manufacturer code at bytes 17 and 18.
        {0,
         {254, 0x5A, 0x3C, 5, 7, 4, 3, 0x0B, 0x01, 0x12, 0x34, 0x56, 5, 0, 0, 0, 0, 0x00, 0x5A, 0, 0, 0},
         O::Decoded,
         "device id=0x123456; request preambles=5; software revision=3; hardware revision=1; expansion=254; "
         "manufacturer=90; device type=60; expanded device type=0x5A3C; universal revision=7; device revision=4; "
         "physical signaling=3; flags=0x01; manufacturer code=90"},
        // Command 11 answers as 0 does; a HART 5 reply stops before the manufacturer code.
        {11,
         {254, 0x26, 0x05, 20, 5, 2, 9, 0xF8, 0x80, 0x00, 0x07, 0x77},
         O::Decoded,
         "device id=0x000777; request preambles=20; software revision=9; hardware revision=31; expansion=254; "
         "manufacturer=38; device type=5; expanded device type=0x2605; universal revision=5; device revision=2; "
         "physical signaling=0; flags=0x80"},
        {0, {253, 0x5A, 0x3C, 5, 5, 4, 1, 8, 0, 0, 0xA3, 0xF1}, O::Foreign,
         "device id=0x00A3F1; request preambles=5; software revision=1; hardware revision=1; expansion=253; "
         "manufacturer=90; device type=60; expanded device type=0x5A3C; universal revision=5; device revision=4; "
         "physical signaling=0; flags=0x00", "no identification (command 0 reply) in these bytes"},
        {0, {254, 0x5A, 0x3C, 5}, O::Short,
         "request preambles=5; expansion=254; manufacturer=90; device type=60; expanded device type=0x5A3C",
         "no identification (command 0 reply) in these bytes"},
        {13, join({packed("LT-101", 8), packed("RADAR LEVEL", 16), {29, 2, 124}}), O::Decoded,
         "tag=LT-101; descriptor=RADAR LEVEL; date=2024-02-29"},
        {13, packed("LT-101", 8), O::Short, "tag=LT-101", "no tag, descriptor and date (command 13 reply) in these bytes"},
        // Every whole unit-and-value group after the loop current; a partial one is no variable.
        {3, join({f(12.5f), {45}, f(1.5f), {32}, f(-3.0f), {7, 0, 0}}), O::Decoded,
         "loop current (mA)=12.5; variable 1 (unit 45)=1.5; variable 2 (unit 32)=-3"},
        {20, join({{'T', 'A', 'N', 'K', ' ', 0xC4}, hart::Bytes(26, 0)}), O::Decoded, "long tag=TANK \xC4"},
        {1, {57, 0x42, 0x48}, O::Short, "PV unit code=57", "no primary variable (command 1 reply) in these bytes"},
    };
    for (const auto& c : cases) {
        const auto* layout = host::universal_reply(c.command);
        ASSERT_NE(layout, nullptr) << int(c.command);
        const auto r = host::decode_universal_reply(*layout, c.data);
        std::string fields;
        for (const auto& v : r.values) fields += (fields.empty() ? "" : "; ") + v.label + "=" + v.text;
        SCOPED_TRACE(std::to_string(c.command) + ": " + c.fields);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(r.refusal, c.refusal);
    }
    EXPECT_EQ(host::universal_reply(48), nullptr);
    // A reply without its status bytes reads as no data at all.
    const hart::Bytes status_only{0};
    EXPECT_TRUE(host::after_status(status_only).empty());
    EXPECT_THROW(host::identity_of(status_only), host::SessionError);
}

TEST(Session, FindsTheDeviceAtItsPollingAddressOnly) {
    auto device = std::make_shared<device::Transmitter>();
    device->set_number(device::par::kCommAddress, 5);
    auto model = device_test::load();
    host::Session wrong(*model, std::make_unique<host::InProcessTransport>(device), {});
    try {
        wrong.connect();
        FAIL();
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Timeout);
    }
    host::SessionOptions at5;
    at5.polling_address = 5;
    host::Session right(*model, std::make_unique<host::InProcessTransport>(device), at5);
    EXPECT_EQ(right.connect().device_id, 0x00A3F1u);
}

TEST(Session, DeviceUrls) {
    enum class K { Simulator, HartIpTcp, HartIpUdp };
    struct Case {
        const char* text;
        K kind;
        const char* host;
        int port;
        const char* state;
    };
    const Case good[] = {
        {"sim", K::Simulator, "", 0, ""},
        {"sim:/tmp/x.json", K::Simulator, "", 0, "/tmp/x.json"},
        {"hartip://127.0.0.1", K::HartIpTcp, "127.0.0.1", 5094, ""},
        {"hartip://plant-gw:20004", K::HartIpTcp, "plant-gw", 20004, ""},
        {"hartip+udp://[::1]:5095/", K::HartIpUdp, "::1", 5095, ""},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto url = host::parse_device_url(c.text);
        const auto* sim = dynamic_cast<const host::SimUrl*>(url.get());
        const auto* hartip = dynamic_cast<const host::HartIpUrl*>(url.get());
        const K kind = sim ? K::Simulator : hartip && hartip->udp ? K::HartIpUdp : K::HartIpTcp;
        ASSERT_TRUE(sim || hartip);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(hartip ? hartip->server.host : "", c.host);
        EXPECT_EQ(hartip ? hartip->server.port : 0, c.port);
        EXPECT_EQ(sim ? sim->state_file : "", c.state);
    }
    EXPECT_EQ(host::parse_device_url("hartip://10.0.0.5")->text(), "hartip://10.0.0.5:5094");
    // The answer time a HART-IP address carries, else none (the connection's usual 2 s).
    const struct {
        const char* text;
        std::optional<std::chrono::milliseconds> answer;
    } answers[] = {
        {"hartip://gw", std::nullopt},
        {"hartip://gw:5094,answer-time=10", std::chrono::milliseconds(10000)},
        {"hartip+udp://gw,answer-time=0.1", std::chrono::milliseconds(100)},
        {"hartip://gw,answer-time=600", std::chrono::milliseconds(600000)},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.text);
        const auto url = host::parse_device_url(a.text);
        const auto* hartip = dynamic_cast<const host::HartIpUrl*>(url.get());
        ASSERT_NE(hartip, nullptr);
        EXPECT_EQ(hartip->answer_time, a.answer);
    }
    for (const char* bad : {"", "simulator", "sim:", "hartip://", "hartip://host:99999", "hartip://host:0", "tcp://host",
                            "hartip://[::1", "hartip://gw,answer-time=0", "hartip://gw,answer-time=0.05",
                            "hartip://gw,answer-time=601", "hartip://gw,answer-time=", "hartip://gw,answer-time=1e3",
                            "hartip://gw,answer-time=-5", "hartip://gw,identity=tech1", "hartip://gw,"}) {
        SCOPED_TRACE(bad);
        try {
            host::parse_device_url(bad);
            FAIL();
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Usage);
        }
    }
}

// Every row of the scheme table takes its own addresses and no other, and what it reads says itself
// back (read again, the same); an address no row takes is refused with the list of every row's form.
TEST(Session, TheSchemeTableReadsEachKindOfAddressAndSaysItBack) {
    const struct {
        const char* text;
        const char* scheme;
        const char* back;
    } cases[] = {
        {"sim", "sim", "sim"},
        {"sim:/tmp/x.json", "sim:", "sim:/tmp/x.json"},
        {"sim:sim", "sim:", "sim:sim"},
        {"hartip://plant-gw", "hartip://", "hartip://plant-gw:5094"},
        {"hartip://[::1]:20004/", "hartip://", "hartip://[::1]:20004"},
        {"hartip+udp://10.0.0.5:5095", "hartip+udp://", "hartip+udp://10.0.0.5:5095"},
        {"hartips://plant-gw,psk-form=raw,identity=tech1", "hartips://", "hartips://plant-gw:5094,identity=tech1"},
        {"hartips+udp://10.0.0.5:5095,key-file=/k,psk-form=text", "hartips+udp://",
         "hartips+udp://10.0.0.5:5095,key-file=/k,psk-form=text"},
        // A gateway's answer time goes with its address, on every kind of HART-IP connection.
        {"hartip://plant-gw:20004,answer-time=10", "hartip://", "hartip://plant-gw:20004,answer-time=10"},
        {"hartip+udp://10.0.0.5,answer-time=2.50", "hartip+udp://", "hartip+udp://10.0.0.5:5094,answer-time=2.5"},
        {"hartips://plant-gw,answer-time=0.125,identity=tech1", "hartips://",
         "hartips://plant-gw:5094,identity=tech1,answer-time=0.125"},
        {"serial:/dev/ttyS1,master=secondary,baud=2400", "serial:", "serial:/dev/ttyS1,baud=2400,master=secondary"},
        {"serial:/dev/ttyUSB0,latency=50", "serial:", "serial:/dev/ttyUSB0"},
    };
    std::set<std::string_view> reached;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto* row = host::find_scheme(c.text, host::device_schemes());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->scheme, c.scheme);
        reached.insert(row->scheme);
        const auto url = host::parse_device_url(c.text);
        EXPECT_EQ(url->text(), c.back);
        EXPECT_EQ(host::parse_device_url(url->text())->text(), c.back);
    }
    EXPECT_EQ(reached.size(), host::device_schemes().size()) << "a row of the table has no case here";
    for (const char* unknown : {"", "simulator", "SIM", "hartip:/host", "tcp://host", " sim"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(host::find_scheme(unknown, host::device_schemes()), nullptr);
        try {
            host::parse_device_url(unknown);
            FAIL();
        } catch (const host::TransportError& e) {
            EXPECT_EQ(e.kind(), host::TransportError::Kind::Usage);
            EXPECT_EQ(std::string(e.what()),
                      "unknown device '" + std::string(unknown) +
                          "' (use sim, sim:STATEFILE, hartip://HOST[:PORT], hartip+udp://HOST[:PORT], "
                          "hartips://HOST[:PORT][,KEY=VALUE]..., hartips+udp://HOST[:PORT][,KEY=VALUE]... or "
                          "serial:PATH[,KEY=VALUE]...)");
        }
    }
}

// A wait longer than the session's inactivity time (a trend's interval) keeps the session alive.
TEST(SessionEndToEnd, AnIdleWaitKeepsTheHartIpSessionAlive) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        device_test::ServerThread server(device_test::loopback(udp));
        auto model = device_test::load();
        host::HartIpClientOptions options;
        options.udp = udp;
        options.inactivity_close_ms = 200;
        host::Session session(*model, std::make_unique<host::HartIpClient>(server.endpoint(), options));
        session.connect();
        session.transport().idle(700ms);
        EXPECT_EQ(session.send("read_pv").outcome.kind, host::ReplyOutcome::Kind::Stored);
    }
}

// A session the server ended (here after inactivity, with no keep alive between) is opened again
// once, transparently, and the request sent again; the retry line says so.
TEST(SessionEndToEnd, ALostHartIpSessionIsOpenedAgainOnce) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        auto server_options = device_test::loopback(udp);
        server_options.min_inactivity_ms = 100;
        device_test::ServerThread server(server_options);
        auto model = device_test::load();
        host::HartIpClientOptions options;
        options.udp = udp;
        options.inactivity_close_ms = 100;
        std::vector<std::string> told;
        host::SessionOptions session_options;
        session_options.on_retry = [&](const std::string& line) { told.push_back(line); };
        host::Session session(*model, std::make_unique<host::HartIpClient>(server.endpoint(), options), session_options);
        session.connect();
        std::this_thread::sleep_for(400ms);  // the server ends the session meanwhile
        EXPECT_EQ(session.send("read_pv").outcome.kind, host::ReplyOutcome::Kind::Stored);
        EXPECT_EQ(session.reopens(), 1);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find("the session was opened again"), std::string::npos) << told[0];
        EXPECT_EQ(server.server->sessions(), 1u);
        // Only once per transaction: a server that is gone stays an error.
        server.server->stop();
        server.thread.join();
        server.server.reset();
        EXPECT_THROW(session.send("read_pv"), host::TransportError);
        server.server = std::make_unique<hart::ip::HartIpServer>(server_options, device::serve_device(server.device));
        server.thread = std::thread([] {});
    }
}

TEST(SessionEndToEnd, CommandsOverARealLoopbackSocket) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        device_test::ServerThread server(device_test::loopback(udp));
        auto model = device_test::load();
        host::HartIpUrl url;
        url.udp = udp;
        url.server = {"127.0.0.1", server.server->port()};
        host::Session session(*model, url.open({1000ms}));
        EXPECT_EQ(session.connect().device_id, 0x00A3F1u);

        auto pv = session.send("read_pv");
        EXPECT_EQ(pv.outcome.kind, host::ReplyOutcome::Kind::Stored);
        {
            std::lock_guard<std::mutex> guard(server.lock);
            EXPECT_NEAR(model->values().get("parMeasuredValue").number(), server.device.number(device::par::kMeasuredValue), 0.05);
        }
        model->set_value("parOperationCode_DIAGNOSTIC", 716);
        ASSERT_EQ(session.send("write_index_parameter", 4).reply.data.at(0), 0);
        model->set_value("variable_array_index", 36);
        model->set_value("parTankShape", 3);
        ASSERT_EQ(session.send("write_index_parameter", 1).reply.data.at(0), 0);
        std::lock_guard<std::mutex> guard(server.lock);
        EXPECT_EQ(server.device.number(36), 3);
    }
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ktvsim serve in the background on a free port; stopped with SIGTERM when the object goes.
struct Ktvsim {
    pid_t pid = -1;
    int port = 0;
    // With `log`, the simulator's log goes to that file; without, it is quiet.
    explicit Ktvsim(const std::string& state, const std::string& log = {}) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            if (!log.empty()) {
                const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(fd, 2);
            }
            ::execl(DD_TEST_KTVSIM, DD_TEST_KTVSIM, "serve", "--listen", "127.0.0.1:0", "--state", state.c_str(),
                    log.empty() ? "--quiet" : "--tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The start line names the port.
        std::string line;
        char c;
        while (hart::net::wait_readable(out[0], 5000ms) && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const auto at = line.rfind(':');
        if (at != std::string::npos) port = std::atoi(line.c_str() + at + 1);
    }
    ~Ktvsim() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) hart::net::wait_readable(-1, 10ms);
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
};

struct Run {
    int status;
    std::string out;
    std::string err;
};

Run session_ddhost(const std::string& args) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    static int runs = 0;
    const auto stem = "session." + std::to_string(::getpid()) + "." + std::to_string(++runs);
    const auto out = (dir / (stem + ".out")).string(), err = (dir / (stem + ".err")).string();
    const auto cmd = std::string(DD_TEST_DDHOST) + " --component '" + DD_TEST_COMPONENT + "' " + args + " >" + out +
                     " 2>" + err;
    const int raw = std::system(cmd.c_str());
    Run r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace

// HART-IP sessions are independent: the simulator warns when a client starts a download (unlocks
// the device) while another session is open.
TEST(SessionEndToEnd, KtvsimWarnsOfADownloadBesideAnotherSession) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto stem = (dir / ("ktvsim-shared." + std::to_string(::getpid()))).string();
    const auto state = stem + ".json", log = stem + ".log", data = stem + ".dataset.json";
    {
        Ktvsim sim(state, log);
        ASSERT_GT(sim.port, 0);
        const auto device = "--device hartip://127.0.0.1:" + std::to_string(sim.port) + " ";
        auto r = session_ddhost(device + "upload -o " + data);
        ASSERT_EQ(r.status, 0) << r.err;
        r = session_ddhost(device + "download " + data + " --yes");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(log).find("warning"), std::string::npos) << slurp(log);  // alone: no warning

        host::HartIpClient other({"127.0.0.1", static_cast<std::uint16_t>(sim.port)});
        r = session_ddhost(device + "download " + data + " --yes");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(slurp(log).find("warning: a client unlocks the device for writing while 1 other session is open"),
                  std::string::npos)
            << slurp(log);
    }
    for (const auto& f : {state, log, data, state + ".lock"}) std::filesystem::remove(f);
}

TEST(SessionEndToEnd, KtvsimAndDdhostExchangeRealFrames) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto state = (dir / ("ktvsim." + std::to_string(::getpid()) + ".json")).string();
    std::filesystem::remove(state);
    {
        Ktvsim sim(state);
        ASSERT_GT(sim.port, 0) << "ktvsim did not start";
        const auto device = "--device hartip://127.0.0.1:" + std::to_string(sim.port) + " ";

        auto r = session_ddhost(device + "frame read_pv --send");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("device: HART-IP over TCP to 127.0.0.1:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("reply PDU: 86 9A 3C 00 A3 F1 01 07"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("parMeasuredValue = "), std::string::npos) << r.out;

        // The same command against the in-process simulator gives the same exchange.
        auto local = session_ddhost("--device sim frame read_pv --send");
        ASSERT_EQ(local.status, 0) << local.err;
        EXPECT_NE(local.out.find("reply PDU: 86 9A 3C 00 A3 F1 01 07"), std::string::npos) << local.out;

        // A write goes into the device's state file.
        r = session_ddhost(device + "frame 175 --transaction 4 --set parOperationCode_DIAGNOSTIC=716 --send");
        ASSERT_EQ(r.status, 0) << r.err;
        r = session_ddhost(device + "frame 175 --transaction 1 --set variable_array_index=62 --set parFullCalibration=10.5 --send");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("parFullCalibration = 10.5"), std::string::npos) << r.out;

        // A write whose request has a variable that was neither given nor read is not sent: nothing
        // is filled in for the descriptor, and the device keeps its tag.
        r = session_ddhost(device + "frame write_tag_descriptor_date --set-text tag=NEWTAG --set-text date=2024-02-29 --send");
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("descriptor holds no value: it was neither read from the device nor entered"), std::string::npos)
            << r.err;
        r = session_ddhost(device + "frame read_tag_descriptor_date --send");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("tag = "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("NEWTAG"), std::string::npos) << r.out;

        // Nothing answers at polling address 7: the server says so at once, nothing is retried.
        r = session_ddhost(device + "--address 7 frame read_pv --send");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("no device is at the address"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("retry"), std::string::npos) << r.err;
    }
    EXPECT_NE(slurp(state).find("\"parFullCalibration\": 10500.0"), std::string::npos) << slurp(state);
    // Started again on the same file, the device keeps the value.
    {
        Ktvsim sim(state);
        ASSERT_GT(sim.port, 0);
        auto r = session_ddhost("--device hartip://127.0.0.1:" + std::to_string(sim.port) +
                        " frame 174 --transaction 1 --set variable_array_index=62 --send");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("parFullCalibration = 10.5"), std::string::npos) << r.out;
    }
    // A save that fails while the simulator serves (its temporary file cannot be made) answers the
    // write as a device error; the device keeps nothing the file does not.
    {
        Ktvsim sim(state);
        ASSERT_GT(sim.port, 0);
        const auto device = "--device hartip://127.0.0.1:" + std::to_string(sim.port) + " ";
        const auto path = std::filesystem::path(state);
        const auto blocker = (path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(sim.pid))).string();
        std::filesystem::create_directories(blocker);
        auto r = session_ddhost(device + "frame 175 --transaction 1 --set variable_array_index=62 --set parFullCalibration=11.5 --send");
        EXPECT_NE(r.out.find("response code 6"), std::string::npos) << r.out << r.err;
        std::filesystem::remove(blocker);
    }
    EXPECT_NE(slurp(state).find("\"parFullCalibration\": 10500.0"), std::string::npos) << slurp(state);
    auto refused = session_ddhost("--device hartip://127.0.0.1:1 frame read_pv --send");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1:1"), std::string::npos) << refused.err;
    auto bad = session_ddhost("--device tcp://x frame read_pv --send");
    EXPECT_EQ(bad.status, 2);
    std::filesystem::remove(state);
}

namespace {

// A device that never answers; the user stops during the first wait.
class SilentUntilStopped final : public host::Transport {
public:
    int sent = 0;
    hart::Bytes exchange(std::span<const std::uint8_t>) override {
        ++sent;
        host::request_interrupt();
        throw host::TransportError(host::TransportError::Kind::Timeout, "no reply");
    }
    std::string describe() const override { return "a silent device"; }
};

}  // namespace

// A stop during a transaction sends nothing again: the retries end with "interrupted", except
// while the host puts the device back (the interruption deferred), when they go on as usual.
TEST(Session, NoRetryAfterAStop) {
    host::clear_interrupt();
    host::SessionOptions options;
    options.retries = 2;
    int retried = 0;
    options.on_retry = [&](const std::string&) { ++retried; };
    const hart::Frame request{hart::FrameType::Request, hart::Address::polling_address(0), 1, {}};
    for (const bool deferred : {false, true}) {
        SilentUntilStopped transport;
        host::ExchangeCounts counts;
        retried = 0;
        std::optional<host::InterruptionDeferred> putting_back;
        if (deferred) putting_back.emplace();
        try {
            host::exchange_frame(transport, request, options, counts);
            ADD_FAILURE() << "an answer from a silent device";
        } catch (const host::Interrupted& e) {
            EXPECT_FALSE(deferred) << e.what();
            EXPECT_NE(std::string(e.what()).find("command 1: no answer; interrupted, not sent again"), std::string::npos)
                << e.what();
        } catch (const host::TransportError& e) {
            EXPECT_TRUE(deferred) << e.what();
        }
        EXPECT_EQ(transport.sent, deferred ? 3 : 1) << deferred;
        EXPECT_EQ(retried, deferred ? 2 : 0) << deferred;
        host::clear_interrupt();
    }
}

// `ddhost audit-log` reads what ktvsim serve kept of the sessions, also after a restart of the
// server; `ddhost security set-key` is refused in a session that is not secured, and a key file
// that others may read or that holds no key is refused before anything is sent.
TEST(SessionEndToEnd, AuditLogAndKeyWritesAgainstKtvsim) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto stem = (dir / ("ktvsim-audit." + std::to_string(::getpid()))).string();
    const auto state = stem + ".json", psk = stem + ".psk";
    const auto audit_json = [](const std::string& device) {
        const auto r = session_ddhost(device + "audit-log --json");
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    std::size_t sessions_before = 0;
    {
        Ktvsim sim(state);
        ASSERT_GT(sim.port, 0);
        const auto device = "--device hartip://127.0.0.1:" + std::to_string(sim.port) + " ";
        auto r = session_ddhost(device + "get parOperationCode");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto j = audit_json(device);
        ASSERT_TRUE(j.is_object());
        ASSERT_EQ(j["sessions"].size(), 2u);  // the get, and the audit-log's own
        const auto& get = j["sessions"][0];
        EXPECT_EQ(get["client_address"], "127.0.0.1");
        EXPECT_EQ(get["server_port"], sim.port);
        EXPECT_GT(get["request_count"].get<int>(), 0);
        EXPECT_EQ(get["request_count"], get["reply_count"]);
        EXPECT_NE(get["disconnect_time"], 0);
        EXPECT_EQ(get["status_bits"], nlohmann::json::array({"insecure"}));
        EXPECT_EQ(j["sessions"][1]["disconnect_time"], 0);  // still open while it reads
        sessions_before = j["sessions"].size();

        // The key write: refused by the server (no secured session), the key never shown.
        std::ofstream(psk) << std::string(64, 'c') << '\n';
        ::chmod(psk.c_str(), 0600);
        r = session_ddhost(device + "security set-key --slot 1 --identity station-01 --psk-file " + psk);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the server refused the key (slot 1, identity 'station-01')"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("response code 16"), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("cccccccc"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(state + ".keys"));

        struct Case {
            std::string args;
            std::string said;
        } refused[] = {
            {"--slot 16 --identity station-01 --psk-file " + psk, "a slot is 0 to 15"},
            {"--slot 1 --identity short --psk-file " + psk, "8 to 64 characters"},
            {"--slot 1 --identity station-01 --psk-file " + stem + ".none", "key file"},
        };
        for (const auto& c : refused) {
            SCOPED_TRACE(c.args);
            r = session_ddhost(device + "security set-key " + c.args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        ::chmod(psk.c_str(), 0644);
        r = session_ddhost(device + "security set-key --slot 1 --identity station-01 --psk-file " + psk);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("group or others may read it"), std::string::npos) << r.err;
    }
    {
        Ktvsim sim(state);  // restarted on the same state
        ASSERT_GT(sim.port, 0);
        const auto j = audit_json("--device hartip://127.0.0.1:" + std::to_string(sim.port) + " ");
        // The sessions before, the refused key write's, and this one.
        ASSERT_GE(j["sessions"].size(), sessions_before + 2);
        EXPECT_NE(j["sessions"][1]["disconnect_time"], 0);  // the audit-log session ended with the stop
    }
    for (const auto& f : {state, state + ".lock", state + ".audit", psk}) std::filesystem::remove(f);
}

// `ddhost security set-key` in the security manager's session: the key is in the server's store
// afterwards (read from the store here, not taken from what ddhost printed), and never printed.
TEST(SessionEndToEnd, SetKeyWritesTheKeyInTheSecurityManagersSession) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto stem = (dir / ("set-key." + std::to_string(::getpid()))).string();
    const auto store = stem + ".keys", psk = stem + ".psk";
    std::filesystem::remove(store);
    device::Transmitter device;
    hart::sec::KeyStore keys(store);
    device::DeviceServing how;
    how.follow_real_time = false;
    device::DeviceSecurity security;
    security.keys = &keys;
    auto serve = device::serve_device(device, how, security);
    // The session as a secured transport hands it over: slot 0's identity.
    hart::ip::HartIpServer server(device_test::loopback(), [serve](std::span<const std::uint8_t> pdu,
                                                                   const hart::ip::SessionState& session) {
        auto secured = session;
        secured.identity = "manager-01";
        secured.slot = 0;
        return serve(pdu, secured);
    });
    std::thread thread([&server] { server.run(); });
    std::ofstream(psk) << "00112233445566778899aabbccddeeff0123456789abcdef\n";
    ::chmod(psk.c_str(), 0600);
    const auto r = session_ddhost("--device hartip://127.0.0.1:" + std::to_string(server.port()) +
                                  " security set-key --slot 7 --identity station-07 --read-only --psk-file " + psk);
    server.stop();
    thread.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the server took the key for slot 7, identity 'station-07', read only"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("00112233"), std::string::npos);
    const auto kept = hart::sec::KeyStore(store).find("station-07");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->slot, 7);
    EXPECT_TRUE(kept->read_only);
    EXPECT_EQ(kept->key, hart::parse_hex("00112233445566778899aabbccddeeff0123456789abcdef"));
    for (const auto& f : {store, psk}) std::filesystem::remove(f);
}

// A key write whose reply is lost: ddhost cannot know whether the server took it and says so.
TEST(SessionEndToEnd, SetKeyWithItsReplyLostSaysTheOutcomeIsUnknown) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    const auto psk = (dir / ("set-key-lost." + std::to_string(::getpid()) + ".psk")).string();
    device::Transmitter device;
    auto serve = device::serve_device(device, {nullptr, false, {}});
    hart::ip::HartIpServer server(device_test::loopback(), [serve](std::span<const std::uint8_t> pdu,
                                                                   const hart::ip::SessionState& session) {
        if (hart::decode(pdu).command == 31) return hart::ip::Served{};  // taken, never answered
        return serve(pdu, session);
    });
    std::thread thread([&server] { server.run(); });
    std::ofstream(psk) << std::string(32, '5') << '\n';
    ::chmod(psk.c_str(), 0600);
    const auto r = session_ddhost("--retries 0 --device hartip://127.0.0.1:" + std::to_string(server.port()) +
                                  " security set-key --slot 2 --identity station-02 --psk-file " + psk);
    server.stop();
    thread.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the server may have written the key or not"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    std::filesystem::remove(psk);
}
