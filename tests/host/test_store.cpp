// The plant store on both of its backends (SQLite and a PostgreSQL server the tests start): the
// inventory, the versions, the audit chain and what breaks it, writers in several processes at
// once, schema migrations; and `ddhost audit verify|list` on a store.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/store/chain.hpp"
#include "host/store/pg_store.hpp"
#include "host/store/sqlite_store.hpp"
#include "host/store/store.hpp"
#include "support/pg_server.hpp"
#include "support/run_tool.hpp"

// (named: the tests are compiled in batches, where anonymous namespaces of several files meet)
namespace store_tests {

namespace fs = std::filesystem;
using host::store::AuditRecord;
using host::store::DeviceRecord;
using host::store::StoreError;
using host::store::Version;

// A folder of this test process's own, removed at its end.
const fs::path& scratch() {
    static const struct Scratch {
        fs::path dir;
        Scratch() : dir(fs::path(DD_TEST_BUILD_DIR) / "tmp" / ("store." + std::to_string(::getpid()))) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } s;
    return s.dir;
}

// What a test needs of a backend besides the store: a new empty store, and SQL run on it directly
// (as someone with access to the database would, to tamper with it).
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string skip_reason() { return {}; }
    virtual std::string fresh_store(const std::string& label) = 0;
    virtual void exec(const std::string& where, const std::string& sql) = 0;
    virtual long long query_int(const std::string& where, const std::string& sql) = 0;
    virtual const std::vector<std::string>& migrations() = 0;
};

class SqliteBackend final : public Backend {
public:
    std::string fresh_store(const std::string& label) override {
        static int n = 0;
        return (scratch() / (label + "." + std::to_string(++n) + ".db")).string();
    }
    void exec(const std::string& where, const std::string& sql) override {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string why = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << why << " in " << sql;
    }
    long long query_int(const std::string& where, const std::string& sql) override {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(where.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }
    const std::vector<std::string>& migrations() override { return host::store::sqlite_migrations(); }
};

using test::PgServer;

class PgBackend final : public Backend {
public:
    std::string skip_reason() override { return PgServer::get().skip_reason(); }
    std::string fresh_store(const std::string&) override {
        static int n = 0;
        const std::string db = "store_" + std::to_string(++n);
        exec(PgServer::get().url("postgres"), "CREATE DATABASE " + db);
        return PgServer::get().url(db);
    }
    void exec(const std::string& where, const std::string& sql) override {
        PGconn* c = PQconnectdb(where.c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* r = PQexec(c, sql.c_str());
        const auto status = PQresultStatus(r);
        const std::string why = PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
        ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << why << " in " << sql;
    }
    long long query_int(const std::string& where, const std::string& sql) override {
        PGconn* c = PQconnectdb(where.c_str());
        PGresult* r = PQexec(c, sql.c_str());
        const long long v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
        PQclear(r);
        PQfinish(c);
        return v;
    }
    const std::vector<std::string>& migrations() override { return host::store::pg_migrations(); }
};

Backend& backend(const std::string& name) {
    static SqliteBackend sqlite;
    static PgBackend pg;
    if (name == "postgresql") return pg;
    return sqlite;
}

DeviceRecord device(const std::string& uid, const std::string& tag) {
    DeviceRecord d;
    d.uid = uid;
    d.tag = tag;
    d.manufacturer = 0x6A;
    d.device_type = 0x6A51;
    d.device_revision = 4;
    d.device_id = 0xA3F1;
    d.connection = "hartip://10.0.0.7 #0";
    d.managed = true;
    return d;
}

std::string dataset(const std::string& timestamp, double diameter) {
    return nlohmann::ordered_json{{"identity", {{"manufacturer", 106}}}, {"version", 1}, {"timestamp", timestamp},
                                  {"values", {{"parTubeDiameter", diameter}}}}
        .dump(2);
}

AuditRecord record(const std::string& tag, const std::string& variable, const std::string& written,
                   const std::string& outcome = "pending") {
    AuditRecord r;
    r.time = "2026-03-01T08:15:02.125Z";
    r.user = "tech1";
    r.host = "ws-07";
    r.uid = "006A-6A51-00A3F1";
    r.tag = tag;
    r.action = "set";
    r.variable = variable;
    r.before = "250 mm";
    r.written = written;
    r.outcome = outcome;
    return r;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        be_ = &backend(GetParam());
        if (const auto why = be_->skip_reason(); !why.empty()) GTEST_SKIP() << why;
        where_ = be_->fresh_store(::testing::UnitTest::GetInstance()->current_test_info()->name());
        store_ = host::store::open_store(where_);
    }
    Backend* be_ = nullptr;
    std::string where_;
    std::unique_ptr<host::store::Store> store_;
};

std::string param_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

TEST_P(StoreTest, InventoryRoundTripKeepsFirstSeenAndFindsByUidOrTag) {
    auto a = device("006A-6A51-00A3F1", "LT-101");
    a.first_seen = a.last_seen = "2026-03-01T08:00:00.000Z";
    store_->record_device(a);
    auto b = device("006A-6A51-00A3F2", "LT-102");
    b.managed = false;
    b.last_seen = "2026-03-01T08:00:01.000Z";
    store_->record_device(b);

    // A later scan: new tag and connection, the first sighting kept.
    auto again = a;
    again.tag = "LT-101A";
    again.connection = "serial:/dev/ttyUSB0 #3";
    again.first_seen = "2026-03-02T09:00:00.000Z";
    again.last_seen = "2026-03-02T09:00:00.000Z";
    store_->record_device(again);

    const auto all = store_->devices();
    ASSERT_EQ(all.size(), 2u);
    const auto found = store_->find_device("LT-101A");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid, a.uid);
    EXPECT_EQ(found->connection, "serial:/dev/ttyUSB0 #3");
    EXPECT_EQ(found->first_seen, "2026-03-01T08:00:00.000Z");
    EXPECT_EQ(found->last_seen, "2026-03-02T09:00:00.000Z");
    EXPECT_EQ(found->device_id, 0xA3F1);
    EXPECT_TRUE(found->managed);
    const auto by_uid = store_->find_device(b.uid);
    ASSERT_TRUE(by_uid);
    EXPECT_EQ(by_uid->tag, "LT-102");
    EXPECT_FALSE(by_uid->managed);
    EXPECT_EQ(by_uid->first_seen, "2026-03-01T08:00:01.000Z");  // none given: the sighting's
    EXPECT_FALSE(store_->find_device("LT-101"));
    EXPECT_FALSE(store_->find_device("x' OR '1'='1"));

    // A tag two devices share names both.
    auto c = device("006A-6A51-00A3F3", "LT-102");
    store_->record_device(c);
    try {
        store_->find_device("LT-102");
        FAIL() << "a shared tag was resolved";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("006A-6A51-00A3F2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("006A-6A51-00A3F3"), std::string::npos) << e.what();
    }
}

TEST_P(StoreTest, VersionsStoreOnlyChangesAndApprovalNeedsAVersion) {
    const std::string uid = "006A-6A51-00A3F1";
    Version v{uid, 0, "2026-03-01T08:00:00.000Z", "tech1", "ws-07", dataset("2026-03-01T08:00:00Z", 254), ""};
    EXPECT_EQ(store_->add_version(v), 1);
    // The same configuration read again later: no new version.
    v.dataset = dataset("2026-03-01T09:30:00Z", 254);
    v.time = "2026-03-01T09:30:00.000Z";
    EXPECT_EQ(store_->add_version(v), 1);
    v.dataset = dataset("2026-03-01T10:00:00Z", 300.5);
    v.changes = "parTubeDiameter: 254 -> 300.5\nparTag: 'a,b' -> \"c\"";
    v.time = "2026-03-01T10:00:00.000Z";
    EXPECT_EQ(store_->add_version(v), 2);
    // Back to the first configuration: a version of its own, not the first one again.
    v.dataset = dataset("2026-03-01T11:00:00Z", 254);
    EXPECT_EQ(store_->add_version(v), 3);
    // Another device counts from 1.
    EXPECT_EQ(store_->add_version({"006A-6A51-00A3F2", 0, "", "tech2", "ws-08", "{}", ""}), 1);

    const auto all = store_->versions(uid);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].time, "2026-03-01T08:00:00.000Z");
    EXPECT_EQ(all[1].number, 2);
    EXPECT_EQ(all[1].changes, "parTubeDiameter: 254 -> 300.5\nparTag: 'a,b' -> \"c\"");
    EXPECT_EQ(all[1].dataset, dataset("2026-03-01T10:00:00Z", 300.5));
    EXPECT_EQ(all[2].user, "tech1");
    ASSERT_TRUE(store_->version(uid, 2));
    EXPECT_EQ(store_->version(uid, 2)->host, "ws-07");
    EXPECT_FALSE(store_->version(uid, 4));
    EXPECT_FALSE(store_->version("006A-6A51-00A3F2", 2));
    EXPECT_FALSE(store_->versions("006A-6A51-00A3F2")[0].time.empty());  // filled in when not given

    EXPECT_FALSE(store_->approved(uid));
    store_->approve(uid, 2);
    EXPECT_EQ(store_->approved(uid), 2);
    store_->approve(uid, 3);
    EXPECT_EQ(store_->approved(uid), 3);
    EXPECT_THROW(store_->approve(uid, 4), StoreError);
    EXPECT_EQ(store_->approved(uid), 3);
    EXPECT_THROW(store_->approve("006A-6A51-00A3F9", 1), StoreError);
    EXPECT_FALSE(store_->approved("006A-6A51-00A3F9"));
}

TEST_P(StoreTest, AuditRecordsComeBackWholeChainedAndFiltered) {
    auto first = record("LT-101", "parTubeDiameter", "254 mm");
    first.session = "s-1";
    first.before = "it's \"250\", mm\nsecond line";
    EXPECT_EQ(store_->append_audit(first), 1);
    auto done = record("LT-101", "parTubeDiameter", "254 mm", "done");
    done.read_back = "254 mm";
    done.refers_to = 1;
    done.time = "2026-03-02T00:00:00.000Z";
    EXPECT_EQ(store_->append_audit(done), 2);
    auto other = record("LT-102", "parDistanceUnit", "m");
    other.uid = "006A-6A51-00A3F2";
    other.time = "";  // the store's clock
    EXPECT_EQ(store_->append_audit(other), 3);

    const auto all = store_->audit({});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].before, first.before);
    EXPECT_EQ(all[0].session, "s-1");
    EXPECT_EQ(all[0].prev_hash, std::string(host::store::kFirstPrevHash));
    EXPECT_EQ(all[1].prev_hash, all[0].hash);
    EXPECT_EQ(all[2].prev_hash, all[1].hash);
    EXPECT_EQ(all[1].refers_to, 1);
    EXPECT_EQ(all[1].read_back, "254 mm");
    EXPECT_EQ(all[0].hash, host::store::audit_hash(all[0]));
    EXPECT_FALSE(all[2].time.empty());

    EXPECT_EQ(store_->audit({"LT-102", ""}).size(), 1u);
    EXPECT_EQ(store_->audit({"006A-6A51-00A3F1", ""}).size(), 2u);
    // The inventory's tag now finds the records written under the old one.
    store_->record_device(device("006A-6A51-00A3F1", "LT-201"));
    EXPECT_EQ(store_->audit({"LT-201", ""}).size(), 2u);
    EXPECT_EQ(store_->audit({"LT-999", ""}).size(), 0u);
    EXPECT_EQ(store_->audit({"LT-101", "2026-03-02"}).size(), 1u);
    EXPECT_EQ(store_->audit({"LT-101", "2026-03-01T08:15:02Z"}).size(), 2u);
    EXPECT_EQ(store_->audit({"LT-101", "2026-03-01T08:15:03"}).size(), 1u);
    EXPECT_THROW(store_->audit({"", "yesterday"}), StoreError);

    // A value holding a NUL character: kept whole in the file; the server's texts cannot hold it,
    // so there it is refused rather than cut (and the chain left as it was).
    auto nul = record("LT-101", "parTag", std::string("A\0B", 3));
    if (GetParam() == "sqlite") {
        EXPECT_EQ(store_->append_audit(nul), 4);
        EXPECT_EQ(store_->audit({}).back().written, std::string("A\0B", 3));
    } else {
        EXPECT_THROW(store_->append_audit(nul), StoreError);
    }
    const auto records = GetParam() == "sqlite" ? 4 : 3;

    const auto check = store_->verify_audit();
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.records, records);
    EXPECT_EQ(check.last_seq, records);
    EXPECT_EQ(check.last_hash, store_->audit({}).back().hash);
}

// What someone with access to the database may do to the trail, and the record the check names.
struct Tamper {
    const char* what;
    std::function<std::string(const std::vector<AuditRecord>&)> sql;
    std::int64_t first_bad;
    const char* problem;
};

TEST_P(StoreTest, VerifyNamesTheFirstRecordThatBreaksTheChain) {
    const std::vector<Tamper> cases = {
        {"a changed value", [](auto&) { return "UPDATE audit SET value_written = '255 mm' WHERE seq = 3"; }, 3,
         "does not match its hash"},
        {"a changed outcome", [](auto&) { return "UPDATE audit SET outcome = 'done' WHERE seq = 5"; }, 5,
         "does not match its hash"},
        {"a removed record", [](auto&) { return "DELETE FROM audit WHERE seq = 3"; }, 4, "record 3 is missing"},
        {"the first removed", [](auto&) { return "DELETE FROM audit WHERE seq = 1"; }, 2, "record 1 is missing"},
        {"two removed", [](auto&) { return "DELETE FROM audit WHERE seq IN (2, 3)"; }, 4, "records 2 to 3 are missing"},
        {"two swapped",
         [](auto&) {
             return "UPDATE audit SET seq = 100 WHERE seq = 2; UPDATE audit SET seq = 2 WHERE seq = 4; "
                    "UPDATE audit SET seq = 4 WHERE seq = 100";
         },
         2, "does not match its hash"},
        {"a removed record, the rest renumbered",
         [](auto&) { return "DELETE FROM audit WHERE seq = 3; UPDATE audit SET seq = 3 WHERE seq = 4; UPDATE audit SET seq = 4 WHERE seq = 5"; },
         3, "does not match its hash"},
        {"a record copied to the end",
         [](auto&) {
             return "INSERT INTO audit SELECT 6, time, user_name, session, host_name, uid, tag, action, variable, "
                    "value_before, value_written, value_read_back, outcome, refers_to, prev_hash, hash FROM audit WHERE seq = 5";
         },
         6, "does not match its hash"},
        {"a record put before the first",
         [](auto&) {
             return "INSERT INTO audit SELECT 0, time, user_name, session, host_name, uid, tag, action, variable, "
                    "value_before, value_written, value_read_back, outcome, refers_to, prev_hash, hash FROM audit WHERE seq = 1";
         },
         0, "numbered before the first record"},
        {"a changed record given its new hash",
         [](const std::vector<AuditRecord>& r) {
             auto changed = r[2];
             changed.written = "255 mm";
             return "UPDATE audit SET value_written = '255 mm', hash = '" + host::store::audit_hash(changed) +
                    "' WHERE seq = 3";
         },
         4, "does not follow record 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto where = be_->fresh_store("tamper");
        auto store = host::store::open_store(where);
        for (int i = 1; i <= 5; ++i) store->append_audit(record("LT-101", "parTubeDiameter", std::to_string(250 + i) + " mm"));
        ASSERT_EQ(store->verify_audit().problem, "");
        be_->exec(where, c.sql(store->audit({})));
        const auto check = store->verify_audit();
        EXPECT_EQ(check.first_bad, c.first_bad) << check.problem;
        EXPECT_NE(check.problem.find(c.problem), std::string::npos) << check.problem;
        // The command says the same, exit status 1.
        const auto run = test::run_ddhost("--db '" + where + "' audit verify");
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("broken at record " + std::to_string(c.first_bad) + ": "), std::string::npos) << run.out;
    }
}

TEST_P(StoreTest, WritersInSeveralProcessesLoseNothingAndKeepOneChain) {
    constexpr int kWriters = 2, kEach = 200;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                auto store = host::store::open_store(where_);
                for (int i = 0; i < kEach; ++i)
                    store->append_audit(record("LT-" + std::to_string(w), "parTubeDiameter", std::to_string(i)));
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    const auto all = store_->audit({});
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters * kEach));
    std::set<std::string> seen;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].seq, static_cast<std::int64_t>(i + 1));
        seen.insert(all[i].tag + "/" + all[i].written);
    }
    EXPECT_EQ(seen.size(), all.size());
    const auto check = store_->verify_audit();
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.records, kWriters * kEach);
}

TEST_P(StoreTest, AStoreOfTheFirstSchemaIsMigratedAndANewerOneRefused) {
    // A store as the first schema left it, with a record.
    const auto where = be_->fresh_store("schema1");
    be_->exec(where, "CREATE TABLE store_schema (version INTEGER NOT NULL); INSERT INTO store_schema (version) VALUES (1)");
    be_->exec(where, be_->migrations().at(0));
    auto r = record("LT-101", "parTubeDiameter", "254 mm");
    r.seq = 1;
    r.prev_hash = std::string(host::store::kFirstPrevHash);
    const auto hash = host::store::audit_hash(r);
    be_->exec(where, "INSERT INTO devices VALUES ('006A-6A51-00A3F1', 'LT-101', 106, 27217, 4, 41969, 'sim', 1, "
                     "'2026-03-01T08:00:00.000Z', '2026-03-01T08:00:00.000Z')");
    be_->exec(where, "INSERT INTO audit VALUES (1, '" + r.time + "', 'tech1', '', 'ws-07', '" + r.uid +
                         "', 'LT-101', 'set', 'parTubeDiameter', '250 mm', '254 mm', '', 'pending', 0, '" + r.prev_hash +
                         "', '" + hash + "')");
    {
        auto store = host::store::open_store(where);
        EXPECT_EQ(be_->query_int(where, "SELECT version FROM store_schema"),
                  static_cast<long long>(be_->migrations().size()));
        ASSERT_TRUE(store->find_device("LT-101"));
        EXPECT_EQ(store->find_device("LT-101")->device_id, 41969);
        EXPECT_EQ(store->verify_audit().problem, "");
        EXPECT_EQ(store->append_audit(record("LT-101", "parTubeDiameter", "255 mm")), 2);
        EXPECT_EQ(store->verify_audit().problem, "");
    }
    // Opened again: nothing to do.
    host::store::open_store(where);
    EXPECT_EQ(be_->query_int(where, "SELECT count(*) FROM store_schema"), 1);

    be_->exec(where, "UPDATE store_schema SET version = 99");
    const auto open_files = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
        return n;
    };
    const auto files_before = open_files();
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            host::store::open_store(where);
            FAIL() << "a store of a newer schema was opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::Usage);
            EXPECT_NE(std::string(e.what()).find("schema 99, newer"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(open_files(), files_before) << "a refused store kept its file or connection open";
    EXPECT_EQ(be_->query_int(where, "SELECT version FROM store_schema"), 99);
    EXPECT_EQ(be_->query_int(where, "SELECT count(*) FROM audit"), 2);
    const auto run = test::run_ddhost("--db '" + where + "' audit list");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("newer"), std::string::npos) << run.err;
}

// A CSV text's records, as a reader that keeps to RFC 4180 sees them.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto& field = rows.back().back();
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.emplace_back(1);
            ++i;
        } else {
            field += c;
        }
    }
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

TEST_P(StoreTest, AuditListPrintsEveryValueAsItWasInCsvAndJson) {
    const std::vector<std::string> awkward = {"1,5 m", "say \"254\"", "two\nlines", "\"", ",", " padded ", "plain", ""};
    for (const auto& value : awkward) {
        auto r = record("LT-101", "parTag", value);
        r.before = value + "x";
        store_->append_audit(r);
    }
    store_->append_audit(record("LT-102", "parTag", "other device"));

    const auto csv = test::run_ddhost("--db '" + where_ + "' audit list LT-101 --csv");
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = parse_csv(csv.out);
    ASSERT_EQ(rows.size(), awkward.size() + 1) << csv.out;
    ASSERT_EQ(rows[0].size(), 16u);
    EXPECT_EQ(rows[0][10], "written");
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        ASSERT_EQ(rows[i + 1].size(), 16u) << csv.out;
        EXPECT_EQ(rows[i + 1][0], std::to_string(i + 1));
        EXPECT_EQ(rows[i + 1][10], awkward[i]);
        EXPECT_EQ(rows[i + 1][9], awkward[i] + "x");
    }

    const auto json = test::run_ddhost("--db '" + where_ + "' audit list --json --since 2026-03-01");
    ASSERT_EQ(json.status, 0) << json.err;
    const auto list = nlohmann::json::parse(json.out);
    ASSERT_EQ(list.size(), awkward.size() + 1);
    EXPECT_EQ(list[2]["written"], "two\nlines");
    EXPECT_EQ(list[8]["tag"], "LT-102");

    const auto text = test::run_ddhost("--db '" + where_ + "' audit list LT-102");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("9 2026-03-01T08:15:02.125Z tech1@ws-07 LT-102 set parTag: 250 mm -> other device: pending"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\n1 record\n"), std::string::npos) << text.out;

    const auto whole = test::run_ddhost("--db '" + where_ + "' audit verify");
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_NE(whole.out.find("whole: 9 records, the last 9 with hash " + store_->audit({}).back().hash), std::string::npos)
        << whole.out;

    // Bad input: one line, exit status 2.
    for (const std::string args : {"audit list --since yesterday", "audit list --json --csv", "audit"}) {
        const auto run = test::run_ddhost("--db '" + where_ + "' " + args);
        EXPECT_EQ(run.status, 2) << args << ": " << run.out << run.err;
    }
}

// A write's two records: the one that announces it, then its completion. A process that dies between
// the two (killed here, as a crash or a power cut would leave it) leaves the first alone: the chain
// stays whole, later writes chain on, and the trail says the outcome is unknown.
TEST_P(StoreTest, AWriteCutOffBetweenItsTwoRecordsStaysPendingAndTheChainWhole) {
    EXPECT_EQ(store_->append_audit(record("LT-101", "parTubeDiameter", "254 mm")), 1);
    auto done = record("LT-101", "parTubeDiameter", "254 mm", "done");
    done.read_back = "254 mm";
    done.refers_to = 1;
    EXPECT_EQ(store_->append_audit(done), 2);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            auto store = host::store::open_store(where_);
            store->append_audit(record("LT-101", "parTubeDiameter", "255 mm"));
        } catch (...) {
            ::_exit(1);
        }
        ::kill(::getpid(), SIGKILL);  // no completion, no clean close
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer did not get as far as its record";

    auto store = host::store::open_store(where_);
    EXPECT_EQ(store->append_audit(record("LT-101", "parTubeDiameter", "256 mm")), 4);
    auto later = record("LT-101", "parTubeDiameter", "256 mm", "done");
    later.refers_to = 4;
    EXPECT_EQ(store->append_audit(later), 5);

    const auto check = store->verify_audit();
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.records, 5);
    EXPECT_EQ(check.not_completed, 1);
    const auto all = store->audit({});
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[2].outcome, "pending");
    EXPECT_EQ(all[2].written, "255 mm");

    const auto verify = test::run_ddhost("--db '" + where_ + "' audit verify");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("whole: 5 records, the last 5"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("\n1 write announced and never completed"), std::string::npos) << verify.out;
    const auto list = test::run_ddhost("--db '" + where_ + "' audit list");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("250 mm -> 255 mm: pending, never completed: outcome unknown\n"), std::string::npos)
        << list.out;
    // The writes that were completed say so by their completion, not as unknown.
    EXPECT_EQ(list.out.find("254 mm: pending, never"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("256 mm: pending, never"), std::string::npos) << list.out;
}

// A chain longer than the batches it is read in, made directly in the database, continued by the
// store: whole, and a record changed far in is the one named.
TEST_P(StoreTest, ALongChainVerifiesWholeAndABadRecordFarInIsNamed) {
    constexpr int kRecords = 12000;
    std::string sql = "BEGIN;";
    std::string prev(host::store::kFirstPrevHash);
    for (int seq = 1; seq <= kRecords; ++seq) {
        const bool pending = seq % 2 == 1;
        auto r = record("LT-101", "parTubeDiameter", std::to_string(250 + seq % 100) + " mm", pending ? "pending" : "done");
        r.seq = seq;
        r.refers_to = pending ? 0 : seq - 1;
        r.prev_hash = prev;
        r.hash = host::store::audit_hash(r);
        prev = r.hash;
        sql += (seq % 1000 == 1 ? " INSERT INTO audit VALUES " : ", ") + ("(" + std::to_string(seq) + ", '" + r.time +
               "', 'tech1', '', 'ws-07', '" + r.uid + "', 'LT-101', 'set', 'parTubeDiameter', '250 mm', '" + r.written +
               "', '', '" + r.outcome + "', " + std::to_string(r.refers_to) + ", '" + r.prev_hash + "', '" + r.hash + "')");
        if (seq % 1000 == 0) sql += ";";
    }
    be_->exec(where_, sql + " COMMIT;");
    EXPECT_EQ(store_->append_audit(record("LT-101", "parTubeDiameter", "300 mm")), kRecords + 1);

    auto check = store_->verify_audit();
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.records, kRecords + 1);
    EXPECT_EQ(check.last_seq, kRecords + 1);
    EXPECT_EQ(check.last_hash, store_->audit({}).back().hash);
    EXPECT_EQ(check.not_completed, 1);

    be_->exec(where_, "UPDATE audit SET value_before = '251 mm' WHERE seq = 7001");
    check = store_->verify_audit();
    EXPECT_EQ(check.first_bad, 7001) << check.problem;
    EXPECT_NE(check.problem.find("does not match its hash"), std::string::npos) << check.problem;
    EXPECT_EQ(check.last_seq, 7000);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"), param_name);

TEST(PgStore, ThePasswordIsNeverShown) {
    EXPECT_EQ(host::store::pg_describe("postgresql://plant:s3cret@db.example:5433/plant?password=other&sslmode=require"),
              "postgresql://plant@db.example:5433/plant");
    EXPECT_EQ(host::store::pg_describe("postgresql:///plant?host=/run/pg&port=5432&password=s3cret"),
              "postgresql:///plant?host=/run/pg&port=5432");
    auto& server = PgServer::get();
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    PgBackend be;
    auto url = be.fresh_store("password");
    url.replace(url.find("ddhost@"), 7, "ddhost:s3cret@");
    const auto store = host::store::open_store(url);
    EXPECT_EQ(store->describe().find("s3cret"), std::string::npos) << store->describe();
    EXPECT_NE(store->describe().find("ddhost@"), std::string::npos) << store->describe();
    // Nor in what a failure says.
    auto missing = url;
    missing.replace(missing.find("/store_"), 7, "/nosuchdb_");
    try {
        host::store::open_store(missing);
        FAIL() << "opened a database that is not there";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    const auto run = test::run_ddhost("--db '" + missing + "' audit verify");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    EXPECT_EQ(test::run_ddhost("--db 'postgresql://x/y?nonsense=1' audit verify").status, 2);
}

// SQLite's files as the store uses them, through a file system layer that counts the syncs it asks
// of the disk (the process's default, while a test holds it).
class SyncCounter {
public:
    SyncCounter() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "sync-counter";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.xOpen = &open;
        vfs_.pAppData = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~SyncCounter() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    // The syncs since the last call.
    int take() { return std::exchange(syncs_, 0); }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        SyncCounter* counter;
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
        auto* self = static_cast<SyncCounter*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->counter = self;
        f->base.pMethods = nullptr;
        const int rc = self->base_->xOpen(self->base_, name, f->real, flags, out);
        if (f->real->pMethods) f->base.pMethods = &methods();
        return rc;
    }
    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods m = {
            3,
            [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
                return real(f)->pMethods->xWrite(real(f), b, n, at);
            },
            [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
            [](sqlite3_file* f, int flags) {
                ++reinterpret_cast<File*>(f)->counter->syncs_;
                return real(f)->pMethods->xSync(real(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
            [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
            [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
            [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
            [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
            [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
            [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
            [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
                return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
            },
            [](sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); },
            [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
            [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
            [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return real(f)->pMethods->xFetch(real(f), at, n, p); },
            [](sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); },
        };
        return m;
    }
    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    int syncs_ = 0;
};

// The record that announces a write is on the disk before the call returns (the write goes out
// after it); its completion is committed without waiting for the disk, and the next record that
// announces a write syncs it with its own. Every other change of the store is synced.
TEST(SqliteStore, AnAnnouncedWriteIsOnTheDiskItsCompletionRidesOnTheNextSync) {
    SyncCounter counter;
    auto store = host::store::open_store((scratch() / "durable.db").string());
    store->append_audit(record("LT-101", "parTubeDiameter", "254 mm"));
    counter.take();
    const struct {
        const char* what;
        std::function<void(host::store::Store&)> write;
        bool synced;
    } steps[] = {
        {"a write announced", [](auto& s) { s.append_audit(record("LT-101", "parTubeDiameter", "255 mm")); }, true},
        {"its completion",
         [](auto& s) {
             auto r = record("LT-101", "parTubeDiameter", "255 mm", "done");
             r.refers_to = 2;
             s.append_audit(r);
         },
         false},
        {"the next write announced", [](auto& s) { s.append_audit(record("LT-101", "parTubeDiameter", "256 mm")); }, true},
        {"another completion",
         [](auto& s) {
             auto r = record("LT-101", "parTubeDiameter", "256 mm", "failed");
             r.refers_to = 4;
             s.append_audit(r);
         },
         false},
        {"a device found", [](auto& s) { s.record_device(device("006A-6A51-00A3F1", "LT-101")); }, true},
        {"a version", [](auto& s) { s.add_version({"006A-6A51-00A3F1", 0, "", "tech1", "ws-07", "{}", ""}); }, true},
        {"its approval", [](auto& s) { s.approve("006A-6A51-00A3F1", 1); }, true},
    };
    for (const auto& step : steps) {
        step.write(*store);
        const int syncs = counter.take();
        if (step.synced)
            EXPECT_GE(syncs, 1) << step.what;
        else
            EXPECT_EQ(syncs, 0) << step.what;
    }
    EXPECT_EQ(store->verify_audit().problem, "");
    EXPECT_EQ(store->audit({}).size(), 5u);

    // The user's choice: no audit record waits for the disk. A value it does not know is refused.
    ::setenv("DDHOST_STORE_SYNC", "deferred", 1);
    {
        auto deferred = host::store::open_store((scratch() / "durable.db").string());
        counter.take();
        deferred->append_audit(record("LT-101", "parTubeDiameter", "257 mm"));
        EXPECT_EQ(counter.take(), 0) << "deferred";
        deferred->record_device(device("006A-6A51-00A3F1", "LT-101"));
        EXPECT_GE(counter.take(), 1) << "a device found, deferred";
    }
    ::setenv("DDHOST_STORE_SYNC", "sometimes", 1);
    try {
        host::store::open_store((scratch() / "durable.db").string());
        ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.kind(), StoreError::Kind::Usage);
        EXPECT_NE(std::string(e.what()).find("DDHOST_STORE_SYNC='sometimes'"), std::string::npos) << e.what();
    }
    ::unsetenv("DDHOST_STORE_SYNC");
    EXPECT_EQ(store->audit({}).size(), 6u);
}

// SQLite's file: created for the user alone, with its folder; what is no store is refused whole.
TEST(SqliteStore, FileAndFolderAreTheUsersAlone) {
    const mode_t old = ::umask(022);
    const auto where = scratch() / "new" / "deeper" / "plant.db";
    {
        auto store = host::store::open_store(where.string());
        store->append_audit(record("LT-101", "parTubeDiameter", "254 mm"));
        EXPECT_EQ(store->describe(), "sqlite:" + where.lexically_normal().string());
        struct stat st {};
        for (const auto* suffix : {"", "-wal", "-shm"}) {
            ASSERT_EQ(::stat((where.string() + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
        ASSERT_EQ(::stat(where.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(where.parent_path().parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    ::umask(old);
    // sqlite: in front names the same file.
    EXPECT_EQ(host::store::open_store("sqlite:" + where.string())->audit({}).size(), 1u);
}

TEST(SqliteStore, WhatIsNoStoreIsRefusedAndLeftAsItWas) {
    const auto text = scratch() / "notes.txt";
    { std::ofstream(text) << "not a database\n"; }
    const auto other = scratch() / "other.db";
    SqliteBackend be;
    be.exec(other.string(), "CREATE TABLE things (a TEXT)");
    struct Case {
        std::string where;
        const char* says;
    };
    for (const auto& c : std::vector<Case>{{text.string(), "not a plant store"},
                                          {other.string(), "not a plant store"},
                                          {scratch().string(), "is a folder"},
                                          {"", "no store named"},
                                          {"mysql://db/plant", "unknown kind of store"}}) {
        SCOPED_TRACE(c.where);
        try {
            host::store::open_store(c.where);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.kind(), StoreError::Kind::Usage);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(test::slurp(text.string()), "not a database\n");
    EXPECT_EQ(be.query_int(other.string(), "SELECT count(*) FROM sqlite_master"), 1);

    // The reading commands make no store where there is none.
    const auto missing = scratch() / "typo.db";
    const auto run = test::run_ddhost("--db '" + missing.string() + "' audit verify");
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("no store"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(missing));
    const auto bad = test::run_ddhost("--db '" + text.string() + "' audit list");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

TEST(StoreDefault, DdhostDbElseXdgDataHomeElseHome) {
    struct Env {
        const char *db, *xdg, *home;
        std::string expected;
    };
    const char* saved[] = {std::getenv("DDHOST_DB"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME")};
    const std::string keep[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
    for (const auto& e : std::vector<Env>{{"/plant/x.db", "/xdg", "/home/t", "/plant/x.db"},
                                          {"", "/xdg", "/home/t", "/xdg/ddhost/plant.db"},
                                          {nullptr, "relative", "/home/t", "/home/t/.local/share/ddhost/plant.db"},
                                          {nullptr, nullptr, "/home/t", "/home/t/.local/share/ddhost/plant.db"}}) {
        const auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
        set("DDHOST_DB", e.db);
        set("XDG_DATA_HOME", e.xdg);
        set("HOME", e.home);
        EXPECT_EQ(host::store::default_store(), e.expected);
    }
    const char* names[] = {"DDHOST_DB", "XDG_DATA_HOME", "HOME"};
    for (int i = 0; i < 3; ++i) saved[i] ? ::setenv(names[i], keep[i].c_str(), 1) : ::unsetenv(names[i]);
}

TEST(AuditChain, EveryFieldCountsAndFieldsDoNotRunIntoEachOther) {
    AuditRecord base = record("LT-101", "parTubeDiameter", "254 mm");
    base.seq = 7;
    base.prev_hash = std::string(host::store::kFirstPrevHash);
    const auto h = host::store::audit_hash(base);
    // The hash trails already written hold: the encoding never changes.
    EXPECT_EQ(h, "2c2a50df04840e743022ed507aea82de37e367c434a255c0333c76c335b04a98");
    std::set<std::string> hashes{h};
    std::vector<std::function<void(AuditRecord&)>> changes = {
        [](AuditRecord& r) { r.seq = 8; },           [](AuditRecord& r) { r.prev_hash[0] = '1'; },
        [](AuditRecord& r) { r.time += "0"; },       [](AuditRecord& r) { r.user = "tech2"; },
        [](AuditRecord& r) { r.session = "s"; },     [](AuditRecord& r) { r.host = "ws-08"; },
        [](AuditRecord& r) { r.uid = "x"; },         [](AuditRecord& r) { r.tag = "LT-102"; },
        [](AuditRecord& r) { r.action = "table"; },  [](AuditRecord& r) { r.variable = "parX"; },
        [](AuditRecord& r) { r.before = "251 mm"; }, [](AuditRecord& r) { r.written = "255 mm"; },
        [](AuditRecord& r) { r.read_back = "1"; },   [](AuditRecord& r) { r.outcome = "done"; },
        [](AuditRecord& r) { r.refers_to = 1; },
        // The same characters, split otherwise between two neighbours.
        [](AuditRecord& r) { r.user = "tech1w"; r.host = "s-07"; },
        [](AuditRecord& r) { r.before = "250 mm2"; r.written = "54 mm"; },
    };
    for (const auto& change : changes) {
        auto r = base;
        change(r);
        hashes.insert(host::store::audit_hash(r));
    }
    EXPECT_EQ(hashes.size(), changes.size() + 1);
    EXPECT_EQ(host::store::audit_hash(base), h);  // and the same record, the same hash
}

TEST(AuditChain, SinceTakesDatesAndTimesAndRefusesTheRest) {
    EXPECT_EQ(host::store::normalise_since("2026-03-01"), "2026-03-01");
    EXPECT_EQ(host::store::normalise_since("2026-03-01T08:15Z"), "2026-03-01T08:15");
    EXPECT_EQ(host::store::normalise_since("2026-03-01 08:15:02"), "2026-03-01T08:15:02");
    EXPECT_EQ(host::store::normalise_since("2026-03-01T08:15:02.125Z"), "2026-03-01T08:15:02.125");
    for (const auto* bad : {"yesterday", "2026-3-1", "2026-13-01", "2026-03-01T25:00", "2026-03-01T08", "'; DROP TABLE audit; --"})
        EXPECT_THROW(host::store::normalise_since(bad), StoreError) << bad;
}

}  // namespace store_tests

namespace store_tests {

// The stores' libraries (SQLite, the PostgreSQL client and what it brings) are loaded by the
// commands that keep records alone. (OpenSSL's libcrypto is not among them: every command has it,
// for the secured HART-IP transport.)
TEST(StoreLibrary, OnlyTheCommandsThatKeepRecordsLoadIt) {
    const auto db = (scratch() / "loaded.db").string();
    host::store::open_store(db)->append_audit(record("LT-101", "parTubeDiameter", "254 mm"));
    struct Case {
        std::string command;
        bool loads;
    };
    for (const auto& c : std::vector<Case>{{"info", false}, {"--help", false}, {"--db '" + db + "' audit verify", true}}) {
        const auto log = (scratch() / "loader.log").string();
        const std::string line = "LD_DEBUG=libs '" + std::string(DD_TEST_DDHOST) + "' --component '" + DD_TEST_COMPONENT +
                                 "' " + c.command + " >/dev/null 2>'" + log + "'";
        ASSERT_EQ(std::system(line.c_str()), 0) << c.command;
        const auto text = test::slurp(log);
        ASSERT_NE(text.find("libstdc++"), std::string::npos) << c.command << ": no loader log";
        for (const auto* part : {"ddhost_store.so", "libsqlite3", "libpq"})
            EXPECT_EQ(text.find(part) != std::string::npos, c.loads) << c.command << ": " << part;
    }
}

}  // namespace store_tests
