// Method sends through a device session.
#pragma once

#include <functional>

#include "host/methods/method_runtime.hpp"
#include "host/link/session.hpp"

namespace host {

// Sends a method's commands through a session. Whatever keeps a usable reply from coming back
// (no answer, a lost session, a malformed reply, a request that cannot be built) is "no answer"
// with the reason.
class SessionSender final : public CommandSender {
public:
    explicit SessionSender(Session& session) : session_(session) {}
    SendResult send(std::int32_t command, std::optional<std::int32_t> transaction) override;
    void need(const std::string& variable) override {
        if (need_) need_(variable);
    }
    // What reads a variable a method needs (none: the method takes the value the host holds).
    void on_need(std::function<void(const std::string&)> f) { need_ = std::move(f); }

private:
    Session& session_;
    std::function<void(const std::string&)> need_;
};

}  // namespace host
