// Writing a file so that a reader never sees half of it: the text goes to a hidden file beside the
// target (".NAME.tmp.PID", created exclusively), is synced and renamed over the target. A target that is a device or a
// pipe (/dev/stdout, a fifo) is written in place instead, never replaced. Used by the component's
// registration, the host's data sets and the simulator's state file alike.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The file a path names after its symbolic links (up to 40), relative links read against the folder
// of the link; a dangling link gives the path it points to. Throws std::system_error (ELOOP).
inline std::string resolve_links(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) throw std::system_error(ELOOP, std::generic_category());
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) throw std::system_error(errno, std::generic_category());
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target[0] == '/') {
            path = target;
        } else {
            const auto slash = path.rfind('/');
            path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
        }
    }
}

namespace detail {

// The mode a new file gets: 0666 less the process's file-creation mask (read without changing it).
inline mode_t new_file_mode() {
    mode_t mask = 077;  // when the mask cannot be read, a file only its owner reads
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "Umask:", 6) == 0) {
                mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
                break;
            }
        std::fclose(f);
    }
    return 0666 & ~mask;
}

// Removes the temporary files ".NAME.tmp.PID" beside `dir`/NAME that a process killed while writing
// NAME left behind: only those whose process is gone.
inline void remove_stale_temporaries(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    const std::string prefix = "." + name + ".tmp.";
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = entry.substr(prefix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
        struct stat st {};
        const std::string stale = dir + entry;
        if (::lstat(stale.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(stale.c_str());
    }
    ::closedir(d);
}

}  // namespace detail

// Replaces the file at `path` by `text`. A symbolic link is written through: its target is replaced
// and the link stays. The file keeps its permission bits (and owner, where the process may set
// it); a new file gets 0666 less the file-creation mask. The temporary file is created afresh
// (never opened through a link or over another file), and ones left by killed writers of the same
// file are removed. Throws std::system_error with the cause (EISDIR for a folder); the target is
// left as it was when anything fails.
inline void replace_file(const std::string& given_path, std::string_view text) {
    auto fail = [](int error) { throw std::system_error(error, std::generic_category()); };
    struct stat st {};
    bool exists = ::stat(given_path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // (Through whatever links lead there: /dev/stdout names a pipe by a link no path resolves.)
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        const int fd = ::open(given_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) fail(errno);
        const bool ok = detail::write_all(fd, text);
        const int error = errno;
        ::close(fd);
        if (!ok) fail(error);
        return;
    }
    const std::string path = resolve_links(given_path);
    exists = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = exists ? (st.st_mode & 07777) : detail::new_file_mode();
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    detail::remove_stale_temporaries(dir, name);
    const std::string temp = dir + "." + name + ".tmp." + std::to_string(::getpid());
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier process of this same number: a file (or link) of that name is no one's
        // now. Anything else in the way (a folder) is not removed.
        struct stat old {};
        if (::lstat(temp.c_str(), &old) == 0 && !S_ISDIR(old.st_mode) && ::unlink(temp.c_str()) == 0)
            fd = ::open(temp.c_str(), flags, 0600);
        else
            errno = EEXIST;
    }
    if (fd < 0) fail(errno);
    bool ok = detail::write_all(fd, text);
    int error = errno;
    if (ok && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
        (void)!::fchown(fd, st.st_uid, st.st_gid);  // kept where allowed; the mode below is kept anyway
    if (ok && ::fchmod(fd, mode) != 0) {
        ok = false;
        error = errno;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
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
