#include "host/store/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/store/chain.hpp"

namespace host::store {

namespace {

// How long a call waits for another process's write to end before it gives up.
constexpr int kBusyTimeoutMs = 30000;

const char* const kSchemaTable = "store_schema";

}  // namespace

const std::vector<std::string>& sqlite_migrations() {
    static const std::vector<std::string> steps = {
        // 1: the inventory, the versions with the approved one, the audit trail.
        R"(CREATE TABLE devices (
               uid TEXT PRIMARY KEY NOT NULL, tag TEXT NOT NULL,
               manufacturer INTEGER NOT NULL, device_type INTEGER NOT NULL,
               device_revision INTEGER NOT NULL, device_id INTEGER NOT NULL,
               connection TEXT NOT NULL, managed INTEGER NOT NULL,
               first_seen TEXT NOT NULL, last_seen TEXT NOT NULL);
           CREATE TABLE versions (
               uid TEXT NOT NULL, number INTEGER NOT NULL, time TEXT NOT NULL,
               user_name TEXT NOT NULL, host_name TEXT NOT NULL,
               dataset TEXT NOT NULL, changes TEXT NOT NULL,
               PRIMARY KEY (uid, number));
           CREATE TABLE approved (uid TEXT PRIMARY KEY NOT NULL, number INTEGER NOT NULL);
           CREATE TABLE audit (
               seq INTEGER PRIMARY KEY NOT NULL, time TEXT NOT NULL,
               user_name TEXT NOT NULL, session TEXT NOT NULL, host_name TEXT NOT NULL,
               uid TEXT NOT NULL, tag TEXT NOT NULL, action TEXT NOT NULL, variable TEXT NOT NULL,
               value_before TEXT NOT NULL, value_written TEXT NOT NULL, value_read_back TEXT NOT NULL,
               outcome TEXT NOT NULL, refers_to INTEGER NOT NULL,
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

class SqliteStore;

// One prepared statement; values are bound, never pasted into the SQL.
class Statement {
public:
    Statement(const SqliteStore& store, const char* sql);
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& value) {
        check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    // True for a row, false when done.
    bool step();
    // Ready to run again (a statement kept for the next call): its last run ended, its values unbound.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    void run() {
        while (step()) {
        }
    }
    std::string text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
    }
    // The column's text until the next step (a view into the statement's row).
    std::string_view view(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    void check(int rc);
    const SqliteStore& store_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A kept statement in use: ready to run when taken, reset when left (however it is left), so that
// no run of it stays open into the next.
struct Reused {
    explicit Reused(Statement& s) : statement(s) { statement.reset(); }
    ~Reused() { statement.reset(); }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    Statement& statement;
};

class SqliteStore final : public Store {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {
        try {
            open();
        } catch (...) {
            sqlite3_close_v2(db_);  // a store refused keeps no file open
            throw;
        }
    }
    ~SqliteStore() override {
        last_audit_.reset();
        insert_audit_.reset();
        sqlite3_close_v2(db_);
    }

    std::string describe() const override {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(path_, ec);
        return "sqlite:" + (ec ? path_ : absolute.lexically_normal().string());
    }

    [[noreturn]] void fail(int rc, const std::string& doing) const {
        const std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        const int primary = rc & 0xFF;
        if (primary == SQLITE_NOTADB)
            throw StoreError(path_ + ": not a plant store (" + reason + ")", StoreError::Kind::Usage);
        const bool usage = primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM ||
                           primary == SQLITE_AUTH;
        throw StoreError("store " + path_ + ": cannot " + doing + ": " + reason,
                         usage ? StoreError::Kind::Usage : StoreError::Kind::Runtime);
    }
    sqlite3* db() const { return db_; }

    void exec(const char* sql, const std::string& doing) {
        if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) fail(rc, doing);
    }

    // How durable a write transaction's commit is. Full: on the disk before the commit returns (the
    // write-ahead log synced). Deferred: in the log but not yet synced; the next full commit (or a
    // checkpoint) syncs the log up to it, and a power cut before that loses it, with every commit
    // after it, never one before it, so the store stays whole.
    enum class Durability { Full, Deferred };

    // A transaction: a write takes the store's write lock at once (BEGIN IMMEDIATE), so that what it
    // reads (the last record's hash, the last version) is still the last when it writes; a read sees
    // one state of the store throughout. Rolled back unless committed.
    class Transaction {
    public:
        Transaction(SqliteStore& store, bool write, Durability durability = Durability::Full) : store_(store) {
            if (write) store_.set_durability(durability);
            store_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN", write ? "start a write" : "start a read");
        }
        ~Transaction() {
            if (!done_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void commit() {
            store_.exec("COMMIT", "commit");
            done_ = true;
        }

    private:
        SqliteStore& store_;
        bool done_ = false;
    };

    // The connection's synchronous setting, changed only when it differs (outside a transaction).
    void set_durability(Durability durability) {
        if (durability == durability_) return;
        exec(durability == Durability::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
             "set the commit's durability");
        durability_ = durability;
    }

    void record_device(const DeviceRecord& d) override {
        if (d.uid.empty()) throw StoreError("a device without its unique id cannot be recorded", StoreError::Kind::Usage);
        const std::string now = utc_now();
        const std::string last = d.last_seen.empty() ? now : d.last_seen;
        const std::string first = d.first_seen.empty() ? last : d.first_seen;
        Transaction t(*this, true);
        Statement s(*this,
                    "INSERT INTO devices (uid, tag, manufacturer, device_type, device_revision, device_id, connection, "
                    "managed, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                    "ON CONFLICT (uid) DO UPDATE SET tag = excluded.tag, manufacturer = excluded.manufacturer, "
                    "device_type = excluded.device_type, device_revision = excluded.device_revision, "
                    "device_id = excluded.device_id, connection = excluded.connection, managed = excluded.managed, "
                    "last_seen = excluded.last_seen");
        s.bind(1, d.uid).bind(2, d.tag).bind(3, std::int64_t{d.manufacturer}).bind(4, std::int64_t{d.device_type});
        s.bind(5, std::int64_t{d.device_revision}).bind(6, std::int64_t{d.device_id}).bind(7, d.connection);
        s.bind(8, std::int64_t{d.managed ? 1 : 0}).bind(9, first).bind(10, last);
        s.run();
        t.commit();
    }

    std::vector<DeviceRecord> devices() override {
        Statement s(*this, (std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY tag, uid").c_str());
        std::vector<DeviceRecord> out;
        while (s.step()) out.push_back(device_from(s));
        return out;
    }

    std::optional<DeviceRecord> find_device(const std::string& tag_or_uid) override {
        if (tag_or_uid.empty()) return std::nullopt;
        Transaction t(*this, false);
        {
            Statement s(*this, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE uid = ?1").c_str());
            s.bind(1, tag_or_uid);
            if (s.step()) return device_from(s);
        }
        Statement s(*this, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE tag = ?1 ORDER BY uid").c_str());
        s.bind(1, tag_or_uid);
        std::vector<DeviceRecord> found;
        while (s.step()) found.push_back(device_from(s));
        if (found.empty()) return std::nullopt;
        if (found.size() > 1) {
            std::string uids;
            for (const auto& d : found) uids += (uids.empty() ? "" : ", ") + d.uid;
            throw StoreError("the tag '" + tag_or_uid + "' is shared by the devices " + uids +
                                 ": name the device by its unique id",
                             StoreError::Kind::Usage);
        }
        return found.front();
    }

    static constexpr const char* kVersionColumns = "uid, number, time, user_name, host_name, dataset, changes";

    static Version version_of(const Statement& s) {
        Version v;
        v.uid = s.text(0);
        v.number = static_cast<int>(s.integer(1));
        v.time = s.text(2);
        v.user = s.text(3);
        v.host = s.text(4);
        v.dataset = s.text(5);
        v.changes = s.text(6);
        return v;
    }

    int add_version(const Version& v) override {
        if (v.uid.empty()) throw StoreError("a version without its device's unique id cannot be stored", StoreError::Kind::Usage);
        Transaction t(*this, true);
        int last = 0;
        {
            Statement s(*this, "SELECT number, dataset FROM versions WHERE uid = ?1 ORDER BY number DESC LIMIT 1");
            s.bind(1, v.uid);
            if (s.step()) {
                last = static_cast<int>(s.integer(0));
                if (same_dataset(s.text(1), v.dataset)) return last;
            }
        }
        Statement s(*this, "INSERT INTO versions (uid, number, time, user_name, host_name, dataset, changes) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        s.bind(1, v.uid).bind(2, std::int64_t{last + 1}).bind(3, v.time.empty() ? utc_now() : v.time);
        s.bind(4, v.user).bind(5, v.host).bind(6, v.dataset).bind(7, v.changes);
        s.run();
        t.commit();
        return last + 1;
    }

    std::vector<Version> versions(const std::string& uid) override {
        Statement s(*this, (std::string("SELECT ") + kVersionColumns + " FROM versions WHERE uid = ?1 ORDER BY number").c_str());
        s.bind(1, uid);
        std::vector<Version> out;
        while (s.step()) out.push_back(version_of(s));
        return out;
    }

    std::optional<Version> version(const std::string& uid, int number) override {
        Statement s(*this,
                    (std::string("SELECT ") + kVersionColumns + " FROM versions WHERE uid = ?1 AND number = ?2").c_str());
        s.bind(1, uid).bind(2, std::int64_t{number});
        if (s.step()) return version_of(s);
        return std::nullopt;
    }

    void approve(const std::string& uid, int number) override {
        Transaction t(*this, true);
        {
            Statement s(*this, "SELECT 1 FROM versions WHERE uid = ?1 AND number = ?2");
            s.bind(1, uid).bind(2, std::int64_t{number});
            if (!s.step())
                throw StoreError("device " + uid + " has no version " + std::to_string(number), StoreError::Kind::Usage);
        }
        Statement s(*this, "INSERT INTO approved (uid, number) VALUES (?1, ?2) "
                           "ON CONFLICT (uid) DO UPDATE SET number = excluded.number");
        s.bind(1, uid).bind(2, std::int64_t{number});
        s.run();
        t.commit();
    }

    std::optional<int> approved(const std::string& uid) override {
        Statement s(*this, "SELECT number FROM approved WHERE uid = ?1");
        s.bind(1, uid);
        if (s.step()) return static_cast<int>(s.integer(0));
        return std::nullopt;
    }

    // A record that announces a write (every record but a completion) is on the disk before this
    // returns: the write is sent only after, so no power cut leaves a write on a device without its
    // record. A completion is committed without waiting for the disk: the next record's commit
    // syncs it; lost to a power cut, its write's record stays pending, its outcome unknown. With
    // DDHOST_STORE_SYNC=deferred no audit record waits for the disk (the user's choice, said in
    // the README). The two statements are prepared once per connection.
    std::int64_t append_audit(const AuditRecord& record) override {
        AuditRecord r = record;
        if (r.time.empty()) r.time = utc_now();
        Transaction t(*this, true, r.refers_to != 0 || deferred_ ? Durability::Deferred : Durability::Full);
        if (!last_audit_) last_audit_ = std::make_unique<Statement>(*this, "SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1");
        if (!insert_audit_)
            insert_audit_ = std::make_unique<Statement>(
                *this,
                "INSERT INTO audit (seq, time, user_name, session, host_name, uid, tag, action, variable, value_before, "
                "value_written, value_read_back, outcome, refers_to, prev_hash, hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        {
            const Reused use(*last_audit_);
            Statement& s = *last_audit_;
            if (s.step()) {
                r.seq = s.integer(0) + 1;
                r.prev_hash = s.text(1);
            } else {
                r.seq = 1;
                r.prev_hash = std::string(kFirstPrevHash);
            }
        }
        r.hash = audit_hash(r);
        const Reused use(*insert_audit_);
        Statement& s = *insert_audit_;
        s.bind(1, r.seq).bind(2, r.time).bind(3, r.user).bind(4, r.session).bind(5, r.host).bind(6, r.uid).bind(7, r.tag);
        s.bind(8, r.action).bind(9, r.variable).bind(10, r.before).bind(11, r.written).bind(12, r.read_back);
        s.bind(13, r.outcome).bind(14, r.refers_to).bind(15, r.prev_hash).bind(16, r.hash);
        s.run();
        t.commit();
        return r.seq;
    }

    std::vector<AuditRecord> audit(const AuditFilter& filter) override {
        const std::string since = filter.since.empty() ? std::string() : normalise_since(filter.since);
        // A device by its unique id, by the tag a record names, or by the tag the inventory knows
        // it by now (records of before a tag was changed).
        Statement s(*this, (std::string("SELECT ") + kAuditColumns +
                            " FROM audit WHERE (?1 = '' OR uid = ?1 OR tag = ?1 OR uid IN "
                            "(SELECT uid FROM devices WHERE tag = ?1)) AND (?2 = '' OR time >= ?2) ORDER BY seq")
                               .c_str());
        s.bind(1, filter.tag_or_uid).bind(2, since);
        std::vector<AuditRecord> out;
        while (s.step()) out.push_back(audit_from(s));
        return out;
    }

    AuditCheck verify_audit() override {
        Transaction t(*this, false);
        ChainCheck chain;
        {
            // Row by row into one record: the trail's length costs no memory.
            Statement s(*this, (std::string("SELECT ") + kAuditColumns + " FROM audit ORDER BY seq").c_str());
            AuditRecord r;
            while (s.step()) {
                read_audit(s, r);
                if (!chain.add(r)) break;
            }
        }
        AuditCheck check = chain.result();
        if (check.problem.empty()) return check;  // every record read: the count is the chain's
        Statement count(*this, "SELECT count(*) FROM audit");
        if (count.step()) check.records = count.integer(0);
        return check;
    }

private:
    void open();
    void migrate();

    std::string path_;
    sqlite3* db_ = nullptr;
    Durability durability_ = Durability::Full;
    bool deferred_ = audit_sync_deferred();
    std::unique_ptr<Statement> last_audit_, insert_audit_;  // append_audit's, kept for the next record
};

Statement::Statement(const SqliteStore& store, const char* sql) : store_(store) {
    if (const int rc = sqlite3_prepare_v2(store.db(), sql, -1, &stmt_, nullptr); rc != SQLITE_OK) store_.fail(rc, "read");
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    store_.fail(rc, sqlite3_stmt_readonly(stmt_) ? "read" : "write");
}

void Statement::check(int rc) {
    if (rc != SQLITE_OK) store_.fail(rc, "bind a value");
}

std::string error_text(int error) { return std::strerror(error); }

void SqliteStore::open() {
    namespace fs = std::filesystem;
    if (path_.empty()) throw StoreError("the store's file name is empty", StoreError::Kind::Usage);
    std::error_code ec;
    if (fs::is_directory(path_, ec))
        throw StoreError(path_ + " is a folder: name the store's file (plant.db in it?)", StoreError::Kind::Usage);
    const fs::path folder = fs::path(path_).parent_path();
    if (!folder.empty() && !fs::exists(folder, ec)) {
        // The folder holds the plant's records: the user's alone, like the file.
        fs::path made;
        for (const auto& part : folder) {
            made /= part;
            if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
                throw StoreError("cannot create the store's folder " + made.string() + ": " + error_text(errno),
                                 StoreError::Kind::Usage);
        }
    }
    // Created here with mode 0600 (whatever the umask lets through of it), so that the plant's
    // records are the user's alone; SQLite gives its journal files the database file's mode.
    if (const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
        ::close(fd);
    } else {
        throw StoreError("cannot open the store " + path_ + ": " + error_text(errno), StoreError::Kind::Usage);
    }
    if (const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        rc != SQLITE_OK)
        fail(rc, "open it");
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    {
        Statement s(*this, "PRAGMA journal_mode = WAL");
        if (!s.step() || s.text(0) != "wal")
            throw StoreError("store " + path_ + ": cannot use a write-ahead log (journal mode " + s.text(0) + ")");
    }
    // Every commit is on the disk before the call returns (but for an audit record's completion,
    // see append_audit): the audit trail of a write survives a power cut that follows it.
    exec("PRAGMA synchronous = FULL", "set it up");
    durability_ = Durability::Full;
    migrate();
}

void SqliteStore::migrate() {
    const auto& steps = sqlite_migrations();
    // A store of this schema (every opening but the first of a new program) is only read: no write
    // lock taken, no wait behind another process's write.
    {
        Transaction read(*this, false);
        const char* const sql = "SELECT version FROM store_schema";
        sqlite3_stmt* st = nullptr;
        bool current = false;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            current = sqlite3_column_int64(st, 0) == static_cast<std::int64_t>(steps.size());
        sqlite3_finalize(st);
        if (current) return;
    }
    Transaction t(*this, true);
    bool has_schema = false, has_other = false;
    {
        Statement s(*this, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (s.step()) (s.text(0) == kSchemaTable ? has_schema : has_other) = true;
    }
    if (!has_schema) {
        if (has_other)
            throw StoreError(path_ + ": not a plant store (a database of another program)", StoreError::Kind::Usage);
        exec("CREATE TABLE store_schema (version INTEGER NOT NULL); INSERT INTO store_schema (version) VALUES (0)",
             "create the schema");
    }
    std::int64_t version = 0;
    {
        Statement s(*this, "SELECT version FROM store_schema");
        if (!s.step()) throw StoreError(path_ + ": not a plant store (no schema version)", StoreError::Kind::Usage);
        version = s.integer(0);
    }
    const auto known = static_cast<std::int64_t>(steps.size());
    if (version > known)
        throw StoreError(path_ + ": the store has schema " + std::to_string(version) + ", newer than this program's (" +
                             std::to_string(known) + "): use the newer program that wrote it",
                         StoreError::Kind::Usage);
    if (version == known) return;  // the transaction rolls back: nothing was changed
    for (auto i = version; i < known; ++i) exec(steps[static_cast<std::size_t>(i)].c_str(), "migrate its schema");
    Statement s(*this, "UPDATE store_schema SET version = ?1");
    s.bind(1, known);
    s.run();
    t.commit();
}

}  // namespace

std::unique_ptr<Store> open_sqlite_store(const std::string& path) { return std::make_unique<SqliteStore>(path); }

}  // namespace host::store
