// A PostgreSQL server for the tests that need one (the store's, the plant's), started once per test
// process.
#pragma once

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tool.hpp"

namespace test {

// A PostgreSQL server of this test process's own: Debian's server programs, run as an unprivileged
// user (the server refuses root; as root the tests use `nobody`), listening on a Unix socket in a
// private temporary folder only, stopped when the process ends (also after a failed test). The data
// folder initdb makes is kept in the build tree and copied for each process, which is much faster
// than making it again.
class PgServer {
public:
    static PgServer& get() {
        static PgServer server;
        return server;
    }
    const std::string& skip_reason() const { return skip_; }
    std::string url(const std::string& db) const {
        return "postgresql://ddhost@/" + db + "?host=" + dir_ + "&port=" + std::to_string(port_);
    }
    // A new empty database on the server, by its URL; empty (with `why` said) when it cannot be made.
    std::string fresh_database(const std::string& prefix, std::string* why = nullptr) const {
        static int n = 0;
        const std::string db = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        PGconn* c = PQconnectdb(url("postgres").c_str());
        std::string error;
        if (PQstatus(c) != CONNECTION_OK) {
            error = PQerrorMessage(c);
        } else {
            PGresult* r = PQexec(c, ("CREATE DATABASE " + db).c_str());
            if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
            PQclear(r);
        }
        PQfinish(c);
        if (why) *why = error;
        return error.empty() ? url(db) : std::string();
    }
    ~PgServer() {
        if (::getpid() != owner_ || dir_.empty()) return;
        if (started_) sh(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    static int sh(const std::string& command) {
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    PgServer() : owner_(::getpid()) {
        std::vector<std::string> bins;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec))
            if (std::filesystem::exists(e.path() / "bin" / "pg_ctl") && std::filesystem::exists(e.path() / "bin" / "initdb"))
                bins.push_back((e.path() / "bin").string());
        if (bins.empty()) {
            skip_ = "no PostgreSQL server programs (/usr/lib/postgresql/*/bin): install the package postgresql";
            return;
        }
        std::sort(bins.begin(), bins.end());
        bin_ = bins.back();
        std::string user;
        if (::geteuid() == 0) {
            user = "nobody";
            if (!::getpwnam(user.c_str())) {
                skip_ = "running as root and there is no user 'nobody' to run the PostgreSQL server as";
                return;
            }
            as_user_ = "runuser -u " + user + " -- ";
        }
        char folder[] = "/tmp/ddhost-pg.XXXXXX";
        if (!::mkdtemp(folder)) {
            skip_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return;
        }
        dir_ = folder;
        if (!user.empty()) {
            const passwd* pw = ::getpwnam(user.c_str());
            if (::chown(folder, pw->pw_uid, pw->pw_gid) != 0) {
                skip_ = std::string("cannot give the temporary folder to nobody: ") + std::strerror(errno);
                return;
            }
        }
        const auto kept = std::filesystem::path(DD_TEST_BUILD_DIR) / "tmp" / ("pg-data-" + std::filesystem::path(bin_).parent_path().filename().string());
        if (std::filesystem::exists(kept / "PG_VERSION")) {
            if (sh("cp -a '" + kept.string() + "' " + dir_ + "/data") != 0) {
                skip_ = "cannot copy the kept data folder " + kept.string();
                return;
            }
        } else {
            if (sh(as_user_ + bin_ + "/initdb -D " + dir_ + "/data -A trust -U ddhost --no-sync -E UTF8 --locale=C >" +
                   dir_ + "/initdb.log 2>&1") != 0) {
                skip_ = "initdb failed: " + test::slurp(dir_ + "/initdb.log");
                return;
            }
            // Kept for the next processes: copied whole, then renamed into place (a process that
            // loses the race keeps its own copy).
            const auto part = kept.string() + ".part." + std::to_string(::getpid());
            if (sh("cp -a " + dir_ + "/data '" + part + "'") == 0) std::filesystem::rename(part, kept, ec);
            std::filesystem::remove_all(part, ec);
        }
        port_ = free_port();
        const int rc = sh(as_user_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"-k " + dir_ +
                          " -c listen_addresses='' -p " + std::to_string(port_) + " -F\" start >/dev/null 2>&1");
        if (rc != 0) {
            skip_ = "the PostgreSQL server did not start: " + test::slurp(dir_ + "/server.log");
            return;
        }
        started_ = true;
    }

    // A port no one listens on now: it names the server's socket (the server listens on no port).
    static int free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = 55432;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }

    pid_t owner_;
    std::string skip_, bin_, as_user_, dir_;
    int port_ = 0;
    bool started_ = false;
};

}  // namespace test
