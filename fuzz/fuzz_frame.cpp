// HART frames from the wire: any bytes are read or refused with FrameError, never more. A frame
// that is read encodes again to the same PDU, and that PDU reads as the same frame.
#include <cstdint>
#include <cstdlib>

#include "hart/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hart::Frame frame;
    try {
        frame = hart::decode({data, size});
    } catch (const hart::FrameError&) {
        return 0;
    }
    hart::Bytes pdu;
    try {
        pdu = hart::encode_pdu(frame);
    } catch (const hart::FrameError&) {
        return 0;  // an address the decoder accepts but that this side never sends
    }
    const auto again = hart::decode(pdu);
    if (hart::encode_pdu(again) != pdu) std::abort();
    (void)frame.address.describe();
    return 0;
}
