#include "host/methods/session_sender.hpp"

#include "host/link/interrupt.hpp"

namespace host {

SendResult SessionSender::send(std::int32_t command, std::optional<std::int32_t> transaction) {
    SendResult r;
    if (interruption_due()) {  // the user asked to stop: the method aborts as on a lost answer
        r.kind = SendResult::Kind::NoAnswer;
        r.message = "interrupted";
        return r;
    }
    try {
        auto ex = session_.send(std::to_string(command), transaction);
        const auto& status = ex.outcome.status;
        if (ex.outcome.kind == ReplyOutcome::Kind::CommunicationError) {
            r.kind = SendResult::Kind::CommunicationError;
            r.comm_status = status.first;
        } else {
            r.response_code = status.response_code();
            r.error_code = is_error_code(ex.plan, r.response_code);
            if (r.response_code != 0)  // only a nonzero code is ever told
                r.response_text = response_code_phrase(r.response_code, ex.outcome.response ? &*ex.outcome.response : nullptr);
        }
        r.device_status = status.device_status;
        if (ex.reply.data.size() > 2) r.data.assign(ex.reply.data.begin() + 2, ex.reply.data.end());
        for (const auto& [name, value] : ex.outcome.stored) r.stored.push_back(name);
    } catch (const std::exception& e) {
        r.kind = SendResult::Kind::NoAnswer;
        r.message = e.what();
    }
    return r;
}

}  // namespace host
