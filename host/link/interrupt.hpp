// A user's request to stop a long workflow (SIGINT, SIGTERM). A signal handler sets it; the
// workflows look at it between transactions, finish the transaction under way, put the device
// back as their hooks do, and end with Interrupted.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

// Async-signal-safe.
void request_interrupt() noexcept;
bool interrupt_requested() noexcept;
void clear_interrupt() noexcept;

// A workflow that could not complete: no answer, a communication error, a malformed reply, a
// refused step. The text is one line. (Declared here, beside the interruption, because a
// transaction stopped by the user ends the workflow that sent it.)
class WorkflowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A workflow stopped at the user's request; the text says what was done and in what state the
// device was left.
class Interrupted : public WorkflowError {
public:
    using WorkflowError::WorkflowError;
};

// While it lives, a requested interruption does not stop transactions: the work that puts the
// device back runs to its end.
class InterruptionDeferred {
public:
    InterruptionDeferred() noexcept;
    ~InterruptionDeferred();
    InterruptionDeferred(const InterruptionDeferred&) = delete;
    InterruptionDeferred& operator=(const InterruptionDeferred&) = delete;
};

// Whether a transaction may be stopped now: an interruption was requested and is not deferred.
bool interruption_due() noexcept;

}  // namespace host
