// Fault injection: the rule syntax, and each kind of fault as the host sees it, selected by
// command, transaction, parameter and occurrence.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "device/faults.hpp"
#include "device/gateway.hpp"
#include "device/hartip_server.hpp"
#include "device/state_file.hpp"
#include "hart/net.hpp"
#include "rig.hpp"

namespace {

using device::Fault;
using device_test::Rig;

}  // namespace

TEST(DeviceFaults, RulesAreReadFromText) {
    struct Case {
        const char* text;
        Fault::Action action;
        std::optional<std::uint8_t> command;
        std::optional<int> transaction;
        std::optional<std::uint16_t> parameter;
        unsigned occurrence, count;
        int code;
        long delay_ms;
    };
    const Case cases[] = {
        {"1=silent", Fault::Action::NoAnswer, 1, {}, {}, 1, 0, 0, 0},
        {"174.2@10=comm", Fault::Action::CommunicationError, 174, 2, {}, 10, 1, 0x08, 0},
        {"175#25=rc:7", Fault::Action::ResponseCode, 175, {}, 25, 1, 0, 7, 0},
        {"*@3+2=comm:42", Fault::Action::CommunicationError, {}, {}, {}, 3, 3, 0x42, 0},
        {"48@2*=delay:1500", Fault::Action::Delay, 48, {}, {}, 2, 0, 0, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto f = device::parse_fault(c.text);
        EXPECT_EQ(f.action, c.action);
        EXPECT_EQ(f.command, c.command);
        EXPECT_EQ(f.transaction, c.transaction);
        EXPECT_EQ(f.parameter, c.parameter);
        EXPECT_EQ(f.occurrence, c.occurrence);
        EXPECT_EQ(f.count, c.count);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.delay, std::chrono::milliseconds(c.delay_ms));
    }
    for (const char* bad : {"1", "x=silent", "1=loud", "1@0=silent", "1=rc:", "1=comm:0", "300=silent", "1#=silent",
                             "174.3=silent", "175.4@1=comm", "1.1=silent", "*.3=silent"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(device::parse_fault(bad), std::invalid_argument);
    }
}

TEST(DeviceFaults, NoAnswerIsATimeoutInVirtualTime) {
    Rig rig;
    rig.device->faults().add(device::parse_fault("1=silent"));
    const auto before = rig.device->clock().now();
    try {
        rig.send("read_pv");
        FAIL() << "expected a timeout";
    } catch (const host::TransportError& e) {
        EXPECT_EQ(e.kind(), host::TransportError::Kind::Timeout);
        EXPECT_NE(std::string(e.what()).find("did not answer within 1000 ms"), std::string::npos) << e.what();
    }
    EXPECT_GE(rig.device->clock().now() - before, std::chrono::milliseconds(1000));
    EXPECT_EQ(Rig::code(rig.send("read_message")), 0);  // other commands are not affected
}

TEST(DeviceFaults, CommunicationErrorsResponseCodesAndDelays) {
    Rig rig;
    auto& faults = rig.device->faults();
    faults.add(device::parse_fault("1@2=comm"));
    faults.add(device::parse_fault("48=rc:8"));
    faults.add(device::parse_fault("16=delay:300"));
    faults.add(device::parse_fault("13=delay:1500"));

    EXPECT_EQ(rig.send("read_pv").outcome.kind, host::ReplyOutcome::Kind::Stored);
    auto second = rig.send("read_pv");
    EXPECT_EQ(second.outcome.kind, host::ReplyOutcome::Kind::CommunicationError);
    EXPECT_EQ(second.reply.data, (hart::Bytes{0x88, 0x00}));
    EXPECT_EQ(rig.send("read_pv").outcome.kind, host::ReplyOutcome::Kind::Stored);

    // A warning comes with the data.
    rig.set("xmtr_specific_status_0", 99);
    auto warned = rig.send("read_additional_transmitter_status");
    EXPECT_EQ(Rig::code(warned), 8);
    EXPECT_EQ(warned.outcome.kind, host::ReplyOutcome::Kind::Stored);
    EXPECT_EQ(rig.get("xmtr_specific_status_0"), ddk::Value(0));

    const auto before = rig.device->clock().now();
    EXPECT_EQ(Rig::code(rig.send("read_final_assembly_number")), 0);
    EXPECT_GE(rig.device->clock().now() - before, std::chrono::milliseconds(300));
    EXPECT_THROW(rig.send("read_tag_descriptor_date"), host::TransportError);  // later than the host waits
}

TEST(DeviceFaults, AnErrorCodeRefusesTheRequest) {
    Rig rig;
    rig.unlock();
    rig.device->faults().add(device::parse_fault("175#25=rc:7"));
    EXPECT_EQ(rig.write_parameter(25, "parDistanceUnit", 49), 7);
    EXPECT_EQ(rig.device->number(device::par::kDistanceUnit), 45);
    EXPECT_EQ(rig.write_parameter(26, "parCustomerUnit", 41), 0);  // another parameter goes through
}

TEST(DeviceFaults, SelectedByTransactionAndOccurrence) {
    Rig rig;
    rig.device->faults().add(device::parse_fault("174.2@10=comm"));
    // Reading the table as the upload does: the tenth point fails, the others arrive.
    int failed = -1;
    for (int i = 212; i <= 243; ++i) {
        auto x = rig.send("read_index_parameter", 2, {{"Lin2index", i}});
        if (x.outcome.kind == host::ReplyOutcome::Kind::CommunicationError) {
            EXPECT_EQ(failed, -1);
            failed = i;
        }
        // Transaction 1 requests are not counted by this rule.
        rig.send("read_index_parameter", 1, {{"variable_array_index", 59}});
    }
    EXPECT_EQ(failed, 221);
    EXPECT_EQ(rig.device->faults().selected(0), 32u);
}

TEST(DeviceFaults, TheSessionRetriesWhenAskedTo) {
    host::SessionOptions options;
    options.retries = 1;
    Rig rig(options);
    rig.device->faults().add(device::parse_fault("1@1=silent"));
    rig.device->faults().add(device::parse_fault("2@1=comm"));
    auto x = rig.send("read_pv");
    EXPECT_EQ(x.attempts, 2);
    EXPECT_EQ(x.outcome.kind, host::ReplyOutcome::Kind::Stored);
    auto y = rig.send("read_pv_current_and_percent_range");
    EXPECT_EQ(y.attempts, 2);
    EXPECT_EQ(y.outcome.kind, host::ReplyOutcome::Kind::Stored);
}

// The simulator's state file: a change the file cannot take is undone, and one state is served
// by one tool at a time.
namespace {

namespace fs = std::filesystem;

// A transport through a server's request handler, as a HART-IP client reaches the device.
struct ThroughServer : host::Transport {
    hart::ip::PduHandler serve;
    explicit ThroughServer(hart::ip::PduHandler s) : serve(std::move(s)) {}
    hart::Bytes exchange(std::span<const std::uint8_t> request) override {
        auto served = serve(request, hart::ip::SessionState{});
        if (!served.pdu) throw host::TransportError(host::TransportError::Kind::Timeout, "no answer");
        return *served.pdu;
    }
    std::string describe() const override { return "a server's handler"; }
};

fs::path state_dir(const std::string& name) {
    const auto dir = fs::path(DD_TEST_BUILD_DIR) / "tmp" / (name + "." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

double saved_damping(const std::string& state) {
    device::Transmitter t;
    EXPECT_TRUE(device::load_state(t, state));
    return t.number(device::par::kOutputDamping);
}

}  // namespace

TEST(DeviceStateFile, AChangeThatCannotBeSavedIsUndoneAndReadsGoOn) {
    const auto dir = state_dir("state_keep");
    const auto state = (dir / "state.json").string();
    Rig rig({}, {}, false);
    rig.session = std::make_unique<host::Session>(
        *rig.model, std::make_unique<ThroughServer>(device::serve_device(*rig.device, {nullptr, false, state})));
    rig.session->connect();
    rig.unlock();
    ASSERT_TRUE(fs::exists(state));
    const double before = rig.device->number(device::par::kOutputDamping);
    ASSERT_NE(before, 9.5);

    // The file cannot be replaced (a folder stands where its temporary file goes).
    const auto blocker = dir / (".state.json.tmp." + std::to_string(::getpid()));
    fs::create_directories(blocker);
    auto x = rig.send("write_pv_damping_value", std::nullopt, {{"parOutputDamping", 9.5}});
    EXPECT_EQ(Rig::code(x), 6);
    EXPECT_EQ(rig.device->number(device::par::kOutputDamping), before);  // the device keeps what its file keeps
    EXPECT_EQ(saved_damping(state), before);
    // Every other request is answered as usual, identification and reads included.
    EXPECT_EQ(Rig::code(rig.send("read_unique_identifier")), 0);
    x = rig.send("read_pv_output_info");
    EXPECT_EQ(Rig::code(x), 0);
    EXPECT_EQ(rig.real("parOutputDamping"), before);

    // Once the file can be written again, a change is kept and saved.
    fs::remove(blocker);
    x = rig.send("write_pv_damping_value", std::nullopt, {{"parOutputDamping", 9.5}});
    EXPECT_EQ(Rig::code(x), 0);
    EXPECT_EQ(rig.device->number(device::par::kOutputDamping), 9.5);
    EXPECT_EQ(saved_damping(state), 9.5);
    fs::remove_all(dir);
}

// Behind a gateway each device keeps its own file: a change the second device's file cannot take
// is undone on that device alone (response code 6), the first device's change is kept, and the
// second device's next change, once its file can be written, is kept.
TEST(DeviceStateFile, BehindAGatewayAChangeIsKeptOrUndoneOnItsOwnDevice) {
    const auto dir = state_dir("state_gateway");
    Rig first({}, {}, false);
    device::Identity id;
    id.device_id += 1;
    device::Transmitter second_device(id);
    second_device.set_number(device::par::kCommAddress, 1);
    const auto file = [&](int k) { return (dir / ("device-" + std::to_string(k) + ".json")).string(); };
    device::Gateway gateway({{first.device.get(), 0, file(1)}, {&second_device, 1, file(2)}}, {nullptr, false, false, {}, {}});
    first.session = std::make_unique<host::Session>(*first.model, std::make_unique<ThroughServer>(gateway.handler()));
    first.session->connect();
    Rig second({}, {}, false);
    host::SessionOptions at_one;
    at_one.polling_address = 1;
    second.session = std::make_unique<host::Session>(*second.model, std::make_unique<ThroughServer>(gateway.handler()), at_one);
    second.session->connect();
    first.unlock();
    second.unlock();
    const double before = second_device.number(device::par::kOutputDamping);
    ASSERT_NE(before, 9.5);

    const auto blocker = dir / (".device-2.json.tmp." + std::to_string(::getpid()));
    fs::create_directories(blocker);
    EXPECT_EQ(Rig::code(second.send("write_pv_damping_value", std::nullopt, {{"parOutputDamping", 9.5}})), 6);
    EXPECT_EQ(Rig::code(first.send("write_pv_damping_value", std::nullopt, {{"parOutputDamping", 9.5}})), 0);
    EXPECT_EQ(second_device.number(device::par::kOutputDamping), before);
    EXPECT_EQ(saved_damping(file(2)), before);
    EXPECT_EQ(first.device->number(device::par::kOutputDamping), 9.5);
    EXPECT_EQ(saved_damping(file(1)), 9.5);
    EXPECT_EQ(Rig::code(second.send("read_pv_output_info")), 0);  // read back over the gateway
    EXPECT_EQ(second.real("parOutputDamping"), before);

    fs::remove(blocker);
    EXPECT_EQ(Rig::code(second.send("write_pv_damping_value", std::nullopt, {{"parOutputDamping", 9.5}})), 0);
    EXPECT_EQ(saved_damping(file(2)), 9.5);
    fs::remove_all(dir);
}

// ktvsim takes the lock `ddhost --device sim:FILE` takes: while another holds the state, it waits
// (and says for whom) instead of serving a copy whose writes one of them would lose.
TEST(DeviceStateFile, KtvsimWaitsWhileAnotherToolHoldsItsState) {
    const auto dir = state_dir("state_lock");
    const auto state = (dir / "state.json").string();
    auto held = std::make_unique<device::StateLock>(state, nullptr);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(DD_TEST_KTVSIM, DD_TEST_KTVSIM, "serve", "--listen", "127.0.0.1:0", "--state", state.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // (The limit only keeps a broken simulator from hanging the test.)
    const auto line_of = [](int fd) {
        std::string line;
        char c;
        while (hart::net::wait_readable(fd, std::chrono::milliseconds(60000)) && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    };
    EXPECT_EQ(line_of(err[0]),
              "ktvsim: waiting for the state '" + state + "', in use by process " + std::to_string(::getpid()));
    held.reset();
    const auto serving = line_of(out[0]);
    EXPECT_NE(serving.find("serving"), std::string::npos) << serving;
    EXPECT_NE(serving.find("device id 0x00A3F1,"), std::string::npos) << serving;  // as every tool shows it
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ::close(err[0]);
    fs::remove_all(dir);
}
