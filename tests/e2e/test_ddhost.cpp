// The ddhost tool end to end: identity, dump and describe, and its errors.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/workflows/lin_table.hpp"
#include "host/model/values.hpp"
#include "hart/hartip.hpp"
#include "hart/net.hpp"
#include "support/hartip_raw.hpp"
#include "support/ktvsim_process.hpp"
#include "support/run_tool.hpp"

namespace {

// Wraps test::run_ddhost so each test can name the component it loads; most tests take the default
// DD_TEST_COMPONENT, and the bad-input cases pass a missing path or a plain library instead.
test::ToolRun ddhost(const std::string& args, const std::string& component = DD_TEST_COMPONENT) {
    return test::run_ddhost(args, component);
}

}  // namespace

// The item counts in the expected line add up: 326 + 26 + 62 + 28 + 21 + 2 + 9 + 14 = 488, the
// total printed in brackets.
TEST(Ddhost, InfoShowsTheIdentityAndTheItemCounts) {
    auto r = ddhost("info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sondrix M / KTV 7x / V4.xx"), std::string::npos);
    EXPECT_NE(r.out.find("326 variables, 26 commands, 62 menus, 28 methods, 21 refresh relations, 2 unit "
                         "relations, 9 item arrays, 14 collections (488 items in all)"),
              std::string::npos)
        << r.out;
    // The status display's place names a menu the component does not register.
    EXPECT_NE(r.out.find(" 4=menuObserveTrend 5=menuObserveTrend 6=(missing: no menu __QPK__status_display) 11=menu_Simulation"),
              std::string::npos)
        << r.out;
    // The JSON form of info is checked for two fields the text form does not show.
    auto j = ddhost("info --json");
    ASSERT_EQ(j.status, 0);
    auto parsed = nlohmann::json::parse(j.out);
    // The expected version string keeps its leading space.
    EXPECT_EQ(parsed["component"]["local_version"], " 1.4.188.39");
    EXPECT_EQ(parsed["component"]["std_menu_entries"]["12"], "__QPK__connection_menu");
}

// What users read is in their words: the file as it is named, labels instead of variable names,
// states as words, and the methods and the version where they are asked for.
TEST(Ddhost, TextsShowWhatAUserKnows) {
    // Each case names the arguments, the exit status, the texts that must appear and the internal
    // names that must not.
    const struct {
        const char* args;
        int status;
        std::vector<std::string> shown;     // in the standard output and error together
        std::vector<std::string> not_shown;
    } cases[] = {
        {"info", 0, {"Server:        QPK5A_3C_0401.so in ", "\nVersion:       1.4.188.39\n"}, {".dll", ":        1.4"}},
        {"--version", 0, {"ddhost for Sondrix M / KTV 7x / V4.xx, component ", "QPK5A_3C_0401.so version 1.4.188.39\n"}, {}},
        {"", 2, {"ddhost: a command is required (ddhost --help lists the commands)\n"}, {}},
        {"run", 2, {"  Reset_Config_changed_Flag", "  Restart_Device", "ddhost: run needs the name of a method"}, {}},
        {"run nosuch", 2, {"no method named 'nosuch' (ddhost run lists the methods)"}, {}},
        {"status", 0, {"Device status: ", "Status group 1: ", "Status group 6: "}, {"xmtr_specific_status", "device_status"}},
        {"watch --count 1", 0, {"measured value: ", "output current: "}, {"parMeasuredValue", "parCurrentOutput"}},
        {"lin read", 0, {"read: the table was read from the device\n"}, {"EXIT_"}},
    };
    // Every case runs as its own ddhost process, so no case sees state left by another.
    for (const auto& c : cases) {
        const auto r = ddhost(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        // Output and error are searched together because some texts, such as the run usage and its
        // method list, may go to either stream.
        const auto text = r.out + r.err;
        for (const auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << c.args << ": " << s << "\n" << text;
        for (const auto& s : c.not_shown) EXPECT_EQ(text.find(s), std::string::npos) << c.args << ": " << s << "\n" << text;
    }
    // lin_state_words is called directly: a known state gets its own wording, and an unknown one
    // is lower-cased with its underscores turned into spaces.
    EXPECT_EQ(host::lin_state_words("INVALID"), "the device refused the transfer");
    EXPECT_EQ(host::lin_state_words("ENTRY_WRITE_TABLE"), "entry write table");
}

TEST(Ddhost, DumpPrintsEverySectionOfTheModel) {
    // The --set and --set-text values only have to be accepted here; the test checks the structure
    // of the dump, not those values.
    auto r = ddhost("dump --json --set parOperationCode=716 --set-text tag=12345");
    ASSERT_EQ(r.status, 0) << r.err;
    // ordered_json keeps the keys in the order ddhost printed them, which the check of the first
    // variable name below depends on.
    auto j = nlohmann::ordered_json::parse(r.out);
    for (const char* key : {"component", "registration", "variables", "commands", "menus", "methods",
                            "refresh_relations", "unit_relations", "arrays", "collections", "diagnostics"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["registration"]["items"].size(), 488u);
    EXPECT_EQ(j["registration"]["command_list"].size(), 26u);
    // The relation list holds 23 entries, the 21 refresh relations plus the 2 unit relations.
    EXPECT_EQ(j["registration"]["relation_list"].size(), 23u);
    EXPECT_EQ(j["variables"].size(), 326u);
    EXPECT_EQ(j["commands"].size(), 26u);
    EXPECT_EQ(j["menus"].size(), 62u);
    EXPECT_EQ(j["methods"].size(), 28u);
    EXPECT_EQ(j["refresh_relations"].size(), 21u);
    EXPECT_EQ(j["unit_relations"].size(), 2u);
    EXPECT_EQ(j["arrays"].size(), 9u);
    EXPECT_EQ(j["collections"].size(), 14u);
    // Sections keep registration order.
    EXPECT_EQ(j["variables"].begin().key(), "parDVPBasicSetup2S");
    // Icon data from the component is part of the dump; its device icon is expected to be 48 wide.
    EXPECT_EQ(j["component"]["icons"]["device"]["width"], 48);
}

// Describing one item still uses the dump's section layout, with only the matching entry in its
// section and a diagnostics array beside it.
TEST(Ddhost, DescribePrintsOneItem) {
    auto r = ddhost("describe variable tag --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j["variables"].contains("tag"));
    EXPECT_EQ(j["variables"].size(), 1u);
    EXPECT_TRUE(j["diagnostics"].is_array());
}

// Each case expects exit status 2, exactly one line on standard error and nothing on standard
// output.
TEST(Ddhost, BadInputIsAOneLineErrorWithStatus2) {
    struct Case {
        std::string args;
        std::string component;
        std::string message;
    };
    // The last two cases keep the arguments valid but swap the component: a path that does not
    // exist, and a shared library that lacks the component entry point.
    const Case cases[] = {
        {"dump --json --set no_such_variable=1", DD_TEST_COMPONENT, "ddhost: unknown variable 'no_such_variable'\n"},
        {"dump --json --set parOperationCode", DD_TEST_COMPONENT,
         "ddhost: --set expects NAME=VALUE, got 'parOperationCode'\n"},
        {"describe widget tag", DD_TEST_COMPONENT,
         "ddhost: unknown kind 'widget' (use variable, command, menu, method, relation, array or collection)\n"},
        {"describe variable Tag", DD_TEST_COMPONENT, "ddhost: no variable named 'Tag'\n"},
        {"describe command tag", DD_TEST_COMPONENT, "ddhost: no command named 'tag'\n"},
        {"info", "/no/such/QPK.so", "ddhost: /no/such/QPK.so: no such file\n"},
        {"info", DD_TEST_PLAIN_LIBRARY,
         std::string("ddhost: ") + DD_TEST_PLAIN_LIBRARY + ": not a component: entry point DllGetClassObject missing\n"},
    };
    // The component is passed per case, so the loader's errors are checked the same way as
    // argument errors.
    for (const auto& c : cases) {
        auto r = ddhost(c.args, c.component);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err, c.message) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // An unknown command only has its status checked, not its message.
    EXPECT_EQ(ddhost("frobnicate").status, 2);
}

// parse_value reads a signed integer or a real number; anything else stays text.
TEST(Values, TextFormsOfValues) {
    using ddk::Value;
    // "12abc", "0x10", "-" and the empty string do not parse as numbers and stay strings, "1e999"
    // is out of range for a double and so also stays text, "+3" drops its sign, and "@empty" and
    // "@null" are the two special values.
    const std::pair<std::string, Value> cases[] = {
        {"12", Value(12)},        {"-7", Value(-7)},          {"+3", Value(3)},        {"1.5", Value(1.5)},
        {"2e3", Value(2000.0)},   {"-0.25", Value(-0.25)},    {"@empty", ddk::Empty{}}, {"@null", ddk::Null{}},
        {"abc", Value("abc")},    {"12abc", Value("12abc")},  {"", Value("")},         {"0x10", Value("0x10")},
        {"1e999", Value("1e999")}, {"-", Value("-")},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(host::parse_value(text), expected) << text;
    // "5.0" has to stay real rather than become the integer 5.
    EXPECT_TRUE(host::parse_value("5.0").is_real());
    // format_value keeps the ".0" on a whole real, so reading the text back gives a real again.
    EXPECT_EQ(host::format_value(Value(5.0)), "5.0");
    // 0.1 has to survive a round trip through text exactly, so format_value writes enough digits
    // for parse_value to recover the same double.
    EXPECT_EQ(host::parse_value(host::format_value(Value(0.1))), Value(0.1));
}

// A method ends in status 0 when it completes and 1 when it aborts; conflicting or malformed
// options give 2.
TEST(Ddhost, RunReportsHowAMethodEnded) {
    // With stdin at /dev/null there is no terminal to ask, so the method's prompt counts as
    // cancelled.
    auto cancelled = ddhost("run Reset_Config_changed_Flag < /dev/null");
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_NE(cancelled.out.find("cancelled: no terminal to ask on (use --yes or --no)"), std::string::npos);
    EXPECT_NE(cancelled.out.find("Reset_Config_changed_Flag: aborted (cancelled at the prompt)"), std::string::npos);

    auto done = ddhost("run Reset_Config_changed_Flag --yes");
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.out.find("Reset_Config_changed_Flag: completed"), std::string::npos);

    // --fault '174=silent' makes command 174 go unanswered, and the method is expected to abort
    // naming that command.
    auto silent = ddhost("run read_MaxDist --fault '174=silent'");
    EXPECT_EQ(silent.status, 1);
    EXPECT_NE(silent.out.find("read_MaxDist: aborted (command 174:"), std::string::npos) << silent.out;

    // --yes and --no together are a usage error, as are an unknown method and a fault spec whose
    // command is not a number.
    EXPECT_EQ(ddhost("run read_MaxDist --yes --no").status, 2);
    EXPECT_EQ(ddhost("run no_such_method").status, 2);
    EXPECT_EQ(ddhost("run read_MaxDist --fault 'x=y'").status, 2);
}

// Secured HART-IP end to end: ktvsim serve --tls, ddhost over hartips:// and hartips+udp://, and
// another TLS client (Debian's openssl s_client) through a relay that opens the session in clear.
namespace {

using namespace std::chrono_literals;

// Key text used by the simulator's key file and by the clients, through the key file, the
// DDHOST_PSK variable or s_client's -psk option.
const std::string kSimKey = "8c1f0a6b2d4e3f5071829304a5b6c7d8";

// The process id in the name keeps test processes that run at once from sharing scratch files.
std::string secure_scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp";
    std::filesystem::create_directories(dir);
    return (dir / (name + "." + std::to_string(::getpid()))).string();
}

// Any earlier file at the path is removed, then the hex text and a newline are written and chmod
// sets the mode; 0644 gives the "open" key file that both ddhost and ktvsim refuse.
std::string write_key(const std::string& name, const std::string& hex, mode_t mode = 0600) {
    const auto path = secure_scratch(name);
    std::filesystem::remove(path);
    std::ofstream(path) << hex << '\n';
    ::chmod(path.c_str(), mode);
    return path;
}

// ktvsim serve on a free loopback port with the arguments given, its log in a file; stopped with
// SIGTERM when the object goes.
struct Sim {
    // A pid of -1 and a port of 0 remain if the start fails, and the tests' ASSERT_GT(port, 0)
    // stops there.
    pid_t pid = -1;
    int port = 0;
    // The object's address is part of the log name, so several Sims alive at the same time, as in
    // the refusals test, each get their own log file.
    std::string log = secure_scratch("ktvsim.log." + std::to_string(reinterpret_cast<std::uintptr_t>(this)));

    explicit Sim(std::vector<std::string> extra) {
        // Listening on port 0 lets the system choose a free port, which ktvsim reports on its
        // start line.
        extra.insert(extra.begin(), {"serve", "--listen", "127.0.0.1:0"});
        auto started = test::start_ktvsim(std::move(extra), log);
        pid = started.pid;
        const auto at = started.start_line.rfind(':');
        if (at != std::string::npos) port = std::atoi(started.start_line.c_str() + at + 1);
    }
    // The destructor stops the process before removing its log; the gateway test depends on this
    // when it resets the Sim and restarts on the same state folder.
    ~Sim() {
        test::stop_process(pid);
        std::filesystem::remove(log);
    }
    // The address is rebuilt from the port on each call; after a restart it reflects the new Sim's
    // port.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string logged() const { return test::slurp(log); }
};

// Between a TLS client that knows nothing of HART-IP and a secured server: it opens the session
// in clear (a version-2 session initiate, sequence 0), then passes the bytes through both ways
// until either side closes.
struct InitiatingRelay {
    // The members start in declaration order: the listener, then its port, and last the thread, so
    // run() never sees a socket that is not open yet.
    hart::net::Socket listener = hart::net::listen({"127.0.0.1", 0}, false);
    std::uint16_t port = hart::net::local_port(listener);
    std::atomic<bool> initiated{false};
    std::thread thread;

    // Construction starts the relay at once, so the port is ready before the client is launched.
    explicit InitiatingRelay(hart::net::Endpoint server) : thread([this, server] { run(server); }) {}
    // join blocks until run() returns, which happens when either side closes, on a failed step or
    // after 20 seconds with no traffic.
    ~InitiatingRelay() { thread.join(); }

    void run(const hart::net::Endpoint& server) {
        // The relay serves one client; if none connects within 20 seconds it gives up and
        // initiated stays false.
        if (!hart::net::wait_readable(listener.fd(), 20000ms)) return;
        hart::net::Socket client(::accept(listener.fd(), nullptr, nullptr));
        if (!client.valid()) return;
        // The session is opened on the server side before any client byte is forwarded, so the
        // client's TLS handshake reaches a server that already holds an initiated session.
        auto up = hart::net::connect_tcp(server, 3000ms);
        hart::ip::Message initiate;
        initiate.header.version = hart::ip::kSecureVersion;
        initiate.header.id = hart::ip::MessageId::SessionInitiate;
        initiate.body = hart::ip::encode_session_initiate({1, 60000});
        hart::net::send_all(up.fd(), hart::ip::encode(initiate), 3000ms);
        hart::ip::StreamReader reader;
        std::optional<hart::ip::Message> answer;
        // Reply bytes are read 64 at a time into the StreamReader until a whole message is framed;
        // if the server closes or stays silent for 3 seconds, the relay ends.
        while (!answer && hart::net::wait_readable(up.fd(), 3000ms)) {
            std::uint8_t b[64];
            const auto n = ::recv(up.fd(), b, sizeof b, 0);
            if (n <= 0) return;
            reader.append(std::span<const std::uint8_t>(b, static_cast<std::size_t>(n)));
            answer = reader.next();
        }
        // Only a reply with the secured version and status 0 counts as initiated; otherwise the
        // relay stops, and the test's check of initiated fails.
        if (!answer || answer->header.version != hart::ip::kSecureVersion || answer->header.status != 0) return;
        initiated = true;
        // From here the bytes are copied unchanged both ways, so TLS runs end to end between the
        // client and the server.
        for (;;) {
            pollfd fds[2] = {{client.fd(), POLLIN, 0}, {up.fd(), POLLIN, 0}};
            // A poll timeout or a poll error ends the relay.
            if (::poll(fds, 2, 20000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP and POLLERR are read as well, so a closed socket gives recv a result of
                // 0 or less and the loop ends instead of spinning.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                std::uint8_t b[4096];
                const auto n = ::recv(fds[i].fd, b, sizeof b, 0);
                // A close or error on either side ends the whole relay and both sockets are closed
                // when run() returns.
                if (n <= 0) return;
                ::send(fds[1 - i].fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
    }
};

}  // namespace

// Each transport runs against a fresh simulator: first with the key file, then with the identity
// and key taken from the environment.
TEST(DdhostSecure, GetsTheTagOverTlsAndDtlsWithTheKeyFileOrTheEnvironment) {
    const auto key = write_key("sim.key", kSimKey);
    for (bool udp : {false, true}) {
        // SCOPED_TRACE tags each failure with the transport it happened on.
        SCOPED_TRACE(udp ? "DTLS" : "TLS");
        std::vector<std::string> args{"--tls", "--psk-identity", "tech-0001", "--psk-file", key};
        if (udp) args.push_back("--udp");
        Sim sim(args);
        // A port of 0 means the simulator did not report where it listens.
        ASSERT_GT(sim.port, 0);
        const std::string device = std::string(udp ? "hartips+udp://" : "hartips://") + sim.address();
        auto r = test::run_ddhost("--device " + device + " --psk-identity tech-0001 --psk-file " + key + " get tag");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("tag = "), std::string::npos) << r.out;
        // The identity and key from the environment instead.
        ::setenv("DDHOST_PSK_IDENTITY", "tech-0001", 1);
        ::setenv("DDHOST_PSK", kSimKey.c_str(), 1);
        // The variables are set in this process so the ddhost child inherits them, and are unset
        // right after so later runs see none.
        r = test::run_ddhost("--device " + device + " get tag");
        ::unsetenv("DDHOST_PSK_IDENTITY");
        ::unsetenv("DDHOST_PSK");
        EXPECT_EQ(r.status, 0) << r.err;
        // The log is checked once after both connections, so it shows that at least one of them
        // authenticated as this identity in slot 0.
        EXPECT_NE(sim.logged().find("identity 'tech-0001', key slot 0"), std::string::npos) << sim.logged();
    }
}

// Three simulators: one secured with a security event log, one plain, and one secured that also
// accepts version 1.
TEST(DdhostSecure, RefusalsNameTheirReason) {
    const auto key = write_key("sim.key", kSimKey);
    // A valid key file that the secured simulator does not hold.
    const auto other = write_key("other.key", "0123456789abcdef0123456789abcdef");
    // The correct key in a file readable by others, which must be refused before any connection.
    const auto open_key = write_key("open.key", kSimKey, 0644);
    const auto events = secure_scratch("events.log");
    std::filesystem::remove(events);
    Sim secured({"--tls", "--psk-identity", "tech-0001", "--psk-file", key, "--syslog", events});
    // The plain simulator is the case where a secured client meets a version-1-only server.
    Sim plain({});
    Sim both({"--tls", "--psk-identity", "tech-0001", "--psk-file", key, "--allow-v1"});
    ASSERT_GT(secured.port, 0);
    ASSERT_GT(plain.port, 0);
    ASSERT_GT(both.port, 0);
    // Status 1 marks a refusal by the server or in the handshake; status 2 marks input ddhost
    // refuses before it connects.
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--device hartips://" + secured.address() + " --psk-identity tech-0001 --psk-file " + other, 1, "wrong key"},
        {"--device hartips://" + secured.address() + " --psk-identity nobody --psk-file " + key, 1, "'nobody'"},
        {"--device hartips://" + plain.address() + " --psk-identity tech-0001 --psk-file " + key, 1, "version 1 only"},
        {"--device hartip://" + secured.address(), 1, "version not supported"},
        {"--device hartips://" + secured.address() + " --psk-identity tech-0001 --psk-file " + open_key, 2, "chmod 600"},
        {"--device hartips://" + secured.address() + " --psk-file " + key, 2, "--psk-identity"},
        {"--device hartip://" + secured.address() + " --psk-identity tech-0001 --psk-file " + key, 2, "secured HART-IP"},
        {"--device hartips://" + secured.address() + ",key=" + kSimKey, 2, "never goes in the device address"},
        {"--device hartip://" + both.address(), 0, ""},
    };
    // The last case expects an empty message, which find always matches at position 0, so only its
    // status 0 is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = test::run_ddhost(c.args + " get tag");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The key is never shown.
        EXPECT_EQ(r.err.find(kSimKey.substr(4)), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(kSimKey.substr(4)), std::string::npos) << r.out;
    }
    // The failed handshakes (the wrong key, the unknown identity) are security events.
    const auto logged = test::slurp(events);
    std::size_t failed = 0;
    // Counts every HANDSHAKE_FAILED in the event log; of the cases above, only the wrong key and
    // the unknown identity fail a handshake.
    for (auto at = logged.find("HANDSHAKE_FAILED"); at != std::string::npos; at = logged.find("HANDSHAKE_FAILED", at + 1))
        ++failed;
    EXPECT_EQ(failed, 2u) << logged;
    std::filesystem::remove(events);
    // ktvsim refuses an open key file the same way.
    const auto err = secure_scratch("ktvsim.err");
    // The shell redirects ktvsim's error output to a file; with the open key it exits before
    // listening, so the call returns.
    const int status = std::system((std::string(DD_TEST_KTVSIM) + " serve --listen 127.0.0.1:0 --tls --psk-identity tech-0001 --psk-file " +
                                    open_key + " 2>" + err).c_str());
    // WEXITSTATUS takes the tool's exit code out of the status std::system returns.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(test::slurp(err).find("chmod 600"), std::string::npos) << test::slurp(err);
}

// The security manager (slot 0) provisions a read-only client over TLS; that client reads but
// cannot write (the device read back unchanged), the manager's write goes through, and the audit
// log shows the secured sessions, the one with writes among them.
TEST(DdhostSecure, AProvisionedReadOnlyClientReadsButCannotWrite) {
    // The manager key fills slot 0 at start; the viewer key is known to the simulator only after
    // set-key.
    const auto manager = write_key("sim.key", kSimKey);
    const auto viewer = write_key("viewer.key", "ffeeddccbbaa99887766554433221100");
    const auto state = secure_scratch("provisioned.json");
    // The state file and its .keys and .audit side files from an earlier run are removed, so the
    // viewer starts out unknown.
    for (const char* suffix : {"", ".keys", ".audit"}) std::filesystem::remove(state + suffix);
    Sim sim({"--tls", "--psk-identity", "tech-0001", "--psk-file", manager, "--state", state});
    ASSERT_GT(sim.port, 0);
    const std::string device = "--device hartips://" + sim.address();
    const std::string as_manager = device + " --psk-identity tech-0001 --psk-file " + manager + " ";
    const std::string as_viewer = device + " --psk-identity viewer-0003 --psk-file " + viewer + " ";
    // Nobody but slot 0 provisions keys (an unknown client does not get past the handshake, so sends
    // nothing). The key write is in the audit trail by slot and identity, announced and then
    // completed, and the key is nowhere in the store.
    const auto db = secure_scratch("provisioned.db");
    // The store file and its -wal and -shm side files are removed, so only this test's records are
    // listed.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    const std::string trail = "--db " + db + " ";
    // The viewer is not provisioned yet, so its handshake fails and status 1 follows.
    auto r = test::run_ddhost(trail + as_viewer + "security set-key --slot 3 --identity viewer-0003 --psk-file " + viewer);
    EXPECT_EQ(r.status, 1) << r.err;
    r = test::run_ddhost(trail + as_manager + "security set-key --slot 3 --identity viewer-0003 --psk-file " + viewer +
                         " --read-only");
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading hex digits of the viewer key must not be printed.
    EXPECT_EQ(r.out.find("ffeeddcc"), std::string::npos) << r.out;
    r = test::run_ddhost(trail + "audit list --json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> outcomes;
    // Only set-key records are collected; each must name slot 3 and the identity.
    for (const auto& record : nlohmann::json::parse(r.out)) {
        if (record.at("action") != "set-key") continue;
        EXPECT_NE(record.at("variable").get<std::string>().find("slot 3, identity 'viewer-0003'"), std::string::npos)
            << record.dump();
        outcomes.push_back(record.at("outcome").get<std::string>());
    }
    // Exactly two records in this order: one written before the key is sent and one after the
    // device answered.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"pending", "answered"})) << r.out;
    // The store file and its -wal file are both searched, so a key held in either is caught.
    for (const char* suffix : {"", "-wal"})
        EXPECT_EQ(test::slurp(db + suffix).find("ffeeddcc"), std::string::npos) << "the key went into the store";

    r = test::run_ddhost(as_viewer + "get parOutputDamping");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto before = r.out;
    // The read-only viewer's write is refused with response code 16.
    r = test::run_ddhost(as_viewer + "set parOperationCode=716 parOutputDamping=9");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("response code 16"), std::string::npos) << r.err;
    // The manager reads the same value as before, so the refused write changed nothing.
    EXPECT_EQ(test::run_ddhost(as_manager + "get parOutputDamping").out, before);

    r = test::run_ddhost(as_manager + "set parOperationCode=716 parOutputDamping=9");
    ASSERT_EQ(r.status, 0) << r.err;
    // The manager's write is visible to the viewer, which can still read.
    EXPECT_NE(test::run_ddhost(as_viewer + "get parOutputDamping").out, before);

    // The audit log is fetched as the manager and every session's status bits are tested.
    r = test::run_ddhost(as_manager + "audit-log --json");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto log = nlohmann::json::parse(r.out);
    int insecure = 0, with_writes = 0;
    for (const auto& session : log.at("sessions")) {
        // The bits are searched as JSON text with their quotes, so a name only matches as a whole
        // string.
        const auto bits = session.at("status_bits").dump();
        if (bits.find("\"insecure\"") != std::string::npos) ++insecure;
        if (bits.find("\"writes_occurred\"") != std::string::npos) ++with_writes;
    }
    EXPECT_EQ(insecure, 0) << r.out;
    // Exactly one session carries writes_occurred.
    EXPECT_EQ(with_writes, 1) << r.out;
}

// A gateway of three devices secured as one device's server: one key store for the gateway (written
// through device 1, the gateway's polling address 0, and kept in its state folder), a read-only
// client refused the writes to every device (each read back unchanged), the manager's write going
// through, the audit log of the gateway's sessions and a syslog line naming the device that changed.
TEST(DdhostSecure, AGatewayRefusesAReadOnlyClientOnEveryDeviceAndLogsTheSessions) {
    // The gateway keeps one key store, written and persisted in its state folder.
    const auto manager = write_key("sim.key", kSimKey);
    const auto viewer = write_key("viewer.key", "ffeeddccbbaa99887766554433221100");
    const auto folder = secure_scratch("gateway-state");
    const auto events = secure_scratch("gateway-events.log");
    // The folder and event log from any earlier run are removed, so the gateway starts with only
    // the manager key.
    std::filesystem::remove_all(folder);
    std::filesystem::remove(events);
    // The same arguments are used again for the restart at the end.
    const std::vector<std::string> serve{"--devices", "3", "--quiet", "--tls", "--psk-identity", "tech-0001",
                                         "--psk-file", manager, "--state", folder, "--syslog", events};
    // Held by pointer so it can be destroyed and recreated on the same folder.
    auto sim = std::make_unique<Sim>(serve);
    ASSERT_GT(sim->port, 0);
    // Lambdas rebuild the address on each call, because the restarted simulator listens on a new
    // port.
    const auto as_manager = [&] { return "--device hartips://" + sim->address() + " --psk-identity tech-0001 --psk-file " + manager + " "; };
    const auto as_viewer = [&] { return "--device hartips://" + sim->address() + " --psk-identity viewer-0003 --psk-file " + viewer + " "; };
    const std::string set_viewer = "security set-key --slot 3 --identity viewer-0003 --psk-file " + viewer + " --read-only";

    // The key commands are the gateway's at polling address 0: another device does not take them.
    auto r = test::run_ddhost(as_manager() + "--address 1 " + set_viewer);
    // Set-key sent to polling address 1 is not taken; the key commands go to the gateway at
    // address 0.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the server did not write it"), std::string::npos) << r.err;
    // Before provisioning the viewer cannot even read.
    EXPECT_EQ(test::run_ddhost(as_viewer() + "--tag LT-102 get tag").status, 1);
    r = test::run_ddhost(as_manager() + set_viewer);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // The key store is created with mode 0600.
    ASSERT_EQ(::stat((folder + "/gateway.keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The read-only client reads every device and writes none.
    for (const char* tag : {"LT-101", "LT-102", "LT-103"}) {
        // Each device is read as the viewer, the write is tried, and the manager then checks both
        // values.
        SCOPED_TRACE(tag);
        const std::string which = std::string("--tag ") + tag + " ";
        r = test::run_ddhost(as_viewer() + which + "get parOutputDamping");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto before = r.out;
        r = test::run_ddhost(as_viewer() + which + "set parOperationCode=716 parOutputDamping=9");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("response code 16"), std::string::npos) << r.err;
        EXPECT_EQ(test::run_ddhost(as_manager() + which + "get parOutputDamping").out, before);
        // parOperationCode did not keep 716 either, so no part of the refused set took effect.
        EXPECT_EQ(test::run_ddhost(as_manager() + which + "get parOperationCode").out.find("716"), std::string::npos);
    }
    // The manager's write goes through, to the device it names alone.
    const auto damping_of = [&](const char* tag) { return test::run_ddhost(as_manager() + "--tag " + tag + " get parOutputDamping").out; };
    // LT-102 is the control device whose damping must not change.
    const auto untouched = damping_of("LT-102");
    // The operation code is set back to 0 after the damping, in the same set.
    r = test::run_ddhost(as_manager() + "--tag LT-103 set parOperationCode=716 parOutputDamping=9 parOperationCode=0");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(damping_of("LT-103"), untouched);
    EXPECT_EQ(damping_of("LT-102"), untouched);

    // The audit log holds the gateway's sessions, all secured, the manager's write among them.
    r = test::run_ddhost(as_manager() + "audit-log --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto log = nlohmann::json::parse(r.out);
    int insecure = 0, with_writes = 0;
    for (const auto& session : log.at("sessions")) {
        const auto bits = session.at("status_bits").dump();
        if (bits.find("\"insecure\"") != std::string::npos) ++insecure;
        if (bits.find("\"writes_occurred\"") != std::string::npos) ++with_writes;
    }
    // At least 12 sessions are expected from the ddhost runs above.
    EXPECT_GE(log.at("sessions").size(), 12u) << r.out;
    EXPECT_EQ(insecure, 0) << r.out;
    EXPECT_EQ(with_writes, 1) << r.out;
    // The key write sets a nonzero last_security_change.
    EXPECT_NE(log.at("last_security_change").get<std::uint64_t>(), 0u) << r.out;
    const auto logged = test::slurp(events);
    // The config change names the device by number, tag and id.
    EXPECT_NE(logged.find("CONFIG_CHANGED - configuration of device 3 (tag LT-103, device id 0x00A3F3) changed by 127.0.0.1:"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("KEY_WRITTEN - client key written by 127.0.0.1:"), std::string::npos) << logged;
    // Sessions are reported opened with the identity their handshake proved, never as not secured.
    EXPECT_NE(logged.find("SESSION_OPEN - session opened by 127.0.0.1:"), std::string::npos) << logged;
    // The viewer's session is logged with the identity its handshake proved.
    EXPECT_NE(logged.find(" as 'viewer-0003'\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("(not secured)"), std::string::npos) << logged;

    // Restarted on its state folder: the keys and the sessions are still there.
    const auto sessions = log.at("sessions").size();
    // The old simulator is stopped first, so the new one opens the same state folder alone.
    sim.reset();
    sim = std::make_unique<Sim>(serve);
    ASSERT_GT(sim->port, 0);
    // The viewer still connects, so the keys survived the restart.
    r = test::run_ddhost(as_viewer() + "--tag LT-101 audit-log --json");
    ASSERT_EQ(r.status, 0) << r.err;
    log = nlohmann::json::parse(r.out);
    // The session count grows past the old total, so the earlier sessions were kept.
    EXPECT_GT(log.at("sessions").size(), sessions) << r.out;
}

TEST(DdhostSecure, AnotherTlsClientCompletesTheHandshakeAndACommand) {
    // Without openssl the test is skipped rather than failed.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl (scripts/bootstrap.sh installs it)";
    const auto key = write_key("sim.key", kSimKey);
    Sim sim({"--tls", "--psk-identity", "tech-0001", "--psk-file", key});
    ASSERT_GT(sim.port, 0);
    // The relay opens the session in clear so that s_client only has to speak TLS.
    InitiatingRelay relay({"127.0.0.1", static_cast<std::uint16_t>(sim.port)});
    // Inside TLS: command 0 as a token-passing PDU (sequence 1), then the session close.
    hart::ip::Message pdu;
    pdu.header.version = hart::ip::kSecureVersion;
    pdu.header.id = hart::ip::MessageId::TokenPassingPdu;
    // The sequence numbers 1 and 2 are checked again in the replies.
    pdu.header.sequence = 1;
    pdu.body = test::hartip::command0();
    hart::ip::Message close;
    close.header.version = hart::ip::kSecureVersion;
    close.header.id = hart::ip::MessageId::SessionClose;
    close.header.sequence = 2;
    // Scratch files for the client's input, output and errors.
    const auto in = secure_scratch("s_client.in"), out = secure_scratch("s_client.out"), err = secure_scratch("s_client.err");
    {
        // Binary mode writes the encoded messages byte for byte.
        std::ofstream f(in, std::ios::binary);
        for (const auto& m : {pdu, close}) {
            const auto bytes = hart::ip::encode(m);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // timeout stops s_client after 30 seconds; -quiet and -nocommands pass the input through as
    // raw data, over TLS 1.2 with a PSK cipher.
    const std::string cmd = "timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(relay.port) +
                            " -psk_identity tech-0001 -psk " + kSimKey +
                            " -tls1_2 -cipher PSK-AES128-GCM-SHA256 -quiet -nocommands <" + in + " >" + out + " 2>" + err;
    // The client's status is checked after the relay result.
    const int status = std::system(cmd.c_str());
    // Relay initiation is required before the client's result is judged.
    EXPECT_TRUE(relay.initiated);
    EXPECT_EQ(WEXITSTATUS(status), 0) << test::slurp(err);
    const auto got = test::slurp(out);
    // The client's output is framed as HART-IP messages by the same StreamReader.
    hart::ip::StreamReader reader;
    reader.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()));
    // The first message must be the command 0 reply with sequence 1.
    const auto reply = reader.next();
    ASSERT_TRUE(reply) << got.size() << " bytes: " << test::slurp(err);
    EXPECT_EQ(reply->header.version, hart::ip::kSecureVersion);
    EXPECT_EQ(reply->header.type, hart::ip::MessageType::Response);
    EXPECT_EQ(reply->header.sequence, 1);
    EXPECT_TRUE(test::hartip::is_command0_reply(reply->body));
    // The second message is the session close with sequence 2.
    const auto closed = reader.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->header.id, hart::ip::MessageId::SessionClose);
    EXPECT_EQ(closed->header.sequence, 2);
    // The simulator log names the TLS version, the cipher and the identity.
    EXPECT_NE(sim.logged().find("secured with TLSv1.2 PSK-AES128-GCM-SHA256, identity 'tech-0001'"), std::string::npos)
        << sim.logged();
    // The scratch files are removed.
    for (const auto& f : {in, out, err}) std::filesystem::remove(f);
}
