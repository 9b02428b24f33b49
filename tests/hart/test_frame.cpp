// HART frames: encoding with both address forms, decoding, and the reasons malformed or
// mis-addressed frames are rejected for.
#include <gtest/gtest.h>

#include "hart/frame.hpp"

namespace {

// Builds a reply frame to the given address with its primary-master bit forced on, so it matches a
// request made with the address factories' default master bit.
hart::Frame reply(hart::Address address, std::uint8_t command, hart::Bytes data) {
    address.primary_master = true;
    return {hart::FrameType::Reply, address, command, std::move(data)};
}

// Decodes the bytes and returns the FrameError text, or "accepted" when decode throws nothing, so
// each case can be checked by a substring of its reason.
std::string rejection(const hart::Bytes& bytes) {
    try {
        hart::decode(bytes);
    } catch (const hart::FrameError& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(HartFrame, RequestsEncodeWithPreamblesAddressAndChecksum) {
    hart::Frame f{hart::FrameType::Request, hart::Address::polling_address(0), 0, {}};
    // Five FF preambles by default, then delimiter 02, address 80 (master bit, polling address 0),
    // command 0, byte count 0 and the checksum 82, the XOR of the four bytes before it; encode_pdu
    // gives the same bytes without the preambles.
    EXPECT_EQ(hart::hex(hart::encode(f)), "FF FF FF FF FF 02 80 00 00 82");
    EXPECT_EQ(hart::hex(hart::encode_pdu(f)), "02 80 00 00 82");

    f.address = hart::Address::polling_address(15, false);
    f.command = 6;
    f.data = {0x03};
    // Two preambles and a secondary-master address, so 0F carries no master bit; the checksum is
    // 02^0F^06^01^03 = 09.
    EXPECT_EQ(hart::hex(hart::encode(f, 2)), "FF FF 02 0F 06 01 03 09");

    // The long address: master bit, six bits of the manufacturer id, device type, 24-bit device id.
    f.address = hart::Address::unique_address(0x5A, 0x3C, 0x123456);
    f.command = 174;
    f.data = {0x00, 0x2E};
    // 0x5A keeps its low six bits, 0x1A, which with the master bit make 9A; delimiter 82 marks the
    // long form, and the checksum D6 is again the XOR of every byte before it.
    EXPECT_EQ(hart::hex(hart::encode_pdu(f)), "82 9A 3C 12 34 56 AE 02 00 2E D6");
}

TEST(HartFrame, FramesDecodeBackWhateverTheirPreambles) {
    // Each address form and frame type, ending with a 255-byte payload, the most one byte count
    // can announce; 256 fails to encode further down.
    const hart::Frame frames[] = {
        {hart::FrameType::Request, hart::Address::polling_address(3), 13, {}},
        {hart::FrameType::Request, hart::Address::unique_address(0x1A, 0x9C, 0xFFFFFF, false), 175, {0, 0x2E, 1}},
        {hart::FrameType::Reply, hart::Address::polling_address(0), 1, {0x00, 0x40, 0x2C, 0x41, 0x44, 0x00, 0x00}},
        {hart::FrameType::Burst, hart::Address::unique_address(0x1A, 0x9C, 1), 3, hart::Bytes(255, 0)},
    };
    for (const auto& f : frames)
        for (std::size_t preambles : {0u, 2u, 20u}) {
            // Zero, two and twenty preambles: decode must find the delimiter after any run of FF
            // bytes, including none at all.
            auto d = hart::decode(hart::encode(f, preambles));
            EXPECT_EQ(d.type, f.type);
            EXPECT_TRUE(d.address.same_device(f.address));
            // The address form is compared as well as the device identity.
            EXPECT_EQ(d.address.unique, f.address.unique);
            EXPECT_EQ(d.command, f.command);
            EXPECT_EQ(d.data, f.data);
        }
    auto burst = hart::Address::polling_address(1);
    burst.burst = true;
    // The burst flag set on a short address survives the round trip.
    EXPECT_TRUE(hart::decode(hart::encode({hart::FrameType::Reply, burst, 1, {0, 0}})).address.burst);
}

TEST(HartFrame, MalformedFramesAreRejectedWithTheReason) {
    struct Case {
        const char* bytes;
        const char* reason;
    };
    // Each case pairs hex bytes with a substring of the expected reason. Lengths count after the
    // preambles: a short-address frame is delimiter, address, command, byte count and checksum, 5
    // bytes, and the long form's five address bytes make 9. In the byte-count case, count 07 asks
    // for 7 data bytes plus the checksum, 8 in all, but only 00 00 2C 41 follow.
    const Case cases[] = {
        {"FF FF FF", "the frame has preambles only"},
        {"FF FF 13 80 00 00 93", "unknown delimiter 0x13"},
        {"FF FF 22 80 00 00 A2", "unknown delimiter 0x22"},
        {"FF FF 02 80 00", "too short: 3 bytes after the preambles, a short-address frame takes at least 5 bytes"},
        {"86 80 00 00", "a long-address frame takes at least 9 bytes"},
        {"06 80 01 07 00 00 2C 41", "the byte count announces 7 bytes of data and the checksum, 4 bytes follow"},
        {"02 80 00 00 82 82", "overlong: 1 byte after the checksum"},
        {"02 80 00 00 83", "bad checksum 0x83, the bytes give 0x82"},
        {"06 80 01 01 00 86", "the reply carries 1 byte of data; every reply starts with the two status bytes"},
        {"01 80 01 00 80", "the reply carries 0 bytes of data"},
    };
    // The rejection is computed a second time only to print it when the reason is missing.
    for (const auto& c : cases) EXPECT_NE(rejection(hart::parse_hex(c.bytes)).find(c.reason), std::string::npos)
        << c.bytes << ": " << rejection(hart::parse_hex(c.bytes));
    // An empty input has its own reason, compared whole.
    EXPECT_EQ(rejection({}), "the frame is empty");
}

TEST(HartFrame, TooMuchDataOrABadAddressCannotBeEncoded) {
    // 256 data bytes cannot fit in the one-byte count.
    EXPECT_THROW(hart::encode({hart::FrameType::Request, hart::Address::polling_address(0), 0, hart::Bytes(256, 0)}),
                 hart::FrameError);
    // Polling address 64 and device id 0x1000000, one past 24 bits, are both refused at encoding.
    EXPECT_THROW(hart::encode({hart::FrameType::Request, hart::Address::polling_address(64), 0, {}}), hart::FrameError);
    EXPECT_THROW(hart::encode({hart::FrameType::Request, hart::Address::unique_address(1, 2, 0x1000000), 0, {}}),
                 hart::FrameError);
}

TEST(HartFrame, AReplyMustAnswerItsRequest) {
    // The reference request goes to polling address 2 with command 12; the matching reply below
    // carries the two status bytes.
    const hart::Frame request{hart::FrameType::Request, hart::Address::polling_address(2), 12, {}};
    EXPECT_NO_THROW(hart::check_reply(request, reply(hart::Address::polling_address(2), 12, {0, 0})));

    // Runs check_reply and expects a FrameError whose text contains the reason; if the answer is
    // accepted, that is recorded as a failure.
    auto expect_mismatch = [&](const hart::Frame& answer, const std::string& reason) {
        try {
            hart::check_reply(request, answer);
            ADD_FAILURE() << "accepted, expected: " << reason;
        } catch (const hart::FrameError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    };
    expect_mismatch(reply(hart::Address::polling_address(3), 12, {0, 0}),
                    "mis-addressed: it names polling address 3, primary master, the request went to polling address 2");
    auto secondary = hart::Address::polling_address(2, false);
    expect_mismatch({hart::FrameType::Reply, secondary, 12, {0, 0}}, "secondary master");
    // A long-address reply to a short-address request: the reason shows its five address bytes,
    // where 0x1A with the master bit gives 9A.
    expect_mismatch(reply(hart::Address::unique_address(0x1A, 0x9C, 2), 12, {0, 0}), "unique address 9A 9C 00 00 02");
    expect_mismatch(reply(hart::Address::polling_address(2), 13, {0, 0}),
                    "the reply is for command 13, the request was command 12");
    // Frames of the wrong type are rejected even when the address and command are right.
    expect_mismatch({hart::FrameType::Request, hart::Address::polling_address(2), 12, {}}, "a request, not a reply");
    expect_mismatch({hart::FrameType::Burst, hart::Address::polling_address(2), 12, {0, 0}}, "burst frame");

    // The long form compares the six manufacturer bits on the wire, the device type and id.
    const hart::Frame by_id{hart::FrameType::Request, hart::Address::unique_address(0x5A, 0x3C, 0x123456), 0, {}};
    // A unique-address reply is accepted after a full encode and decode, in which only the six
    // wire bits of the manufacturer survive.
    EXPECT_NO_THROW(hart::check_reply(by_id, hart::decode(hart::encode(reply(by_id.address, 0, {0, 0})))));
}

TEST(HartFrame, StatusBytesTellResponseCodeOrCommunicationError) {
    // Status byte 0x08 has its top bit clear, so it is a response code, 8; the second byte is the
    // device status.
    auto s = hart::reply_status(reply(hart::Address::polling_address(0), 1, {0x08, 0x40}));
    EXPECT_FALSE(s.communication_error());
    EXPECT_EQ(s.response_code(), 8);
    EXPECT_EQ(s.device_status, 0x40);
    // With the top bit set, 0x88 is a communication error; each set bit below the top one names
    // one error, and here there is one.
    s = hart::reply_status(reply(hart::Address::polling_address(0), 1, {0x88, 0x00}));
    EXPECT_TRUE(s.communication_error());
    EXPECT_EQ(hart::communication_errors(0x88), std::vector<std::string>{"longitudinal parity error"});
    // 0xE2 sets three bits below the top one, 0x40, 0x20 and 0x02, and yields three names from the
    // highest bit down.
    EXPECT_EQ(hart::communication_errors(0xE2),
              (std::vector<std::string>{"vertical parity error", "overrun error", "buffer overflow"}));
    // One data byte is too few for the two status bytes.
    EXPECT_THROW(hart::reply_status(reply(hart::Address::polling_address(0), 1, {0x00})), hart::FrameError);
}
