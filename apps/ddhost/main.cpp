// ddhost: the command-line host. It parses arguments and prints; the work is in host/.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "apps/command_line.hpp"
#include "apps/ddhost/commands.hpp"
#include "dd/device_codes.hpp"
#include "host/link/interrupt.hpp"
#include "host/model/loader.hpp"
#include "host/model/values.hpp"

namespace ddhost {

CLI::Validator file_name() {
    return CLI::Validator([](std::string& s) { return s.empty() ? std::string("an empty file name") : std::string(); },
                          "FILE");
}

}  // namespace ddhost

namespace {

// The warning of a second stop signal, composed at compile time around the access code that
// unlocks the device, so that the handler only writes it.
constexpr std::string_view kStopBefore = "\nddhost: stopped at once: the device may be left unlocked (access code ";
constexpr std::string_view kStopAfter = ") or in manual linearisation; set parOperationCode to lock it\n";
struct StopWarning {
    std::array<char, kStopBefore.size() + 10 + kStopAfter.size()> text{};
    std::size_t size = 0;
};
constexpr StopWarning kStopWarning = [] {
    constexpr std::string_view before = kStopBefore;
    constexpr std::string_view after = kStopAfter;
    StopWarning out;
    for (char c : before) out.text[out.size++] = c;
    char digits[10] = {};
    std::size_t n = 0;
    for (auto v = ktv::kUserCode; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0) out.text[out.size++] = digits[--n];
    for (char c : after) out.text[out.size++] = c;
    return out;
}();

// Said at once on the first stop signal: the stop itself may wait for a reply and the putting back.
constexpr std::string_view kStopping =
    "\nddhost: stopping after the transaction under way and putting back what was changed (Ctrl-C again "
    "to stop at once)\n";

// The first SIGINT or SIGTERM asks the workflow under way to stop after its transaction and put
// the device back, and says so; a second one stops at once.
extern "C" void on_stop_signal(int) {
    if (!host::interrupt_requested()) {
        host::request_interrupt();
        const auto said = ::write(STDERR_FILENO, kStopping.data(), kStopping.size());
        (void)said;
        return;
    }
    const auto written = ::write(STDERR_FILENO, kStopWarning.text.data(), kStopWarning.size);
    (void)written;
    ::_exit(130);
}

// Whether `word` names an option of `app` that takes a value (the next word), as the parser's own
// list of options says.
bool takes_value(const CLI::App& app, const std::string& word) {
    for (const auto* option : app.get_options())
        if (option->check_name(word)) return option->get_items_expected_max() > 0;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Every line is out as soon as it is complete, also into a pipe (a watching program, `| tee`).
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);

    CLI::App app{"ddhost: host for the Sondrix M / KTV 7x device description"};
    app.require_subcommand(0, 1);  // one, unless --version is asked
    // The options above the subcommands may also follow them: `ddhost upload -o F --device URL`.
    app.fallthrough();
    ddhost::Options options;
    app.add_option("--component", options.component,
                   "component library (default: beside ddhost, or $DDHOST_COMPONENT)");
    app.add_option("--device", options.device,
                   "the device: sim (default), sim:STATEFILE, hartip://HOST[:PORT], hartip+udp://HOST[:PORT] or "
                   "serial:PATH[,KEY=VALUE]... (a HART modem; keys baud, preambles, rts, echo, master, latency)");
    app.add_option("--address", options.address, "polling address to identify the device at (default 0)")
        ->check(CLI::Range(0, 63));
    app.add_option("--retries", options.retries,
                   "send a transaction again up to N times when its reply is lost, garbled or busy (default 2)")
        ->check(CLI::NonNegativeNumber);
    auto* address = app.get_option("--address");
    app.add_option("--tag", options.tag, "find the device by its tag (command 11) instead of its polling address")
        ->excludes(address);
    app.add_flag("--line-trace", options.line_trace,
                 "serial line: report burst frames, echoes and garbled messages heard besides the replies");
    // The serial line's settings as options; each becomes KEY=VALUE after the device's own.
    const auto serial_setting = [&app, &options](const std::string& flag, const std::string& key, const std::string& what) {
        app.add_option_function<std::string>(
            flag, [&options, key](const std::string& v) { options.serial.push_back(key + "=" + v); }, what);
    };
    serial_setting("--baud", "baud", "serial line: speed in bit/s (default 1200)");
    serial_setting("--preambles", "preambles", "serial line: preambles before each request (default 5)");
    serial_setting("--rts", "rts", "serial line: auto (default), on (RS-232 modems keyed by RTS) or off (USB modems)");
    serial_setting("--echo", "echo", "serial line: auto (default), on (the modem echoes every byte) or off");
    serial_setting("--master", "master", "serial line: primary (default) or secondary master");

    app.add_option("--db", options.db,
                   "the plant store: a file or a postgresql:// URL (default $DDHOST_DB, else "
                   "$XDG_DATA_HOME/ddhost/plant.db, else ~/.local/share/ddhost/plant.db)")
        ->check(ddhost::file_name());

    bool version = false;
    app.add_flag("--version", version, "print the version of ddhost's component and exit");

    ddhost::Subcommands subcommands;
    ddhost::add_model_commands(app, options, subcommands);
    ddhost::add_frame_commands(app, options, subcommands);
    ddhost::add_menu_commands(app, options, subcommands);
    ddhost::add_run_commands(app, options, subcommands);
    ddhost::add_workflow_commands(app, options, subcommands);
    ddhost::add_scan_commands(app, options, subcommands);
    ddhost::add_ui_commands(app, options, subcommands);
    ddhost::add_compare_commands(app, options, subcommands);
    ddhost::add_audit_commands(app, options, subcommands);

    // A first word that names no command is said as such (the parser would only ask for one). The
    // words before it are options, and the values of those that take one.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.starts_with("-")) {
            if (takes_value(app, word)) ++i;
            continue;
        }
        bool known = false;
        for (const auto* sub : app.get_subcommands([](CLI::App*) { return true; })) known = known || sub->check_name(word);
        if (!known) {
            std::cerr << "ddhost: unknown command '" << word << "' (ddhost --help lists the commands)\n";
            return ddhost::kUsageError;
        }
        break;
    }

    if (const auto status = apps::parse_command_line(app, argc, argv, ddhost::kUsageError)) return *status;

    if (version) {
        // The host is built with its component: the component's file and version say which.
        try {
            auto model = host::load_model(options.component);
            std::cout << "ddhost for " << model->information().DeviceName() << ", component "
                      << model->library().path() << " version " << host::trim_blanks(model->information().GetLocalVersion()) << '\n';
        } catch (const std::exception& e) {
            std::cerr << "ddhost: " << e.what() << '\n';
            return ddhost::kUsageError;
        }
        return 0;
    }
    if (app.get_subcommands().empty()) {
        std::cerr << "ddhost: a command is required (ddhost --help lists the commands)\n";
        return ddhost::kUsageError;
    }

    try {
        for (const auto& s : subcommands)
            if (s.app->parsed()) {
                const int status = s.run();
                // Output that could not be written (a full disk, /dev/full) is a failure, not success;
                // what the device did not do (a nonzero status already) stays the first thing said.
                errno = 0;
                std::cout.flush();
                if (!std::cout || std::ferror(stdout)) {
                    std::cerr << "ddhost: cannot write the output: " << std::strerror(errno ? errno : EIO) << '\n';
                    return status != 0 ? status : ddhost::kOutputError;
                }
                return status;
            }
    } catch (const host::Interrupted& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return 130;
    } catch (const host::OutputError& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return ddhost::kOutputError;
    } catch (const host::LoadError& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return ddhost::kUsageError;
    } catch (const host::UsageError& e) {
        ddhost::close_progress_line();
        // A fault per line (a data set's bad values), each line as the tool's own.
        std::string text = e.what();
        for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 8) text.insert(at + 1, "ddhost: ");
        std::cerr << "ddhost: " << text << '\n';
        return ddhost::kUsageError;
    } catch (const host::TransportError& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return e.kind() == host::TransportError::Kind::Usage ? ddhost::kUsageError : 1;
    } catch (const host::store::StoreError& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return e.kind() == host::store::StoreError::Kind::Usage ? ddhost::kUsageError : 1;
    } catch (const std::exception& e) {
        ddhost::close_progress_line();
        std::cerr << "ddhost: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
