// Scanning a line: who answers command 0 where, whether this description serves it, its tag, and
// what a garbled answer or an unreadable tag becomes.
#include <gtest/gtest.h>

#include <map>

#include "host/link/scan.hpp"

namespace {

struct ScanDevice {
    std::uint8_t manufacturer;
    std::uint8_t device_type;
    std::uint32_t device_id;
    const char* tag;       // nullptr: command 13 goes unanswered
    int garbled_polls = 0;  // answers to command 0 spoilt before a good one
};

// A line with devices at some polling addresses; nothing answers elsewhere.
class ScanLine : public host::Transport {
public:
    explicit ScanLine(std::map<std::uint8_t, ScanDevice> devices) : devices_(std::move(devices)) {}
    int polls = 0;

    hart::Bytes exchange(std::span<const std::uint8_t> bytes) override {
        const auto request = hart::decode(bytes);
        hart::Frame reply{hart::FrameType::Reply, request.address, request.command, {0, 0}};
        if (request.command == 0) {
            ++polls;
            auto it = devices_.find(request.address.polling);
            if (it == devices_.end()) throw host::TransportError(host::TransportError::Kind::Timeout, "no reply");
            auto& d = it->second;
            const hart::Bytes id{254, d.manufacturer, d.device_type, 5, 5, 4, 1, 8, 0,
                                 static_cast<std::uint8_t>(d.device_id >> 16), static_cast<std::uint8_t>(d.device_id >> 8),
                                 static_cast<std::uint8_t>(d.device_id)};
            reply.data.insert(reply.data.end(), id.begin(), id.end());
            auto out = hart::encode_pdu(reply);
            if (d.garbled_polls > 0) {
                --d.garbled_polls;
                out.back() ^= 0x01;
            }
            return out;
        }
        for (const auto& [polling, d] : devices_) {
            if (!request.address.unique || request.address.device_id != d.device_id) continue;
            if (request.command != 13 || !d.tag) break;
            const auto tag = hart::pack_ascii(d.tag, 8);
            reply.data.insert(reply.data.end(), tag.begin(), tag.end());
            reply.data.resize(reply.data.size() + 15, 0);  // descriptor and date
            return hart::encode_pdu(reply);
        }
        throw host::TransportError(host::TransportError::Kind::Timeout, "no reply");
    }
    std::string describe() const override { return "a scripted line"; }

private:
    std::map<std::uint8_t, ScanDevice> devices_;
};

}  // namespace

TEST(Scan, FindsEachDeviceWithItsTagAndSaysWhichAreServed) {
    ScanLine line({{0, {0x5A, 0x3C, 0xA3F1, "LT-101"}},
                   {2, {0x11, 0x22, 0x000777, "FT 7", 1}},  // another maker's, its first answer garbled
                   {15, {0x5A, 0x3C, 0xA3F2, nullptr}}});
    host::ScanOptions options;
    std::vector<std::string> notes;
    std::size_t last_done = 0, calls = 0;
    options.note = [&](const std::string& line) { notes.push_back(line); };
    options.progress = [&](std::uint8_t, std::size_t done, std::size_t total) {
        EXPECT_EQ(total, 16u);
        last_done = done;
        ++calls;
    };
    const auto found = host::scan(line, {0x5A, 0x3C}, options);

    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].polling_address, 0);
    EXPECT_TRUE(found[0].served);
    EXPECT_EQ(found[0].tag, "LT-101");
    EXPECT_EQ(found[1].polling_address, 2);
    EXPECT_FALSE(found[1].served);
    EXPECT_EQ(found[1].identity.manufacturer, 0x11);
    EXPECT_EQ(found[1].identity.device_id, 0x000777u);
    EXPECT_EQ(found[1].tag, "FT 7");  // trailing blanks off
    EXPECT_EQ(found[2].polling_address, 15);
    EXPECT_FALSE(found[2].tag.has_value());  // never read, never made up
    EXPECT_EQ(line.polls, 17);                 // every address once, the garbled one twice
    EXPECT_EQ(last_done, 16u);
    EXPECT_EQ(calls, 17u);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("garbled reply"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("the tag could not be read"), std::string::npos) << notes[1];

    // Without retries the garbled device is given up and left out; up to 63 with --to 63.
    ScanLine again({{2, {0x11, 0x22, 0x000777, "FT 7", 1}}, {63, {0x5A, 0x3C, 0xA3F3, "LT-163"}}});
    options = {};
    options.retries = 0;
    options.last = 63;
    const auto second = host::scan(again, {0x5A, 0x3C}, options);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].polling_address, 63);
    EXPECT_EQ(second[0].tag, "LT-163");
}
