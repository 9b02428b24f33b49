// The HART token-passing data link on a serial line: its timing, counted in character times
// (start bit, eight data bits, odd parity and stop bit: 11 bits a character), and a reader that
// picks messages out of the received bytes.
//
// A message starts with at least two preambles (0xFF) followed by a valid delimiter; what comes
// before that is line noise. Inside a message a silence of more than one character time between
// two characters is a gap error, and a character received with a parity or framing error spoils
// the message; either makes the message garbled. Burst frames (delimiter 01 or 81) are recognised
// like any other message; what to do with them is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "hart/codec.hpp"
#include "hart/frame.hpp"

namespace hart::link {

using Micros = std::chrono::microseconds;

inline constexpr unsigned kDefaultBaud = 1200;
inline constexpr unsigned kBitsPerCharacter = 11;
inline constexpr unsigned kMinStartPreambles = 2;  // a message starts after at least two
inline constexpr unsigned kGapCharacters = 1;      // more silence than this inside a message: gap error
inline constexpr unsigned kStoCharacters = 28;     // slave time-out: a reply starts within it
inline constexpr unsigned kRt1PrimaryCharacters = 33;    // link quiet time of the primary master
inline constexpr unsigned kRt1SecondaryCharacters = 41;  // ... and of the secondary master
inline constexpr unsigned kRt2Characters = 8;      // link grant time after a burst frame or a reply

// The timing of a line at one speed.
class Timing {
public:
    explicit Timing(unsigned baud = kDefaultBaud) : baud_(baud == 0 ? kDefaultBaud : baud) {}
    unsigned baud() const { return baud_; }
    // The time of `n` characters on the line (rounded to the microsecond).
    Micros characters(double n) const {
        return Micros(static_cast<Micros::rep>(n * kBitsPerCharacter * 1e6 / baud_ + 0.5));
    }
    Micros character() const { return characters(1); }
    Micros gap() const { return characters(kGapCharacters); }
    Micros sto() const { return characters(kStoCharacters); }
    Micros rt1(bool primary_master) const {
        return characters(primary_master ? kRt1PrimaryCharacters : kRt1SecondaryCharacters);
    }
    Micros rt2() const { return characters(kRt2Characters); }

private:
    unsigned baud_;
};

// One message taken off the line.
struct Message {
    enum class Kind {
        Frame,    // a whole message; `pdu` is delimiter to checksum (the checksum is not checked here)
        Garbled,  // a message that began and was spoilt; `why` says how
    };
    Kind kind = Kind::Frame;
    FrameType type = FrameType::Request;  // from the delimiter
    Bytes pdu;
    std::size_t preambles = 0;  // counted before the delimiter
    Micros start{0};            // when its first preamble arrived
    Micros end{0};              // when its last character arrived
    std::string why;
};

// Finds messages in the bytes received, fed one at a time with the time each arrived. The gap
// limit is one character time at the line's speed plus what the caller allows for the delays of
// its operating system and modem (the times it gives are when bytes reached it, not the line).
class FrameReader {
public:
    explicit FrameReader(Micros gap_limit) : gap_limit_(gap_limit) {}

    // Takes one byte; `damaged` when it arrived with a parity or framing error. Returns a message
    // when this byte ends one (or, after a gap, when the earlier one was cut short).
    std::optional<Message> feed(std::uint8_t byte, Micros at, bool damaged = false);
    // Nothing more arrived until `now`: a message under way whose last character is older than
    // the gap limit is garbled (returned once); preambles as old that no delimiter followed are
    // noise, forgotten.
    std::optional<Message> idle(Micros now);
    // Whether a message has started and not ended.
    bool in_message() const { return state_ == State::Body; }
    // Whether preambles or a message are arriving (a reply may be starting), as of the last byte
    // fed or idle() call.
    bool receiving() const { return state_ == State::Body || preambles_ > 0; }
    // Forgets any message under way.
    void reset();

private:
    enum class State { Hunt, Body };
    Message garbled(std::string why);

    Micros gap_limit_;
    State state_ = State::Hunt;
    std::size_t preambles_ = 0;  // consecutive preambles while hunting
    Micros start_{0};            // the first of them
    Bytes pdu_;
    std::size_t expected_ = 0;  // whole PDU length, once the byte count is in; 0 before
    std::string damage_;        // the first damaged character's account
    Micros last_{0};
};

// Whose turn it is on the token-passing link, as one master follows it, and so how long the line
// must have been quiet before that master's next request.
//
// A reply or a burst frame carries the master bit of the master it is meant for, and hands the link
// to the other master: that one may start at once, within the link grant time RT2 of the frame's
// end; the master the frame was for waits RT2 first, so that the other one can take its turn, and
// goes on when the line stays quiet. A request heard from another master is a transaction under
// way: its reply hands the link on. A master that does not know the link's state (it has just
// started, its reply never came, or it heard garbled traffic) waits for the quiet time RT1, which
// is longer for the secondary master so that the primary one wins when both wait.
class MasterLink {
public:
    enum class Wait {
        None,  // the link was just handed to this master: it may start at once, within RT2
        Rt2,   // the link grant time: the other master may take the link first
        Rt1,   // the link's state is unknown: the quiet time of this master
    };
    explicit MasterLink(bool primary_master) : primary_(primary_master) {}

    bool primary_master() const { return primary_; }
    Wait wait() const { return wait_; }
    // The quiet time needed before this master's request, with the line quiet for `silent` since the
    // last message heard: a link handed over and not taken within RT2 is no longer this master's,
    // and then only RT1 of quiet counts.
    Micros quiet(const Timing& t, Micros silent) const;
    // A message heard on the line, this master's own request and reply among them.
    void heard(const Message& m);
    // The link's state is not known: no reply came in time, or bytes arrived unwatched.
    void lost() { wait_ = Wait::Rt1; }
    // "RT2 after this master's transaction" and so on, for traces.
    const char* describe() const;

private:
    bool primary_;
    Wait wait_ = Wait::Rt1;
};

// The master bit of a message's address (its second byte), if it has one.
std::optional<bool> master_bit(const Bytes& pdu);

// When a field device expects a master's request at the earliest, from the last thing on the line:
// after a reply or burst frame for master M, the other master at once and M after RT2; after
// anything else (a request nobody answered, garbled traffic) RT1 of the requesting master. A line
// that has carried nothing yet allows any time.
struct LineTurn {
    enum class Last { Nothing, Handed, Unknown };
    Last last = Last::Nothing;
    bool primary_master = true;  // with Handed: the master the reply or burst frame was for
    Micros end{0};               // when the last message ended
    Micros earliest(const Timing& t, bool request_primary) const;
};

// Undoes the input marking of a serial port that marks errors (termios PARMRK): 0xFF 0xFF is a
// 0xFF, 0xFF 0x00 X a character X received with a parity or framing error, 0xFF 0x00 0x00 a
// break (taken as a damaged 0x00).
class ErrorMarks {
public:
    struct Out {
        std::uint8_t byte;
        bool damaged;
    };
    // The character the byte completes, if it completes one.
    std::optional<Out> take(std::uint8_t byte);

private:
    int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
};

}  // namespace hart::link
