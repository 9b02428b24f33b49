#include "host/link/interrupt.hpp"

#include <atomic>

namespace host {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_deferred{0};

}  // namespace

void request_interrupt() noexcept { g_requested.store(true); }
bool interrupt_requested() noexcept { return g_requested.load(); }
void clear_interrupt() noexcept { g_requested.store(false); }

InterruptionDeferred::InterruptionDeferred() noexcept { g_deferred.fetch_add(1); }
InterruptionDeferred::~InterruptionDeferred() { g_deferred.fetch_sub(1); }

bool interruption_due() noexcept { return g_requested.load() && g_deferred.load() == 0; }

}  // namespace host
