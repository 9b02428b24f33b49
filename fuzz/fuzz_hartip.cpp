// HART-IP messages: a datagram, the same bytes as a stream in two pieces, a session initiate
// body, a read audit log response (read records encode back to what they were read from) and the
// data of a client key write. Anything malformed is refused with HartIpError (or, for the key
// write, a response code).
#include <cstdint>
#include <cstdlib>

#include "hart/hartip.hpp"
#include "hart/keystore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    try {
        auto m = hart::ip::decode(bytes);
        (void)hart::ip::describe(m.header);
        auto again = hart::ip::encode(m);
        if (again.size() != size) std::abort();
        if (m.header.id == hart::ip::MessageId::SessionInitiate) (void)hart::ip::decode_session_initiate(m.body);
        if (m.header.id == hart::ip::MessageId::ReadAuditLog) (void)hart::ip::decode_audit_log_request(m.body);
    } catch (const hart::ip::HartIpError&) {
    }
    try {
        hart::ip::StreamReader reader;
        const std::size_t cut = size ? data[0] % (size + 1) : 0;
        reader.append(bytes.first(cut));
        while (reader.next()) {
        }
        reader.append(bytes.subspan(cut));
        while (auto m = reader.next()) (void)hart::ip::describe(m->header);
    } catch (const hart::ip::HartIpError&) {
    }
    try {
        (void)hart::ip::decode_session_initiate(bytes);
    } catch (const hart::ip::HartIpError&) {
    }
    try {
        const auto log = hart::ip::decode_audit_log(bytes);
        for (const auto& r : log.records) (void)hart::ip::client_address(r);
        // What was read says the same when written and read again.
        if (log.records.size() <= 17 && !(hart::ip::decode_audit_log(hart::ip::encode_audit_log(log)) == log)) std::abort();
    } catch (const hart::ip::HartIpError&) {
    }
    const auto key = hart::sec::decode_write_key(bytes);
    if (key.code == 0 && (key.key.identity.size() < hart::sec::kMinIdentity || key.key.key.size() < hart::sec::kMinKeyBytes))
        std::abort();
    return 0;
}
