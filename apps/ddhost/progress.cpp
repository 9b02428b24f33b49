#include "apps/ddhost/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "apps/ddhost/commands.hpp"

namespace ddhost {

namespace {

// The status output of the command under way (the innermost, should one command run another).
StatusOutput* g_current_status = nullptr;

}  // namespace

StatusOutput::StatusOutput(bool to_stderr)
    : stream_(to_stderr ? &std::cerr : &std::cout),
      fd_(to_stderr ? STDERR_FILENO : STDOUT_FILENO),
      terminal_(::isatty(fd_) != 0),
      outer_(g_current_status) {
    g_current_status = this;
}

StatusOutput::~StatusOutput() {
    close_line();
    g_current_status = outer_;
}

StatusOutput* StatusOutput::current() { return g_current_status; }

std::ostream& StatusOutput::out() {
    close_line();
    return *stream_;
}

void StatusOutput::close_line() {
    if (!line_open_) return;
    *stream_ << '\n' << std::flush;
    line_open_ = false;
}

void StatusOutput::bar(std::size_t done, std::size_t total, const std::string& what) {
    auto& out = *stream_;
    if (!terminal_) {
        out << done << '/' << total << ' ' << what << '\n';
        return;
    }
    // The bar fits the terminal's width (the counts and the name shortened first).
    struct winsize ws {};
    const std::size_t columns = ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    const std::string count = " " + std::to_string(done) + "/" + std::to_string(total) + " ";
    const std::size_t room = columns > count.size() + 12 ? columns - count.size() - 3 : 10;
    const std::size_t width = std::min<std::size_t>(30, room / 2), filled = total ? done * width / total : width;
    const std::size_t name = room > width ? std::min<std::size_t>(32, room - width) : 0;
    out << '\r' << '[' << std::string(filled, '#') << std::string(width - filled, '.') << ']' << count
        << fmt::format("{:<{}}", what.substr(0, name), name) << std::flush;
    line_open_ = done != total;
    if (done == total) out << '\n';
}

host::WorkflowCallbacks StatusOutput::callbacks(bool yes, bool progress) {
    host::WorkflowCallbacks cb;
    cb.method.acknowledge = [this, yes](const std::string& prompt) {
        *stream_ << prompt << "\n  " << (yes ? "confirmed (--yes)" : "cancelled (no --yes)") << '\n';
        return yes;
    };
    cb.method.display = [this](const std::string& text) { *stream_ << text << '\n'; };
    cb.note = [this](const std::string& line) { out() << line << '\n'; };
    if (progress)
        cb.progress = [this](std::size_t done, std::size_t total, const std::string& what) { bar(done, total, what); };
    return cb;
}

void close_progress_line() {
    if (auto* status = StatusOutput::current()) status->close_line();
}

}  // namespace ddhost
