// Starts the simulator program (ktvsim) in the background for a test and reads its start line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test {

struct StartedProcess {
    pid_t pid = -1;
    std::string start_line;  // the first line it printed (empty when none came within 5 s)
};

// Runs ktvsim with `args` (after the program's name); its standard error goes to `err` when given
// (created 0600), else stays the test's.
inline StartedProcess start_ktvsim(std::vector<std::string> args, const std::string& err = {}) {
    StartedProcess started;
    int out[2];
    if (::pipe(out) != 0) return started;
    args.insert(args.begin(), DD_TEST_KTVSIM);
    started.pid = ::fork();
    if (started.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (!err.empty()) {
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(DD_TEST_KTVSIM, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') started.start_line += c;
    ::close(out[0]);
    return started;
}

// Stops a process started so (SIGTERM) and waits for it; the pid becomes -1.
inline void stop_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace test
