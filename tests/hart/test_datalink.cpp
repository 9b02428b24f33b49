// The serial data link: timing in character times and the reader that takes messages off the
// line (start of message, gap errors, damaged characters, burst frames among replies).
#include <gtest/gtest.h>

#include <vector>

#include "hart/datalink.hpp"

namespace {

// Named apart from the HART-IP tests' Message, which a unity batch may put beside it.
using LinkMessage = hart::link::Message;
using hart::link::Micros;

hart::Bytes link_reply_bytes(std::uint8_t command = 3, std::size_t preambles = 5) {
    hart::Frame f{hart::FrameType::Reply, hart::Address::polling_address(0), command, {0, 0, 1, 2, 3}};
    return hart::encode(f, preambles);
}

// Feeds the bytes one character time apart from `start`; returns every message the reader gave.
std::vector<LinkMessage> link_feed(hart::link::FrameReader& reader, const hart::Bytes& bytes, Micros start,
                               Micros step = Micros(9167)) {
    std::vector<LinkMessage> out;
    Micros t = start;
    for (auto b : bytes) {
        if (auto m = reader.feed(b, t)) out.push_back(*m);
        t += step;
    }
    return out;
}

}  // namespace

TEST(HartDataLink, TimingIsCountedInCharactersOfElevenBits) {
    const hart::link::Timing t1200;
    EXPECT_EQ(t1200.character(), Micros(9167));
    EXPECT_EQ(t1200.sto(), Micros(256667));
    EXPECT_EQ(t1200.rt1(true), Micros(302500));
    EXPECT_EQ(t1200.rt1(false), Micros(375833));
    EXPECT_EQ(t1200.rt2(), Micros(73333));
    EXPECT_EQ(t1200.gap(), t1200.character());
    const hart::link::Timing t9600(9600);
    EXPECT_EQ(t9600.sto(), Micros(32083));
    EXPECT_EQ(hart::link::Timing(0).baud(), 1200u);  // no speed: the HART speed
}

TEST(HartDataLink, AMessageStartsAfterTwoPreamblesAndAValidDelimiter) {
    struct Case {
        const char* what;
        hart::Bytes before;  // line noise, then a reply with `preambles` preambles
        std::size_t preambles;
        bool found;
    };
    const Case cases[] = {
        {"five preambles", {}, 5, true},
        {"two preambles are enough", {}, 2, true},
        {"one preamble is not", {}, 1, false},
        {"noise before the preambles", {0x12, 0x06, 0xFF, 0x33}, 3, true},
        {"an invalid delimiter after preambles is noise", {0xFF, 0xFF, 0x46}, 2, true},
    };
    for (const auto& c : cases) {
        hart::link::FrameReader reader(Micros(20000));
        auto bytes = c.before;
        const auto reply = link_reply_bytes(3, c.preambles);
        bytes.insert(bytes.end(), reply.begin(), reply.end());
        const auto got = link_feed(reader, bytes, Micros(0));
        if (!c.found) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].kind, LinkMessage::Kind::Frame) << c.what;
        EXPECT_EQ(got[0].type, hart::FrameType::Reply) << c.what;
        EXPECT_EQ(hart::decode(got[0].pdu).command, 3) << c.what;
    }
}

TEST(HartDataLink, SilenceInsideAMessageIsAGapError) {
    const auto reply = link_reply_bytes();
    const Micros limit(20000);
    // Silence up to the limit is allowed, beyond it the message is garbled and the bytes after the
    // gap are a new hunt (here without preambles: nothing more is found).
    for (const auto pause : {Micros(19000), Micros(60000)}) {
        hart::link::FrameReader reader(limit);
        const hart::Bytes first(reply.begin(), reply.begin() + 9), rest(reply.begin() + 9, reply.end());
        auto got = link_feed(reader, first, Micros(0), Micros(1000));
        const auto more = link_feed(reader, rest, Micros(8000) + pause, Micros(1000));
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), 1u);
        if (pause < limit) {
            EXPECT_EQ(got[0].kind, LinkMessage::Kind::Frame);
        } else {
            EXPECT_EQ(got[0].kind, LinkMessage::Kind::Garbled);
            EXPECT_NE(got[0].why.find("gap error"), std::string::npos) << got[0].why;
        }
    }
    // A message that stops: idle() reports it once the limit has passed, once.
    hart::link::FrameReader reader(limit);
    link_feed(reader, hart::Bytes(reply.begin(), reply.begin() + 8), Micros(0), Micros(1000));
    EXPECT_TRUE(reader.in_message());
    EXPECT_FALSE(reader.idle(Micros(7000) + limit));
    const auto cut = reader.idle(Micros(7001) + limit + Micros(1));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->kind, LinkMessage::Kind::Garbled);
    EXPECT_FALSE(reader.idle(Micros(900000)));
    EXPECT_FALSE(reader.receiving());
}

TEST(HartDataLink, ADamagedCharacterSpoilsItsMessageAndBurstFramesAreRecognised) {
    hart::link::FrameReader reader(Micros(20000));
    auto reply = link_reply_bytes();
    std::vector<LinkMessage> got;
    for (std::size_t i = 0; i < reply.size(); ++i)
        if (auto m = reader.feed(reply[i], Micros(static_cast<long>(i) * 1000), i == 9)) got.push_back(*m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, LinkMessage::Kind::Garbled);
    EXPECT_NE(got[0].why.find("parity or framing error in byte 5"), std::string::npos) << got[0].why;

    // A burst frame, then the reply: two messages, told apart by their type.
    hart::Frame burst{hart::FrameType::Burst, hart::Address::polling_address(0), 1, {0, 0, 32, 0x41, 0x20, 0, 0}};
    burst.address.burst = true;
    auto line = hart::encode(burst, 3);
    line.insert(line.end(), reply.begin(), reply.end());
    got = link_feed(reader, line, Micros(100000), Micros(1000));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, hart::FrameType::Burst);
    EXPECT_EQ(got[0].preambles, 3u);
    EXPECT_EQ(got[1].type, hart::FrameType::Reply);
    EXPECT_EQ(hart::decode(got[1].pdu).command, 3);
}

TEST(HartDataLink, ErrorMarksOfThePortAreUndone) {
    // 0xFF 0xFF is one 0xFF; 0xFF 0x00 X a damaged X; a break a damaged 0x00.
    const hart::Bytes marked{0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x42, 0x07, 0xFF, 0x00, 0x00};
    hart::link::ErrorMarks marks;
    std::vector<std::pair<int, bool>> out;
    for (auto b : marked)
        if (auto o = marks.take(b)) out.emplace_back(o->byte, o->damaged);
    const std::vector<std::pair<int, bool>> expected{{0x01, false}, {0xFF, false}, {0x42, true}, {0x07, false}, {0x00, true}};
    EXPECT_EQ(out, expected);
}

// Preambles that no delimiter follows within the gap limit are noise: the reader stops waiting for
// a message after them (a lone 0xFF must not keep a reply "arriving" for ever), and a message
// after them is found as usual.
TEST(HartDataLink, StrayPreamblesBecomeNoiseAfterTheGapLimit) {
    const Micros limit(20000);
    const struct {
        const char* what;
        hart::Bytes stray;
    } cases[] = {
        {"one preamble", {0xFF}},
        {"counted preambles without a delimiter", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"noise, then preambles", {0x13, 0x80, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        hart::link::FrameReader reader(limit);
        EXPECT_TRUE(link_feed(reader, c.stray, Micros(0), Micros(1000)).empty()) << c.what;
        const Micros last(1000 * static_cast<long>(c.stray.size() - 1));
        EXPECT_TRUE(reader.receiving()) << c.what;
        EXPECT_FALSE(reader.idle(last + limit)) << c.what;
        EXPECT_TRUE(reader.receiving()) << c.what << ": still within the gap limit";
        EXPECT_FALSE(reader.idle(last + limit + Micros(1))) << c.what << ": noise is no message";
        EXPECT_FALSE(reader.receiving()) << c.what;
        const auto got = link_feed(reader, link_reply_bytes(3, 2), last + limit * 3, Micros(1000));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].kind, LinkMessage::Kind::Frame) << c.what;
        EXPECT_EQ(got[0].preambles, 2u) << c.what << ": the stray preambles are not counted";
    }
}

namespace {

// A whole message of `type` for `primary` (the master bit), as the reader gives it.
LinkMessage link_message(hart::FrameType type, bool primary) {
    hart::Frame f{type, hart::Address::polling_address(0, primary), 3, {}};
    if (type != hart::FrameType::Request) f.data = {0, 0};
    if (type == hart::FrameType::Burst) f.address.burst = true;
    LinkMessage m;
    m.type = type;
    m.pdu = hart::encode(f, 0);
    return m;
}

LinkMessage link_garbled() {
    LinkMessage m;
    m.kind = LinkMessage::Kind::Garbled;
    m.why = "gap error";
    return m;
}

}  // namespace

// Which wait a master chooses after what it heard last, for either master: RT2 after its own
// transaction, at once when a reply or burst frame for the other master hands it the link, RT1 when
// the link's state is unknown, and the other master's transaction waited out.
TEST(HartDataLink, AMasterWaitsForItsTurnOnTheLink) {
    using Wait = hart::link::MasterLink::Wait;
    using T = hart::FrameType;
    for (const bool primary : {true, false}) {
        const bool other = !primary;
        const struct {
            const char* what;
            std::vector<LinkMessage> heard;
            bool lost_after;  // the reply never came
            Wait expected;
        } cases[] = {
            {"nothing yet: the start", {}, false, Wait::Rt1},
            {"its own transaction, with the echo", {link_message(T::Request, primary), link_message(T::Reply, primary)}, false, Wait::Rt2},
            {"its own transaction, the reply lost", {link_message(T::Request, primary)}, true, Wait::Rt1},
            {"its reply came, then the link was lost", {link_message(T::Reply, primary)}, true, Wait::Rt1},
            {"the other master's request: its transaction under way", {link_message(T::Request, other)}, false, Wait::Rt1},
            {"the other master's transaction done", {link_message(T::Request, other), link_message(T::Reply, other)}, false, Wait::None},
            {"the other master took its turn after ours",
             {link_message(T::Reply, primary), link_message(T::Request, other), link_message(T::Reply, other)}, false, Wait::None},
            {"a burst frame for the other master", {link_message(T::Burst, other)}, false, Wait::None},
            {"a burst frame for this master", {link_message(T::Burst, primary)}, false, Wait::Rt2},
            {"a burst frame after its own reply", {link_message(T::Reply, primary), link_message(T::Burst, other)}, false, Wait::None},
            {"garbled traffic", {link_message(T::Reply, other), link_garbled()}, false, Wait::Rt1},
            {"a reply garbled after its transaction", {link_message(T::Request, primary), link_garbled()}, false, Wait::Rt1},
        };
        for (const auto& c : cases) {
            hart::link::MasterLink link(primary);
            for (const auto& m : c.heard) link.heard(m);
            if (c.lost_after) link.lost();
            EXPECT_EQ(link.wait(), c.expected) << c.what << (primary ? " (primary)" : " (secondary)");
        }
    }
}

// The quiet time each wait asks for: RT1 of this master (longer for the secondary one), RT2, or none
// while the link handed over is still this master's (within RT2), RT1 once the chance has passed.
TEST(HartDataLink, TheWaitIsAQuietTimeOfTheLine) {
    const hart::link::Timing t;
    hart::link::MasterLink primary(true), secondary(false);
    EXPECT_EQ(primary.quiet(t, Micros(0)), t.rt1(true));
    EXPECT_EQ(secondary.quiet(t, Micros(0)), t.rt1(false));
    primary.heard(link_message(hart::FrameType::Reply, true));
    EXPECT_EQ(primary.quiet(t, Micros(0)), t.rt2());
    EXPECT_EQ(primary.quiet(t, t.rt1(true) * 3), t.rt2());
    secondary.heard(link_message(hart::FrameType::Reply, true));
    EXPECT_EQ(secondary.quiet(t, Micros(0)), Micros(0));
    EXPECT_EQ(secondary.quiet(t, t.rt2()), Micros(0));
    EXPECT_EQ(secondary.quiet(t, t.rt2() + Micros(1)), t.rt1(false));
}

// The field device's side: when a request may start after the last thing on the line.
TEST(HartDataLink, AFieldDeviceKnowsWhenEachMasterMayStart) {
    using Last = hart::link::LineTurn::Last;
    const hart::link::Timing t;
    const Micros end(1000000);
    const struct {
        hart::link::LineTurn turn;
        bool request_primary;
        Micros earliest;
    } cases[] = {
        {{Last::Nothing, true, end}, true, Micros::min()},
        {{Last::Handed, true, end}, true, end + t.rt2()},    // the same master after its reply
        {{Last::Handed, true, end}, false, end},             // the other master at once
        {{Last::Handed, false, end}, false, end + t.rt2()},
        {{Last::Handed, false, end}, true, end},
        {{Last::Unknown, true, end}, true, end + t.rt1(true)},
        {{Last::Unknown, true, end}, false, end + t.rt1(false)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.turn.earliest(t, c.request_primary), c.earliest)
            << static_cast<int>(c.turn.last) << " " << c.turn.primary_master << " " << c.request_primary;
    EXPECT_EQ(hart::link::master_bit(link_message(hart::FrameType::Reply, false).pdu), false);
    EXPECT_EQ(hart::link::master_bit({0x02}), std::nullopt);
}
