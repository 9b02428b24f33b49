// The plant store: one audit record appended to an SQLite store (a write transaction that reads
// the last hash and commits to the disk; goal 1 ms), and the check of a chain of 10^6 records
// (goal 10 s). The files are made in $TMPDIR (else /tmp) and removed afterwards.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/store/chain.hpp"
#include "host/store/store.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("ddhost-bench-store." + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

host::store::AuditRecord sample(int i) {
    host::store::AuditRecord r;
    r.time = "2026-03-01T08:15:02.125Z";
    r.user = "tech1";
    r.host = "ws-07";
    r.uid = "006A-6A51-00A3F1";
    r.tag = "LT-101";
    r.action = "set";
    r.variable = "parTubeDiameter";
    r.before = "250 mm";
    r.written = std::to_string(250 + i % 100) + " mm";
    r.outcome = i % 2 ? "done" : "pending";
    r.refers_to = i % 2 ? i - 1 : 0;
    return r;
}

void BM_AuditAppendSqlite(benchmark::State& state) {
    const auto file = scratch("append.db");
    {
        auto store = host::store::open_store(file.string());
        int i = 0;
        for (auto _ : state) benchmark::DoNotOptimize(store->append_audit(sample(++i)));
        state.counters["records"] = static_cast<double>(i);
    }
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_AuditAppendSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A store of `n` records made in one transaction (the chain as append_audit makes it), then checked.
void BM_VerifyAudit(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(state.range(0));
    const auto file = scratch("verify.db");
    host::store::open_store(file.string());  // the schema
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO audit (seq, time, user_name, session, host_name, uid, tag, action, variable, "
                           "value_before, value_written, value_read_back, outcome, refers_to, prev_hash, hash) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                           -1, &st, nullptr);
        std::string prev(host::store::kFirstPrevHash);
        for (std::int64_t seq = 1; seq <= n; ++seq) {
            auto r = sample(static_cast<int>(seq));
            r.seq = seq;
            r.prev_hash = prev;
            r.hash = host::store::audit_hash(r);
            prev = r.hash;
            int i = 0;
            sqlite3_bind_int64(st, ++i, r.seq);
            for (const std::string* f : {&r.time, &r.user, &r.session, &r.host, &r.uid, &r.tag, &r.action, &r.variable,
                                         &r.before, &r.written, &r.read_back, &r.outcome})
                sqlite3_bind_text(st, ++i, f->c_str(), static_cast<int>(f->size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, ++i, r.refers_to);
            sqlite3_bind_text(st, ++i, r.prev_hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, ++i, r.hash.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        auto store = host::store::open_store(file.string());
        for (auto _ : state) {
            const auto check = store->verify_audit();
            if (!check.problem.empty() || check.records != n) state.SkipWithError(("the chain: " + check.problem).c_str());
        }
    }
    state.counters["records"] = static_cast<double>(n);
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_VerifyAudit)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
