// What a command says while it works: the methods' prompts and texts, the workflows' notes and a
// progress bar, on standard output, or on standard error while standard output carries a data set.
#pragma once

#include <ostream>

#include "host/workflows/workflow_types.hpp"

namespace ddhost {

// The status output of the command under way. A progress bar on a terminal keeps its line open
// (no newline after it) until it is full; whatever is said meanwhile, and the error a command ends
// with, starts on its own line. One per command: it is made before the command's work and ends
// with it (ending an open line then, also when the command ends with an error).
class StatusOutput {
public:
    explicit StatusOutput(bool to_stderr = false);
    ~StatusOutput();
    StatusOutput(const StatusOutput&) = delete;
    StatusOutput& operator=(const StatusOutput&) = delete;

    // Where the texts go, the open progress line ended first.
    std::ostream& out();
    // Ends an open progress line, so that what follows starts on its own line.
    void close_line();
    // The callbacks of a workflow: prompts answered by `yes` (--yes), texts and notes said, and with
    // `progress` a bar (a line per step when the output is no terminal).
    host::WorkflowCallbacks callbacks(bool yes, bool progress = false);

    // The status output of the command under way, or nullptr: what prints lines of its own while the
    // work goes on (a retry, the line trace) and the error a command ends with end its line first.
    static StatusOutput* current();

private:
    void bar(std::size_t done, std::size_t total, const std::string& what);

    std::ostream* stream_;
    int fd_;
    bool line_open_ = false;
    bool terminal_;
    StatusOutput* outer_;
};

}  // namespace ddhost
