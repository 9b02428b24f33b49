// ui: the device in a browser. The server and its API are in host/ (ui_server, ui_api); this
// parses the options, prints the address and serves until a stop signal. The server is a library of
// its own, loaded here (host/ui/ui_plugin.hpp): the other commands do not map the HTTP library.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/link/interrupt.hpp"
#include "host/ui/ui_plugin.hpp"

extern char** environ;

namespace ddhost {

namespace {

struct UiArgs {
    std::string dataset;
    std::string listen = "127.0.0.1:0";
    std::string language;
    bool open = false;
    bool allow_remote = false;
    std::string tls_cert, tls_key;
    bool insecure_http = false;
    std::vector<std::string> faults;
};

// The page to hand to the browser: a file only the user can read, in a folder only the user can
// enter, that forwards to the address with its token. The token thus never shows in a command line
// (which every user of the machine can list); the file goes when the server stops.
class OpenerPage {
public:
    explicit OpenerPage(const std::string& url) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/ddhost-ui-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;  // mode 0700
        dir_ = pattern;
        const std::string file = dir_ + "/open.html";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string page = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                                 url + "\"><title>ddhost ui</title><a href=\"" + url + "\">ddhost ui</a>\n";
        const bool written = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
        ::close(fd);
        if (written) path_ = file;
    }
    ~OpenerPage() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    OpenerPage(const OpenerPage&) = delete;
    OpenerPage& operator=(const OpenerPage&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// Opens the page in the user's browser (xdg-open), without waiting for it; its process id, or 0.
pid_t open_browser(const OpenerPage& page) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    std::string target = page.path();
    char* argv[] = {program.data(), target.data(), nullptr};
    if (target.empty() || ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        std::cerr << "ddhost: ui: cannot start xdg-open; open the address above in a browser\n";
        return 0;
    }
    return pid;
}

int run_ui(const Options& options, const UiArgs& args) {
    if (!args.language.empty() &&
        (args.language.size() != 2 || !std::islower(static_cast<unsigned char>(args.language[0])) ||
         !std::islower(static_cast<unsigned char>(args.language[1]))))
        throw host::UsageError("--lang '" + args.language + "': two lower-case letters (en, de, fr, ...)");
    // The server's library is loaded, and the address, the certificate and the key checked, before
    // the device is opened.
    const auto& plugin = host::load_ui_server_plugin();
    host::UiServerOptions server_options;
    server_options.listen = args.listen;
    server_options.allow_remote = args.allow_remote;
    server_options.tls_cert = args.tls_cert;
    server_options.tls_key = args.tls_key;
    server_options.insecure_http = args.insecure_http;
    const auto listen = plugin.check_options(server_options);
    host::UiApiOptions api_options;
    api_options.component = options.component;
    api_options.device = options.device;
    // The device is opened as every other command opens it (address, retries, faults).
    api_options.open = [&options, &args](host::DeviceModel& model) { return open_session(model, options, args.faults); };
    // The plant page: the store --db names (else $DDHOST_DB, else the default), opened for each of
    // its requests; a device of the inventory is opened where the inventory found it.
    api_options.open_store = [&options] { return open_plant_store(options, true); };
    api_options.connector = plant_connector(options);
    api_options.dataset = args.dataset;
    api_options.language = args.language;
    host::UiApi api(api_options);
    const auto server = plugin.make_server(api, server_options);
    server->start();
    if (!listen.loopback)
        std::cerr << "ddhost: ui: warning: serving on " << args.listen
                  << ", not only this machine: anyone who can reach it and has the token can write to the device"
                  << (args.tls_cert.empty() ? "; plain HTTP: the token and the device's data cross the network in clear" : "")
                  << '\n';
    std::cout << "ddhost ui: " << server->url() << '\n'
              << "ddhost ui: open the address above in a browser; Ctrl-C stops the server" << std::endl;
    std::optional<OpenerPage> page;
    if (args.open) page.emplace(server->url());
    pid_t opener = page ? open_browser(*page) : 0;
    while (!host::interrupt_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (opener > 0 && ::waitpid(opener, nullptr, WNOHANG) == opener) opener = 0;
    }
    // The work under way ends as a stop signal ends a command; the request is the user's own.
    server->stop();
    std::cout << "ddhost ui: stopped" << std::endl;
    return 0;
}

}  // namespace

void add_ui_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto args = std::make_shared<UiArgs>();
    auto* cmd = app.add_subcommand("ui", "serve the device in a browser: menus, editing, methods, trend, table, data sets, the plant");
    cmd->add_option("--dataset", args->dataset, "a data set file to work on offline (changes are saved to it)")
        ->check(file_name());
    cmd->add_option("--listen", args->listen, "address to serve on (default 127.0.0.1:0, a free port)");
    cmd->add_option("--lang", args->language, "language of labels and texts (default: the browser's, else en)");
    cmd->add_flag("--open", args->open, "open the page in the browser (xdg-open)");
    cmd->add_flag("--allow-remote", args->allow_remote,
                  "allow an address other machines reach (anyone with the token can write to the device; "
                  "HTTPS unless --insecure-http)");
    cmd->add_option("--tls-cert", args->tls_cert, "serve HTTPS with this certificate (PEM, its chain after it)");
    cmd->add_option("--tls-key", args->tls_key, "the certificate's private key (PEM, without a passphrase)");
    cmd->add_flag("--insecure-http", args->insecure_http,
                  "serve plain HTTP on an address other machines reach (the token crosses the network in clear)");
    cmd->add_option("--fault", args->faults,
                    "simulator fault: CMD[.T][#PARAM][@N[+K|*]]=silent|comm[:BITS]|rc:CODE|delay:MS|garbled");
    out.push_back({cmd, [&options, args] { return run_ui(options, *args); }});
}

}  // namespace ddhost
