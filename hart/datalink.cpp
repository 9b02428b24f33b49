#include "hart/datalink.hpp"

#include <cstdio>

namespace hart::link {

namespace {

bool link_valid_delimiter(std::uint8_t d) {
    const auto type = d & 0x07;
    return (d & 0x78) == 0 && (type == 1 || type == 2 || type == 6);
}

std::string link_ms(Micros t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(t.count()) / 1000.0);
    return buf;
}

}  // namespace

void FrameReader::reset() {
    state_ = State::Hunt;
    preambles_ = 0;
    pdu_.clear();
    expected_ = 0;
    damage_.clear();
}

Message FrameReader::garbled(std::string why) {
    Message m;
    m.kind = Message::Kind::Garbled;
    m.type = pdu_.empty() ? FrameType::Request : static_cast<FrameType>(pdu_[0] & 0x07);
    m.pdu = pdu_;
    m.start = start_;
    m.end = last_;
    m.why = std::move(why);
    reset();
    return m;
}

std::optional<Message> FrameReader::idle(Micros now) {
    if (now - last_ <= gap_limit_) return std::nullopt;
    if (state_ == State::Hunt) {
        preambles_ = 0;  // preambles that no delimiter followed in time were noise
        return std::nullopt;
    }
    return garbled("gap error: the message stopped after " + std::to_string(pdu_.size()) + " of " +
                   (expected_ ? std::to_string(expected_) : std::string("at least ") + std::to_string(pdu_.size() + 1)) +
                   " bytes");
}

std::optional<Message> FrameReader::feed(std::uint8_t byte, Micros at, bool damaged) {
    std::optional<Message> cut;
    if (state_ == State::Body && at - last_ > gap_limit_) {
        cut = garbled("gap error: " + link_ms(at - last_) + " of silence after byte " + std::to_string(pdu_.size()) +
                      " of the message");
    }
    if (state_ == State::Hunt && preambles_ > 0 && at - last_ > gap_limit_) preambles_ = 0;
    last_ = at;
    if (state_ == State::Hunt) {
        if (byte == kPreamble && !damaged) {
            if (preambles_++ == 0) start_ = at;
        } else if (preambles_ >= kMinStartPreambles && !damaged && link_valid_delimiter(byte)) {
            state_ = State::Body;
            pdu_.assign(1, byte);
            expected_ = 0;
        } else {
            preambles_ = 0;  // noise
        }
        return cut;
    }
    // A second message cannot have begun inside this one: the gap above ended the earlier one.
    pdu_.push_back(byte);
    if (damaged && damage_.empty())
        damage_ = "parity or framing error in byte " + std::to_string(pdu_.size()) + " of the message";
    const std::size_t header = 1 + ((pdu_[0] & 0x80) ? 5 : 1) + 2;
    if (expected_ == 0 && pdu_.size() == header) expected_ = header + pdu_.back() + 1;
    if (expected_ != 0 && pdu_.size() == expected_) {
        Message m;
        m.type = static_cast<FrameType>(pdu_[0] & 0x07);
        m.preambles = preambles_;
        m.start = start_;
        m.end = at;
        if (!damage_.empty()) {
            auto g = garbled(damage_);
            g.type = m.type;
            return g;
        }
        m.pdu = std::move(pdu_);
        reset();
        return m;
    }
    return cut;
}

std::optional<bool> master_bit(const Bytes& pdu) {
    if (pdu.size() < 2) return std::nullopt;
    return (pdu[1] & 0x80) != 0;
}

Micros MasterLink::quiet(const Timing& t, Micros silent) const {
    switch (wait_) {
        case Wait::None: return silent <= t.rt2() ? Micros{0} : t.rt1(primary_);
        case Wait::Rt2: return t.rt2();
        case Wait::Rt1: break;
    }
    return t.rt1(primary_);
}

void MasterLink::heard(const Message& m) {
    const auto master = master_bit(m.pdu);
    if (m.kind == Message::Kind::Garbled || !master) {
        wait_ = Wait::Rt1;
        return;
    }
    if (m.type == FrameType::Request) {
        // A transaction under way (another master's, or the echo of this one's): its reply says
        // whose turn it is; should none come, the link is unknown after RT1 of quiet.
        wait_ = Wait::Rt1;
        return;
    }
    // A reply or a burst frame: the link goes to the master it was not for.
    wait_ = *master == primary_ ? Wait::Rt2 : Wait::None;
}

const char* MasterLink::describe() const {
    switch (wait_) {
        case Wait::None: return "the link handed to this master";
        case Wait::Rt2: return "RT2 for the other master's turn";
        case Wait::Rt1: break;
    }
    return "RT1, the link's state unknown";
}

Micros LineTurn::earliest(const Timing& t, bool request_primary) const {
    switch (last) {
        case Last::Nothing: return Micros::min();
        case Last::Handed: return request_primary == primary_master ? end + t.rt2() : end;
        case Last::Unknown: break;
    }
    return end + t.rt1(request_primary);
}

std::optional<ErrorMarks::Out> ErrorMarks::take(std::uint8_t byte) {
    switch (state_) {
        case 0:
            if (byte == 0xFF) {
                state_ = 1;
                return std::nullopt;
            }
            return Out{byte, false};
        case 1:
            if (byte == 0xFF) {
                state_ = 0;
                return Out{0xFF, false};
            }
            if (byte == 0x00) {
                state_ = 2;
                return std::nullopt;
            }
            // Not a marking the port makes: taken as it came (the 0xFF before it is lost).
            state_ = 0;
            return Out{byte, true};
        default:
            state_ = 0;
            return Out{byte, true};
    }
}

}  // namespace hart::link
