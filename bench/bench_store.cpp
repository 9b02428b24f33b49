// The plant store: audit records appended to an SQLite store (a write transaction that reads the
// last hash and commits: a record that announces a write synced to the disk, its completion not;
// goal 1 ms a record), what one sync of the disk costs in the same folder, and the check of a chain
// of 10^6 records (goal 10 s). The files are made in $TMPDIR (else /tmp) and removed afterwards; the
// label names the folder's file system (on tmpfs nothing reaches a disk, and the figures say
// nothing of one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The file system a folder is on, as /proc/mounts names it ("ext4", "tmpfs"), with the folder.
std::string file_system(const fs::path& folder) {
    std::string best, type;
    std::ifstream mounts("/proc/mounts");
    std::string device, point, kind, rest;
    const auto where = fs::weakly_canonical(folder).string();
    while (mounts >> device >> point >> kind && std::getline(mounts, rest)) {
        const bool under = where == point || where.rfind(point == "/" ? point : point + "/", 0) == 0;
        if (under && point.size() >= best.size()) best = point, type = kind + " (" + device + ")";
    }
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) == 0 && st.f_type == 0x01021994) type = "tmpfs: no disk";
    return (type.empty() ? "unknown file system" : type) + " in " + folder.string();
}

// Records as a write leaves them: state.range(0) 0 alternates a pending record (synced) and its
// completion (not), 1 appends pending records alone, 2 completions alone; 3 alternates them with
// DDHOST_STORE_SYNC=deferred (nothing synced: the trade the README describes).
void BM_AuditAppendSqlite(benchmark::State& state) {
    const auto file = scratch("append.db");
    const auto kind = state.range(0);
    if (kind == 3) ::setenv("DDHOST_STORE_SYNC", "deferred", 1);
    {
        auto store = host::store::open_store(file.string());
        ::unsetenv("DDHOST_STORE_SYNC");
        store->append_audit(sample(0));
        int i = 0;
        for (auto _ : state) {
            ++i;
            const bool pending = kind == 0 || kind == 3 ? i % 2 == 1 : kind == 1;
            auto r = sample(i);
            r.outcome = pending ? "pending" : "done";
            r.refers_to = pending ? 0 : 1;
            benchmark::DoNotOptimize(store->append_audit(r));
        }
        state.counters["records"] = static_cast<double>(i);
    }
    state.SetLabel(file_system(file.parent_path()));
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_AuditAppendSqlite)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->ArgName("kind")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Opening a store that is there (what each ddhost command that writes does once, at its first
// record): the file, the write-ahead log, the schema's version read.
void BM_StoreOpenSqlite(benchmark::State& state) {
    const auto file = scratch("open.db");
    host::store::open_store(file.string())->append_audit(sample(0));
    for (auto _ : state) benchmark::DoNotOptimize(host::store::open_store(file.string()));
    state.SetLabel(file_system(file.parent_path()));
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_StoreOpenSqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One sync of the disk where the store is: 4 KiB written over the file's start, then fdatasync
// (what a commit of the write-ahead log asks of the disk once the log is in use), and appended at
// its end, then fsync (what the log asks while it grows).
void BM_DiskSync(benchmark::State& state) {
    const auto file = scratch("sync.test");
    const bool append = state.range(0) != 0;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot create the file");
        return;
    }
    std::string block(4096, 'x');
    off_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, block.data(), block.size(), append ? at : 0) != static_cast<ssize_t>(block.size()) ||
            (append ? ::fsync(fd) : ::fdatasync(fd)) != 0)
            state.SkipWithError("cannot write or sync");
        at += 4096;
    }
    ::close(fd);
    state.SetLabel(file_system(file.parent_path()));
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_DiskSync)->Arg(0)->Arg(1)->ArgName("append")->Unit(benchmark::kMicrosecond)->UseRealTime();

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
        // The peak resident size counted from here (Linux: 5 into clear_refs resets it): the check
        // reads the chain row by row, its memory does not grow with the trail.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        for (auto _ : state) {
            const auto check = store->verify_audit();
            if (!check.problem.empty() || check.records != n) state.SkipWithError(("the chain: " + check.problem).c_str());
        }
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) state.counters["peak_rss_kib"] = std::stod(line.substr(6));
    }
    state.counters["records"] = static_cast<double>(n);
    fs::remove_all(file.parent_path());
}
BENCHMARK(BM_VerifyAudit)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
