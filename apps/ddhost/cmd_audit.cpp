// audit: the plant store's audit trail of every write, its check and its listing; and the store
// that --db names, for every command that keeps records.
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "apps/ddhost/commands.hpp"
#include "host/workflows/audit.hpp"

namespace ddhost {

std::unique_ptr<host::store::Store> open_plant_store(const Options& options, bool existing) {
    const std::string where = options.db.empty() ? host::store::default_store() : options.db;
    return host::store::open_store(where, existing ? host::store::OpenMode::Existing : host::store::OpenMode::Create);
}

std::vector<host::RawExchange> send_raw_audited(const Options& options, host::Transport& transport,
                                                const host::SessionOptions& link, std::uint8_t command,
                                                const hart::Bytes& data, bool record, const std::string& action,
                                                const std::string& what, std::int64_t& announced) {
    announced = 0;
    std::unique_ptr<host::store::Store> store;
    host::RawFrameAudit audit(
        [&]() -> host::store::Store& {
            if (!store) store = open_plant_store(options);
            return *store;
        },
        host::audit_context());
    const host::BeforeRawSend before_send = [&](const hart::Frame& request, const host::DeviceIdentity& device) {
        if (record) announced = audit.pending(request, device, options.tag, action, what);
    };
    const auto complete = [&](const hart::Frame* reply, bool interrupted) {
        if (!announced) return;
        if (const auto problem = audit.complete(reply, interrupted); !problem.empty())
            std::cerr << "ddhost: warning: " << problem << '\n';
    };
    std::vector<host::RawExchange> exchanges;
    try {
        exchanges = host::send_raw(transport, link, command, data, before_send);
    } catch (const host::Interrupted&) {
        complete(nullptr, true);
        throw;
    } catch (...) {
        complete(nullptr, false);
        throw;
    }
    complete(&exchanges.back().reply, false);
    return exchanges;
}

namespace {

struct AuditArgs {
    std::string device;  // a tag or unique id; empty for all
    std::string since;
    bool json = false;
    bool csv = false;
};

// A CSV field: quoted when it holds a separator, a quote or a line break (or begins or ends with a
// blank, which readers trim), its quotes doubled; so every value stays one field, as it was.
std::string csv_field(const std::string& value) {
    const bool quote = value.find_first_of(",\"\r\n") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                                           value.back() == '\t'));
    if (!quote) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

int run_verify(const Options& options) {
    auto store = open_plant_store(options, true);
    const auto check = store->verify_audit();
    if (!check.problem.empty()) {
        std::cout << "audit trail of " << store->describe() << " broken at record " << check.first_bad << ": "
                  << check.problem << " (" << check.records << " record" << (check.records == 1 ? "" : "s") << ")\n";
        return 1;
    }
    std::cout << "audit trail of " << store->describe() << " whole: " << check.records << " record"
              << (check.records == 1 ? "" : "s");
    if (check.last_seq > 0) std::cout << ", the last " << check.last_seq << " with hash " << check.last_hash;
    std::cout << '\n';
    if (check.not_completed > 0)
        std::cout << check.not_completed << (check.not_completed == 1 ? " write" : " writes")
                  << " announced and never completed (under way, or cut off: the outcome unknown; `audit list` marks "
                  << (check.not_completed == 1 ? "it" : "them") << ")\n";
    return 0;
}

int run_list(const Options& options, const AuditArgs& args) {
    if (args.json && args.csv) throw host::UsageError("--json and --csv exclude each other");
    auto store = open_plant_store(options, true);
    const auto records = store->audit({args.device, args.since});
    if (args.json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& r : records)
            list.push_back({{"seq", r.seq}, {"time", r.time}, {"user", r.user}, {"session", r.session}, {"host", r.host},
                            {"uid", r.uid}, {"tag", r.tag}, {"action", r.action}, {"variable", r.variable},
                            {"before", r.before}, {"written", r.written}, {"read_back", r.read_back},
                            {"outcome", r.outcome}, {"refers_to", r.refers_to}, {"prev_hash", r.prev_hash},
                            {"hash", r.hash}});
        std::cout << list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return 0;
    }
    if (args.csv) {
        std::cout << "seq,time,user,session,host,uid,tag,action,variable,before,written,read_back,outcome,refers_to,"
                     "prev_hash,hash\r\n";
        for (const auto& r : records) {
            std::cout << r.seq;
            for (const std::string* f : {&r.time, &r.user, &r.session, &r.host, &r.uid, &r.tag, &r.action, &r.variable,
                                         &r.before, &r.written, &r.read_back, &r.outcome})
                std::cout << ',' << csv_field(*f);
            std::cout << ',' << r.refers_to << ',' << r.prev_hash << ',' << r.hash << "\r\n";
        }
        return 0;
    }
    // A pending record that no completion closes: the write is under way, or was cut off.
    std::set<std::int64_t> closed;
    for (const auto& r : records)
        if (r.refers_to != 0) closed.insert(r.refers_to);
    for (const auto& r : records) {
        std::cout << r.seq << ' ' << r.time << ' ' << r.user << '@' << r.host << ' ' << (r.tag.empty() ? r.uid : r.tag)
                  << ' ' << r.action;
        if (!r.variable.empty()) std::cout << ' ' << r.variable;
        if (!r.before.empty() || !r.written.empty()) std::cout << ": " << r.before << " -> " << r.written;
        if (!r.read_back.empty()) std::cout << ", read back " << r.read_back;
        std::cout << ": " << r.outcome;
        if (r.refers_to != 0) std::cout << " (closes " << r.refers_to << ')';
        else if (r.outcome == "pending" && !closed.count(r.seq)) std::cout << ", never completed: outcome unknown";
        std::cout << '\n';
    }
    std::cout << records.size() << " record" << (records.size() == 1 ? "" : "s") << '\n';
    return 0;
}

}  // namespace

void add_audit_commands(CLI::App& app, const Options& options, Subcommands& out) {
    auto* audit = app.add_subcommand("audit", "the plant store's audit trail of every write (--db)");
    audit->require_subcommand(1);
    {
        auto* cmd = audit->add_subcommand("verify", "check the audit trail's hash chain: exit 0 when whole, 1 naming the first bad record");
        out.push_back({cmd, [&options] { return run_verify(options); }});
    }
    {
        auto args = std::make_shared<AuditArgs>();
        auto* cmd = audit->add_subcommand("list", "the audit trail's records, oldest first");
        cmd->add_option("TAG", args->device, "only the records of this device (tag or unique id)");
        cmd->add_option("--since", args->since, "only the records from this UTC date or time on (2026-03-01, 2026-03-01T08:15)");
        auto* json = cmd->add_flag("--json", args->json, "print JSON");
        cmd->add_flag("--csv", args->csv, "print CSV (RFC 4180)")->excludes(json);
        out.push_back({cmd, [&options, args] { return run_list(options, *args); }});
    }
}

}  // namespace ddhost
