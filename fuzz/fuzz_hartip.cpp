// HART-IP messages: a datagram, the same bytes as a stream in two pieces, and a session
// initiate body. Anything malformed is refused with HartIpError.
#include <cstdint>
#include <cstdlib>

#include "hart/hartip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    try {
        auto m = hart::ip::decode(bytes);
        (void)hart::ip::describe(m.header);
        auto again = hart::ip::encode(m);
        if (again.size() != size) std::abort();
        if (m.header.id == hart::ip::MessageId::SessionInitiate) (void)hart::ip::decode_session_initiate(m.body);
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
    return 0;
}
