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
