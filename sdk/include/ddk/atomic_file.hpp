// Writing a file so that a reader never sees half of it: the text goes to a hidden file beside the
// target (".NAME.tmp.PID"), is synced and renamed over the target. A target that is a device or a
// pipe (/dev/stdout, a fifo) is written in place instead, never replaced. Used by the component's
// registration, the host's data sets and the simulator's state file alike.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace ddk {

namespace detail {

inline bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace detail

// Replaces the file at `path` by `text`. Throws std::system_error with the cause (EISDIR for a
// folder); the target is left as it was when anything fails.
inline void replace_file(const std::string& path, std::string_view text) {
    auto fail = [](int error) { throw std::system_error(error, std::generic_category()); };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(errno);
        const bool ok = detail::write_all(fd, text);
        const int error = errno;
        ::close(fd);
        if (!ok) fail(error);
        return;
    }
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temp = dir + "." + name + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(errno);
    bool ok = detail::write_all(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        fail(error);
    }
}

}  // namespace ddk
