/*
 * Implements the store on a PostgreSQL server through libpq. open_pg_store builds a PgStore, which
 * parses the URL, connects (choosing verified TLS for network hosts) and brings the schema up to
 * date with pg_migrations before any other call. Every statement goes through query or exec, which
 * throw StoreError with the server's message on one line; Result frees each reply and Transaction
 * rolls back any transaction not committed. The writers that read before they write, add_version
 * and append_audit, lock their table inside a transaction so version and seq numbers stay
 * consecutive, and pg_describe gives the URL shown in messages without any password.
 */
#include "host/store/pg_store.hpp"

#include <libpq-fe.h>

#include <cstdlib>

#include "host/store/chain.hpp"

namespace host::store {

// Step k of the list takes the schema from version k-1 to k; migrate runs the steps past the
// stored version in order, so a store at version 1 gets only the indexes.
const std::vector<std::string>& pg_migrations() {
    static const std::vector<std::string> steps = {
        // 1: the inventory, the versions with the approved one, the audit trail.
        R"(CREATE TABLE devices (
               uid TEXT PRIMARY KEY, tag TEXT NOT NULL,
               manufacturer BIGINT NOT NULL, device_type BIGINT NOT NULL,
               device_revision BIGINT NOT NULL, device_id BIGINT NOT NULL,
               connection TEXT NOT NULL, managed INTEGER NOT NULL,
               first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
           CREATE TABLE versions (
               uid TEXT NOT NULL, number INTEGER NOT NULL, time TEXT NOT NULL,
               user_name TEXT NOT NULL, host_name TEXT NOT NULL,
               dataset TEXT NOT NULL, changes TEXT NOT NULL,
               PRIMARY KEY (uid, number));
           CREATE TABLE approved (uid TEXT PRIMARY KEY, number INTEGER NOT NULL);
           CREATE TABLE audit (
               seq BIGINT PRIMARY KEY, time TEXT NOT NULL,
               user_name TEXT NOT NULL, session TEXT NOT NULL, host_name TEXT NOT NULL,
               uid TEXT NOT NULL, tag TEXT NOT NULL, action TEXT NOT NULL, variable TEXT NOT NULL,
               value_before TEXT NOT NULL, value_written TEXT NOT NULL, value_read_back TEXT NOT NULL,
               outcome TEXT NOT NULL, refers_to BIGINT NOT NULL,
               prev_hash TEXT NOT NULL, hash TEXT NOT NULL);)",
        // 2: the look-ups by device and time.
        R"(CREATE INDEX devices_by_tag ON devices (tag);
           CREATE INDEX audit_by_uid ON audit (uid);
           CREATE INDEX audit_by_tag ON audit (tag);
           CREATE INDEX audit_by_time ON audit (time);)",
    };
    return steps;
}

namespace {

// libpq's messages span lines ("...failed: ...\n\tIs the server running...?"): one line here.
std::string one_line(std::string text) {
    // Line breaks and tabs become spaces first, then runs of spaces collapse and both ends are
    // trimmed: "failed:\n\tIs the server" becomes "failed: Is the server".
    for (auto& c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    std::string out;
    for (char c : text)
        if (!(c == ' ' && (out.empty() || out.back() == ' '))) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The URL's parts as libpq reads them; StoreError (usage) for a URL it cannot read.
struct Parts {
    // A part stays empty when the URL leaves it out.
    std::string user, host, port, dbname, sslmode;
};

// PQconninfoParse reads the parts without connecting; its error text is copied and then freed, and
// a failure with no error text is taken as running out of memory.
Parts parse_url(const std::string& url) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        const std::string why = error ? one_line(error) : "out of memory";
        PQfreemem(error);
        throw StoreError("malformed PostgreSQL URL: " + why, StoreError::Kind::Usage);
    }
    Parts p;
    // The option array ends at an entry with a null keyword, and entries the URL did not set have
    // a null val. hostaddr fills host only when no host was set before it in the list.
    for (auto* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        const std::string key = o->keyword;
        if (key == "user") p.user = o->val;
        else if (key == "host") p.host = o->val;
        else if (key == "hostaddr" && p.host.empty()) p.host = o->val;
        else if (key == "port") p.port = o->val;
        else if (key == "dbname") p.dbname = o->val;
        else if (key == "sslmode") p.sslmode = o->val;
    }
    // The options are freed before returning; Parts holds its own strings.
    PQconninfoFree(options);
    return p;
}

// Counted as local: no host, a socket name (leading '/' or '@') or a loopback name; only other
// hosts get verified TLS by default.
bool local_host(const std::string& host) {
    return host.empty() || host.front() == '/' || host.front() == '@' || host == "localhost" || host == "127.0.0.1" ||
           host == "::1";
}

// One query's result, cleared at the end of its scope.
class Result {
public:
    // Takes ownership of the PGresult; a move leaves the source null, so only one destructor
    // clears it.
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    PGresult* raw() const { return r_; }
    int rows() const { return PQntuples(r_); }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(r_, row, column), static_cast<std::size_t>(PQgetlength(r_, row, column)));
    }
    // view points into the PGresult and is valid only while this Result lives; text copies, with
    // the length taken from PQgetlength.
    std::string_view view(int row, int column) const {
        return std::string_view(PQgetvalue(r_, row, column), static_cast<std::size_t>(PQgetlength(r_, row, column)));
    }
    // Parses the text form in base 10; a value that is not a number gives 0.
    std::int64_t integer(int row, int column) const { return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10); }

private:
    PGresult* r_;
};

class PgStore final : public Store {
public:
    // Members initialise before the body, deferred_ included, so a bad DDHOST_STORE_SYNC value
    // fails the open before any connection is tried.
    explicit PgStore(const std::string& url) : shown_(pg_describe(url)) {
        try {
            // open can throw after PQconnectdbParams returned a connection (a refused login, a
            // schema error), hence the handler.
            open(url);
        } catch (...) {
            PQfinish(conn_);  // a store refused keeps no connection open
            throw;
        }
    }
    ~PgStore() override { PQfinish(conn_); }

    std::string describe() const override { return shown_; }

    // The result's message is preferred, the connection's used otherwise; fail always throws, so
    // callers need nothing after it.
    [[noreturn]] void fail(const std::string& doing, const PGresult* r = nullptr) const {
        const std::string why = one_line(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
        throw StoreError("store " + shown_ + ": cannot " + doing + ": " + (why.empty() ? "no answer" : why));
    }

    // Runs one statement with its values bound (sent apart from the SQL, never pasted into it).
    Result query(const char* sql, const std::vector<std::string>& values = {}, const char* doing = "read") {
        // params holds pointers into `values`, which outlives the call.
        std::vector<const char*> params;
        params.reserve(values.size());
        for (const auto& v : values) {
            // The server's texts end at a NUL character: a value holding one is refused, not cut.
            if (v.find('\0') != std::string::npos)
                throw StoreError("store " + shown_ + ": cannot " + doing + ": a value holds a NUL character",
                                 StoreError::Kind::Usage);
            params.push_back(v.c_str());
        }
        // All values go as text with their types left to the server to infer, and the reply comes
        // in text form.
        Result r(PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0));
        const auto status = PQresultStatus(r.raw());
        // Only the command-done and rows-returned statuses count as success; on any other the
        // Result destructor frees the reply as the exception leaves.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(doing, r.raw());
        return r;
    }
    // Statements of this program's own, no values: the schema's steps, transaction control.
    void exec(const char* sql, const char* doing) {
        // PQexec runs several statements separated by semicolons, which the schema steps and the
        // store_schema creation need.
        Result r(PQexec(conn_, sql));
        if (PQresultStatus(r.raw()) != PGRES_COMMAND_OK && PQresultStatus(r.raw()) != PGRES_TUPLES_OK) fail(doing, r.raw());
    }

    // A transaction, rolled back unless committed. A writer that must see the last record before it
    // adds the next takes the table's lock first (other writers wait; readers go on).
    class Transaction {
    public:
        // begin can be another BEGIN text, as verify_audit's read-only snapshot.
        Transaction(PgStore& store, const char* begin = "BEGIN") : store_(store) { store_.exec(begin, "start a transaction"); }
        ~Transaction() {
            // The rollback's result is freed and its failure ignored, since a destructor must not
            // throw; this also runs when an exception unwinds past the transaction.
            if (!done_) PQclear(PQexec(store_.conn_, "ROLLBACK"));
        }
        void commit() {
            // done_ is set only after COMMIT succeeds; if it throws, the destructor still sends
            // ROLLBACK.
            store_.exec("COMMIT", "commit");
            done_ = true;
        }

    private:
        PgStore& store_;
        bool done_ = false;
    };

    // Upserts by uid: a second call for the same uid updates every column but first_seen, so the
    // first sighting is kept.
    void record_device(const DeviceRecord& d) override {
        if (d.uid.empty()) throw StoreError("a device without its unique id cannot be recorded", StoreError::Kind::Usage);
        const std::string now = utc_now();
        // Empty times are filled in: last_seen defaults to now and first_seen to last_seen, so a
        // new device gets both equal.
        const std::string last = d.last_seen.empty() ? now : d.last_seen;
        const std::string first = d.first_seen.empty() ? last : d.first_seen;
        query("INSERT INTO devices (uid, tag, manufacturer, device_type, device_revision, device_id, connection, managed, "
              "first_seen, last_seen) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
              "ON CONFLICT (uid) DO UPDATE SET tag = excluded.tag, manufacturer = excluded.manufacturer, "
              "device_type = excluded.device_type, device_revision = excluded.device_revision, "
              "device_id = excluded.device_id, connection = excluded.connection, managed = excluded.managed, "
              "last_seen = excluded.last_seen",
              {d.uid, d.tag, std::to_string(d.manufacturer), std::to_string(d.device_type),
               std::to_string(d.device_revision), std::to_string(d.device_id), d.connection, d.managed ? "1" : "0", first,
               last},
              "write");
    }

    std::vector<DeviceRecord> devices() override {
        // Ordered by tag, then uid, so devices sharing a tag come in a fixed order.
        const auto r = query((std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY tag, uid").c_str());
        std::vector<DeviceRecord> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(device_of(r, i));
        return out;
    }

    std::optional<DeviceRecord> find_device(const std::string& tag_or_uid) override {
        if (tag_or_uid.empty()) return std::nullopt;
        // The unique id first, then the tag, in one statement (one state of the table).
        const auto r = query((std::string("SELECT ") + kDeviceColumns +
                              ", uid = $1 AS by_uid FROM devices WHERE uid = $1 OR tag = $1 ORDER BY by_uid DESC, uid")
                                 .c_str(),
                             {tag_or_uid});
        if (r.rows() == 0) return std::nullopt;
        // Column 10 is by_uid, and libpq gives a true boolean as "t". A uid match sorts first and
        // wins; otherwise one tag match is returned, and several are a usage error listing their
        // uids.
        if (r.text(0, 10) == "t" || r.rows() == 1) return device_of(r, 0);
        std::string uids;
        for (int i = 0; i < r.rows(); ++i) uids += (uids.empty() ? "" : ", ") + r.text(i, 0);
        throw StoreError("the tag '" + tag_or_uid + "' is shared by the devices " + uids + ": name the device by its unique id",
                         StoreError::Kind::Usage);
    }

    static constexpr const char* kVersionColumns = "uid, number, time, user_name, host_name, dataset, changes";

    // Columns follow kVersionColumns, in order.
    static Version version_of(const Result& r, int i) {
        return Version{r.text(i, 0), static_cast<int>(r.integer(i, 1)), r.text(i, 2), r.text(i, 3),
                       r.text(i, 4), r.text(i, 5), r.text(i, 6)};
    }

    // Numbers each device's versions from 1 upwards. The exclusive lock holds other writers until
    // the commit, so two processes cannot both take last + 1.
    int add_version(const Version& v) override {
        if (v.uid.empty()) throw StoreError("a version without its device's unique id cannot be stored", StoreError::Kind::Usage);
        Transaction t(*this);
        exec("LOCK TABLE versions IN EXCLUSIVE MODE", "lock the versions");
        int last = 0;
        {
            const auto r = query("SELECT number, dataset FROM versions WHERE uid = $1 ORDER BY number DESC LIMIT 1", {v.uid});
            if (r.rows() > 0) {
                last = static_cast<int>(r.integer(0, 0));
                // An unchanged data set (the timestamp ignored) returns the existing number and
                // the transaction rolls back, writing nothing. Example: latest version 3 with
                // equal data returns 3; different data inserts and returns 4.
                if (same_dataset(r.text(0, 1), v.dataset)) return last;
            }
        }
        query("INSERT INTO versions (uid, number, time, user_name, host_name, dataset, changes) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              {v.uid, std::to_string(last + 1), v.time.empty() ? utc_now() : v.time, v.user, v.host, v.dataset, v.changes},
              "write");
        t.commit();
        return last + 1;
    }

    std::vector<Version> versions(const std::string& uid) override {
        const auto r =
            query((std::string("SELECT ") + kVersionColumns + " FROM versions WHERE uid = $1 ORDER BY number").c_str(), {uid});
        std::vector<Version> out;
        for (int i = 0; i < r.rows(); ++i) out.push_back(version_of(r, i));
        return out;
    }

    std::optional<Version> version(const std::string& uid, int number) override {
        const auto r = query((std::string("SELECT ") + kVersionColumns + " FROM versions WHERE uid = $1 AND number = $2").c_str(),
                             {uid, std::to_string(number)});
        if (r.rows() == 0) return std::nullopt;
        return version_of(r, 0);
    }

    // The check and the upsert share one transaction; approving again replaces the earlier number.
    void approve(const std::string& uid, int number) override {
        Transaction t(*this);
        if (query("SELECT 1 FROM versions WHERE uid = $1 AND number = $2", {uid, std::to_string(number)}).rows() == 0)
            throw StoreError("device " + uid + " has no version " + std::to_string(number), StoreError::Kind::Usage);
        query("INSERT INTO approved (uid, number) VALUES ($1, $2) ON CONFLICT (uid) DO UPDATE SET number = excluded.number",
              {uid, std::to_string(number)}, "write");
        t.commit();
    }

    // nullopt when the device has no approved version.
    std::optional<int> approved(const std::string& uid) override {
        const auto r = query("SELECT number FROM approved WHERE uid = $1", {uid});
        if (r.rows() == 0) return std::nullopt;
        return static_cast<int>(r.integer(0, 0));
    }

    std::int64_t append_audit(const AuditRecord& record) override {
        // Works on a copy: seq, prev_hash and hash are set here, whatever the caller passed.
        AuditRecord r = record;
        if (r.time.empty()) r.time = utc_now();
        Transaction t(*this);
        // As in the file store: a record that announces a write is on the server's disk before the
        // write is sent; a completion's commit does not wait for the disk (the next commit that does
        // flushes the log up to it; lost to a crash of the server, its write's record stays pending),
        // and with DDHOST_STORE_SYNC=deferred no audit record waits.
        if (r.refers_to != 0 || deferred_) exec("SET LOCAL synchronous_commit = off", "set the commit's durability");
        // One writer at a time appends: the record read as the last is still the last at the insert.
        exec("LOCK TABLE audit IN EXCLUSIVE MODE", "lock the audit trail");
        {
            // An empty trail starts at seq 1 with kFirstPrevHash; otherwise the record takes the
            // last seq + 1 and links to the last hash, so after seq 41 it becomes 42.
            const auto last = query("SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1");
            if (last.rows() > 0) {
                r.seq = last.integer(0, 0) + 1;
                r.prev_hash = last.text(0, 1);
            } else {
                r.seq = 1;
                r.prev_hash = std::string(kFirstPrevHash);
            }
        }
        // Hashed only after seq, time and prev_hash are final, since all of them are in the hash.
        r.hash = audit_hash(r);
        query("INSERT INTO audit (seq, time, user_name, session, host_name, uid, tag, action, variable, value_before, "
              "value_written, value_read_back, outcome, refers_to, prev_hash, hash) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
              {std::to_string(r.seq), r.time, r.user, r.session, r.host, r.uid, r.tag, r.action, r.variable, r.before,
               r.written, r.read_back, r.outcome, std::to_string(r.refers_to), r.prev_hash, r.hash},
              "write the audit record");
        t.commit();
        return r.seq;
    }

    // Row i of a result, as the records are made from it.
    struct RowOf {
        const Result& result;
        int row;
        std::string text(int column) const { return result.text(row, column); }
        std::string_view view(int column) const { return result.view(row, column); }
        std::int64_t integer(int column) const { return result.integer(row, column); }
    };
    static DeviceRecord device_of(const Result& r, int i) { return device_from(RowOf{r, i}); }
    static AuditRecord audit_of(const Result& q, int i) { return audit_from(RowOf{q, i}); }

    // since is normalised so the text comparison with stored times works: "2026-03-01 08:15Z"
    // becomes "2026-03-01T08:15", which sorts before every time in that minute. An empty
    // tag_or_uid or since drops its condition; a tag matches records stored with it and those of
    // any device carrying it now.
    std::vector<AuditRecord> audit(const AuditFilter& filter) override {
        const std::string since = filter.since.empty() ? std::string() : normalise_since(filter.since);
        const auto q = query((std::string("SELECT ") + kAuditColumns +
                              " FROM audit WHERE ($1 = '' OR uid = $1 OR tag = $1 OR uid IN "
                              "(SELECT uid FROM devices WHERE tag = $1)) AND ($2 = '' OR time >= $2) ORDER BY seq")
                                 .c_str(),
                             {filter.tag_or_uid, since});
        std::vector<AuditRecord> out;
        out.reserve(static_cast<std::size_t>(q.rows()));
        for (int i = 0; i < q.rows(); ++i) out.push_back(audit_of(q, i));
        return out;
    }

    AuditCheck verify_audit() override {
        // One state of the trail throughout, read in batches through a cursor.
        Transaction t(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        ChainCheck chain;
        exec((std::string("DECLARE chain NO SCROLL CURSOR FOR SELECT ") + kAuditColumns + " FROM audit ORDER BY seq").c_str(),
             "read the audit trail");
        AuditRecord r;
        for (bool more = true; more;) {
            // Batches of 5000 rows bound memory; the loop ends on an empty batch or when add
            // reports a break, leaving later rows unread.
            const auto q = query("FETCH 5000 FROM chain");
            more = q.rows() > 0;
            for (int i = 0; i < q.rows() && more; ++i) {
                // One AuditRecord is reused, so its strings keep their storage from row to row.
                read_audit(RowOf{q, i}, r);
                more = chain.add(r);
            }
        }
        AuditCheck check = chain.result();
        // Every record read when whole: the count is the chain's.
        if (!check.problem.empty()) check.records = query("SELECT count(*) FROM audit").integer(0, 0);
        return check;
    }

private:
    void open(const std::string& url) {
        // Parsing first makes a malformed URL a usage error before any connection is tried.
        const auto parts = parse_url(url);
        // A server over the network proves who it is (TLS, its certificate checked) unless the URL
        // or the environment chooses otherwise.
        const bool choose_tls = parts.sslmode.empty() && !std::getenv("PGSSLMODE") && !local_host(parts.host);
        // (later keywords win: what the URL says overrides the defaults before it)
        const char* keywords[] = {"sslmode", "application_name", "dbname", nullptr};
        const char* values[] = {"verify-full", "ddhost", url.c_str(), nullptr};
        // Starting one entry later drops sslmode=verify-full, so an explicit sslmode, PGSSLMODE or
        // a local host gets libpq's own handling; expand_dbname set to 1 lets the URL in dbname be
        // read as a connection string.
        const int skip = choose_tls ? 0 : 1;
        conn_ = PQconnectdbParams(keywords + skip, values + skip, 1);
        if (!conn_) throw StoreError("store " + shown_ + ": cannot connect: out of memory");
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string why = one_line(PQerrorMessage(conn_));
            // The hint is added only when this code chose TLS and the error mentions SSL.
            if (choose_tls && why.find("SSL") != std::string::npos)
                why += " (a server over the network is reached over verified TLS: give its certificate authority in "
                       "~/.postgresql/root.crt, or add ?sslmode=... to the URL)";
            throw StoreError("store " + shown_ + ": cannot connect: " + why);
        }
        // Keeps the server's notices below warning, such as those from the schema statements, from
        // being printed.
        exec("SET client_min_messages = warning", "set up the session");
        migrate();
    }

    void migrate() {
        const auto& steps = pg_migrations();
        // The advisory lock is taken inside this transaction and released at its commit or
        // rollback.
        Transaction t(*this);
        // One process migrates at a time; the others then find the schema up to date.
        exec("SELECT pg_advisory_xact_lock(7283641)", "lock the schema");
        // A database without store_schema is taken as new and starts at version 0.
        if (query("SELECT to_regclass('store_schema') IS NOT NULL").text(0, 0) != "t")
            exec("CREATE TABLE store_schema (version INTEGER NOT NULL); INSERT INTO store_schema (version) VALUES (0)",
                 "create the schema");
        const auto r = query("SELECT version FROM store_schema");
        // A store_schema with no row or several rows is refused.
        if (r.rows() != 1) throw StoreError(shown_ + ": not a plant store (no schema version)", StoreError::Kind::Usage);
        const auto version = r.integer(0, 0);
        const auto known = static_cast<std::int64_t>(steps.size());
        if (version > known)
            throw StoreError(shown_ + ": the store has schema " + std::to_string(version) + ", newer than this program's (" +
                                 std::to_string(known) + "): use the newer program that wrote it",
                             StoreError::Kind::Usage);
        // Already up to date: returning lets the transaction roll back, which changes nothing.
        if (version == known) return;
        // All steps and the version update run in the one transaction, so a failing step leaves
        // the schema as it was.
        for (auto i = version; i < known; ++i) exec(steps[static_cast<std::size_t>(i)].c_str(), "migrate its schema");
        query("UPDATE store_schema SET version = $1", {std::to_string(known)}, "migrate its schema");
        t.commit();
    }

    std::string shown_;
    PGconn* conn_ = nullptr;
    bool deferred_ = audit_sync_deferred();
};

}  // namespace

std::string pg_describe(const std::string& url) {
    Parts p;
    try {
        p = parse_url(url);
    } catch (const StoreError&) {
        // A malformed URL still yields a text, so the constructor can set shown_ and open's own
        // parse reports the error.
        return "postgresql://(malformed URL)";
    }
    std::string out = "postgresql://";
    if (!p.user.empty()) out += p.user + "@";
    const bool socket = !p.host.empty() && p.host.front() == '/';
    if (!socket) out += p.host + (p.port.empty() ? "" : ":" + p.port);
    out += "/" + p.dbname;
    if (socket) out += "?host=" + p.host + (p.port.empty() ? "" : "&port=" + p.port);
    return out;
}

// The returned store has connected and migrated, or the constructor has thrown StoreError.
std::unique_ptr<Store> open_pg_store(const std::string& url) { return std::make_unique<PgStore>(url); }

}  // namespace host::store
