// Method sends through a device session.
#pragma once

#include "host/method_runtime.hpp"
#include "host/session.hpp"

namespace host {

// Sends a method's commands through a session. Whatever keeps a usable reply from coming back
// (no answer, a lost session, a malformed reply, a request that cannot be built) is "no answer"
// with the reason.
class SessionSender final : public CommandSender {
public:
    explicit SessionSender(Session& session) : session_(session) {}
    SendResult send(std::int32_t command, std::optional<std::int32_t> transaction) override;

private:
    Session& session_;
};

}  // namespace host
