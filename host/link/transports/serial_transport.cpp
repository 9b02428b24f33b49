#include "host/link/transports/serial_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hart/serial_line.hpp"
#include "host/link/interrupt.hpp"

namespace host {

namespace {

speed_t serial_speed(unsigned baud) {
    if (auto speed = hart::link::termios_speed(baud)) return *speed;
    throw TransportError(TransportError::Kind::Usage,
                         fmt::format("a serial port does not take {} bit/s ({})", baud, hart::link::kSerialSpeeds));
}

std::string serial_ms(std::chrono::microseconds t) { return fmt::format("{:.0f} ms", t.count() / 1000.0); }

// A wait on the line is cut into slices this long at most, so that a stop signal delivered to
// another thread (or between the check and the poll) is seen soon.
constexpr int kSerialStopCheckMs = 100;

int serial_poll_ms(std::chrono::microseconds t) {
    return static_cast<int>(std::clamp<long long>((t.count() + 999) / 1000, 1, kSerialStopCheckMs));
}

// The longest message a line can carry, in characters: 20 preambles, delimiter, a unique address
// of five bytes, command, byte count, 255 data bytes and the checksum.
constexpr double kSerialLongestMessage = 20 + 1 + 5 + 1 + 1 + 255 + 1;

unsigned long serial_number_option(std::string_view key, std::string_view value, unsigned long low, unsigned long high) {
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < low || n > high)
        throw TransportError(TransportError::Kind::Usage, "serial option " + std::string(key) + "=" + std::string(value) +
                                                              ": expected a number from " + std::to_string(low) + " to " +
                                                              std::to_string(high));
    return n;
}

SerialSettings::Switch serial_switch_option(std::string_view key, std::string_view value) {
    if (value == "auto") return SerialSettings::Switch::Auto;
    if (value == "on") return SerialSettings::Switch::On;
    if (value == "off") return SerialSettings::Switch::Off;
    throw TransportError(TransportError::Kind::Usage, "serial option " + std::string(key) + "=" + std::string(value) +
                                                          ": expected auto, on or off");
}

const char* serial_switch_text(SerialSettings::Switch s) {
    return s == SerialSettings::Switch::Auto ? "auto" : s == SerialSettings::Switch::On ? "on" : "off";
}

}  // namespace

void SerialSettings::set(std::string_view option) {
    const auto eq = option.find('=');
    if (eq == std::string_view::npos)
        throw TransportError(TransportError::Kind::Usage,
                             "serial option '" + std::string(option) + "': expected KEY=VALUE");
    const auto key = option.substr(0, eq), value = option.substr(eq + 1);
    if (key == "baud") {
        baud = static_cast<unsigned>(serial_number_option(key, value, 300, 115200));
    } else if (key == "preambles") {
        preambles = serial_number_option(key, value, 2, 20);
    } else if (key == "rts") {
        rts = serial_switch_option(key, value);
    } else if (key == "echo") {
        echo = serial_switch_option(key, value);
    } else if (key == "latency") {
        latency = std::chrono::milliseconds(serial_number_option(key, value, 0, 5000));
    } else if (key == "master") {
        if (value != "primary" && value != "secondary")
            throw TransportError(TransportError::Kind::Usage,
                                 "serial option master=" + std::string(value) + ": expected primary or secondary");
        primary_master = value == "primary";
    } else {
        throw TransportError(TransportError::Kind::Usage,
                             "unknown serial option '" + std::string(key) +
                                 "' (baud, preambles, rts, echo, master, latency)");
    }
}

std::string SerialSettings::text() const {
    const SerialSettings d;
    std::string out;
    if (baud != d.baud) out += ",baud=" + std::to_string(baud);
    if (preambles != d.preambles) out += ",preambles=" + std::to_string(preambles);
    if (rts != d.rts) out += std::string(",rts=") + serial_switch_text(rts);
    if (echo != d.echo) out += std::string(",echo=") + serial_switch_text(echo);
    if (primary_master != d.primary_master) out += ",master=secondary";
    if (latency != d.latency) out += ",latency=" + std::to_string(latency.count());
    return out;
}

std::unique_ptr<DeviceUrl> SerialUrl::read(std::string_view text, std::string_view rest) {
    auto url = std::make_unique<SerialUrl>();
    const auto comma = rest.find(',');
    url->path = std::string(rest.substr(0, comma));
    if (url->path.empty())
        throw TransportError(TransportError::Kind::Usage, "'" + std::string(text) + "' names no serial port");
    for (auto at = comma; at != std::string_view::npos;) {
        const auto next = rest.find(',', at + 1);
        url->settings.set(rest.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
        at = next;
    }
    return url;
}

std::string SerialUrl::text() const { return "serial:" + path + settings.text(); }

std::unique_ptr<Transport> SerialUrl::open(const ConnectOptions& options) const {
    return std::make_unique<SerialTransport>(path, settings, options.line_trace);
}

SerialTransport::SerialTransport(std::string path, SerialSettings settings, std::function<void(const std::string&)> trace)
    : path_(std::move(path)),
      settings_(settings),
      trace_(std::move(trace)),
      timing_(settings.baud),
      epoch_(std::chrono::steady_clock::now()),
      link_(settings.primary_master),
      reader_(timing_.gap() + std::chrono::duration_cast<Micros>(settings.latency)) {
    serial_speed(settings_.baud);  // a speed the port cannot take is refused before it is opened
    open_port();
}

SerialTransport::~SerialTransport() { close(); }

SerialTransport::Micros SerialTransport::now() const {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - epoch_);
}

void SerialTransport::note(const std::string& line) const {
    if (trace_) trace_(line);
}

void SerialTransport::open_port() {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        std::string hint;
        if (e == EACCES) hint = " (is the user in the port's group, usually dialout?)";
        if (e == EBUSY) hint = " (the port is in use by another program)";
        throw TransportError(TransportError::Kind::Refused,
                             "cannot open the serial port '" + path_ + "': " + std::strerror(e) + hint);
    }
    auto fail = [&](TransportError::Kind kind, const std::string& why) {
        ::close(fd);
        throw TransportError(kind, "serial port '" + path_ + "': " + why);
    };
    if (!::isatty(fd)) fail(TransportError::Kind::Refused, "not a terminal device");
    // TIOCEXCL does not hold against root; the advisory lock on the node holds against every
    // program that takes it (a second ddhost among them).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        fail(TransportError::Kind::Refused,
             e == EWOULDBLOCK ? std::string("the port is in use by another program (it holds the port's lock)")
                              : std::string("cannot lock it: ") + std::strerror(e));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) fail(TransportError::Kind::Refused, std::string("cannot have it exclusively: ") + std::strerror(errno));
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) fail(TransportError::Kind::Refused, std::string("cannot read its settings: ") + std::strerror(errno));
    termios t = saved;
    hart::link::set_raw_8o1(t, serial_speed(settings_.baud));
    bool parity = true;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        // A pseudo-terminal has no parity and says so by refusing it; the rest is taken.
        const int e = errno;
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        if (e != EINVAL || ::tcsetattr(fd, TCSANOW, &t) != 0)
            fail(TransportError::Kind::Refused, std::string("cannot set 8O1 raw mode: ") + std::strerror(e));
        parity = false;
    }
    // Modem control: a pseudo-terminal or a port without it answers ENOTTY or EINVAL.
    int lines = 0;
    const bool modem_control = ::ioctl(fd, TIOCMGET, &lines) == 0;
    bool rts = false;
    if (settings_.rts == SerialSettings::Switch::On) {
        if (!modem_control) {
            ::tcsetattr(fd, TCSANOW, &saved);
            fail(TransportError::Kind::Usage, "rts=on, but the port has no modem control lines (use rts=off or rts=auto)");
        }
        rts = true;
    } else if (settings_.rts == SerialSettings::Switch::Auto) {
        rts = modem_control;
    }
    ::tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    saved_ = saved;
    rts_ = rts;
    set_rts(false);  // receiving
    last_activity_ = watched_until_ = now();
    // A master that has just come onto the line does not know whose turn it is.
    link_.lost();
    reader_.reset();
    marks_ = {};
    note(fmt::format("{} opened at {} bit/s, {}, RTS {}", path_, settings_.baud,
                     parity ? "8O1" : "8N1 (the port has no parity)", rts_ ? "keyed" : "not used"));
}

void SerialTransport::set_rts(bool on) {
    if (!rts_ || fd_ < 0) return;
    int bit = TIOCM_RTS;
    if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0 && errno != ENOTTY && errno != EINVAL)
        lost(std::string("cannot switch RTS: ") + std::strerror(errno));
}

void SerialTransport::close() {
    if (fd_ < 0) return;
    ::tcdrain(fd_);
    set_rts(false);
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

bool SerialTransport::reopen() {
    close();
    open_port();
    return true;
}

void SerialTransport::lost(const std::string& why) {
    const auto text = "serial port '" + path_ + "': " + why;
    close();
    throw TransportError(TransportError::Kind::SessionLost, text);
}

std::optional<LinkFraming> SerialTransport::framing() const {
    return LinkFraming{settings_.preambles, settings_.primary_master};
}

std::string SerialTransport::describe() const {
    return fmt::format("HART modem on {} at {} bit/s, {} master{}", path_, settings_.baud,
                       settings_.primary_master ? "primary" : "secondary", rts_ ? ", RTS keyed" : "");
}

template <class On>
void SerialTransport::listen(const std::uint8_t* bytes, std::size_t count, Micros arrived, On&& on) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto back = timing_.characters(static_cast<double>(count - 1 - i));
        const auto at = std::max(previous_, arrived - back);
        previous_ = at;
        if (const auto c = marks_.take(bytes[i])) on(*c, at);
    }
}

void SerialTransport::wait_quiet() {
    const auto allowance = std::chrono::duration_cast<Micros>(settings_.latency);
    const auto rt1 = timing_.rt1(settings_.primary_master);
    const auto give_up = now() + std::max<Micros>(std::chrono::seconds(2), rt1 * 10);
    std::size_t heard = 0;
    bool first = true;
    Micros needed = rt1;
    auto hear = [&](const hart::link::Message& m) {
        link_.heard(m);
        if (m.kind == hart::link::Message::Kind::Garbled)
            note("garbled message heard before the request: " + m.why);
        else if (m.type == hart::FrameType::Burst)
            note("burst frame heard: " + hart::hex(m.pdu) + "; " + link_.describe());
        else
            note(std::string(m.type == hart::FrameType::Request ? "a request" : "a reply") + " heard: " +
                 hart::hex(m.pdu) + "; " + link_.describe());
    };
    for (;;) {
        if (interruption_due())
            throw Interrupted("interrupted before the request was sent on '" + path_ + "': nothing sent");
        const auto t = now();
        if (auto m = reader_.idle(t)) hear(*m);
        // Bytes waiting to be read count as heard now, even when the quiet time has passed.
        const auto silent = t - last_activity_;
        needed = link_.quiet(timing_, silent);
        const bool go = !reader_.receiving() && silent >= needed;
        if (!go && t >= give_up) {
            note("the line never fell quiet; sending anyway");
            break;
        }
        const auto until = reader_.receiving() ? timing_.gap() + allowance : needed - silent;
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, go ? 0 : serial_poll_ms(until));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) lost(std::string("poll: ") + std::strerror(errno));
        // What waited in the port since the last transaction came at times not known: the link's
        // state is not known after it.
        const bool unwatched = first && n > 0 && t - watched_until_ > timing_.gap() + allowance;
        first = false;
        if (n == 0) {
            watched_until_ = now();
            if (go) break;
            continue;
        }
        std::uint8_t buf[256];
        const auto got = ::read(fd_, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) lost("the line is gone");
        if (got < 0) continue;
        heard += static_cast<std::size_t>(got);
        last_activity_ = watched_until_ = now();
        listen(buf, static_cast<std::size_t>(got), last_activity_, [&](hart::link::ErrorMarks::Out c, Micros at) {
            if (auto m = reader_.feed(c.byte, at, c.damaged)) hear(*m);
        });
        if (unwatched) {
            link_.lost();
            note(fmt::format("{} bytes waited unwatched in the port; {}", got, link_.describe()));
        }
    }
    if (heard > 0) note(fmt::format("{} bytes heard before the request, discarded", heard));
    if (needed == Micros{0}) note("request at once: the link was handed to this master");
    if (needed == rt1) note("request after RT1 of quiet: the link's state was not known");
}

void SerialTransport::send(const hart::Bytes& bytes) {
    set_rts(true);
    const auto started = now();
    std::size_t done = 0;
    const auto limit = now() + timing_.characters(static_cast<double>(bytes.size())) + std::chrono::seconds(2);
    while (done < bytes.size()) {
        const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const int e = errno;
            set_rts(false);
            lost(std::string("cannot write: ") + std::strerror(e));
        }
        if (now() >= limit) {
            set_rts(false);
            throw TransportError(TransportError::Kind::Timeout, "serial port '" + path_ + "' takes no output");
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    // RTS may only drop once the last stop bit has left the port.
    while (::tcdrain(fd_) != 0 && errno == EINTR) {
    }
    set_rts(false);
    // The last character cannot have left before the line's time for them all, whatever the port
    // says (a pseudo-terminal drains at once); the slave time-out runs from there.
    last_activity_ = std::max(now(), started + timing_.characters(static_cast<double>(bytes.size())));
}

hart::Bytes SerialTransport::receive(const hart::Bytes& sent) {
    const auto allowance = std::chrono::duration_cast<Micros>(settings_.latency);
    reader_.reset();
    marks_ = {};
    const auto sent_pdu = [&] {
        auto at = std::find_if(sent.begin(), sent.end(), [](std::uint8_t b) { return b != hart::kPreamble; });
        return hart::Bytes(at, sent.end());
    }();
    const auto wait = timing_.sto() + allowance;
    auto deadline = last_activity_ + wait;
    // A reply that has started by the deadline may run on for the longest message, no longer: a
    // line that keeps on sending preambles or noise ends the wait as silence does.
    const auto longest = timing_.characters(kSerialLongestMessage) + allowance;
    std::size_t echo_left = settings_.echo == SerialSettings::Switch::On ? sent.size() : 0;
    std::size_t heard = 0;  // after the echo
    int skipped = 0;

    // What one message taken off the line means for this transaction: the reply, or on.
    auto take = [&](const hart::link::Message& m) -> std::optional<hart::Bytes> {
        last_activity_ = std::max(last_activity_, m.end);
        link_.heard(m);
        if (m.kind == hart::link::Message::Kind::Garbled) {
            note("garbled message: " + m.why);
            throw hart::FrameError(m.why);
        }
        const bool our_master = m.pdu.size() > 1 && sent_pdu.size() > 1 && ((m.pdu[1] ^ sent_pdu[1]) & 0x80) == 0;
        if (m.type == hart::FrameType::Reply && our_master) return m.pdu;
        if (m.type == hart::FrameType::Reply)
            note("a reply to the other master skipped: " + hart::hex(m.pdu));
        else if (m.type == hart::FrameType::Request && m.pdu == sent_pdu && settings_.echo != SerialSettings::Switch::Off)
            note("echo of the request skipped");
        else if (m.type == hart::FrameType::Request)
            note("another master's request skipped: " + hart::hex(m.pdu));
        else
            note("burst frame skipped: " + hart::hex(m.pdu));
        // Whoever held the link answers within STO of that message's end; a device in burst mode
        // may take the link before the reply, but not for ever.
        if (++skipped <= 8) deadline = std::max(deadline, m.end + wait);
        return std::nullopt;
    };

    for (;;) {
        // The user's stop ends the wait; the request has gone, so what the device did is unknown.
        if (interruption_due()) {
            link_.lost();
            throw Interrupted("interrupted while waiting for the reply on '" + path_ +
                              "': the request was sent, whether the device carried it out is not known");
        }
        const auto t = now();
        watched_until_ = t;
        if (auto m = reader_.idle(t)) {
            if (auto reply = take(*m)) return *reply;
            continue;
        }
        if (t >= deadline && (!reader_.receiving() || t >= deadline + longest)) {
            // No reply: whose turn it is now is not known.
            link_.lost();
            throw TransportError(
                TransportError::Kind::Timeout,
                fmt::format("no reply on {} within {} (STO {} and {} allowed for latency){}", path_, serial_ms(wait),
                            serial_ms(timing_.sto()), serial_ms(allowance),
                            heard == 0 ? std::string()
                                       : fmt::format("; {} byte{} heard, none of them a reply", heard,
                                                     heard == 1 ? "" : "s")));
        }
        const auto until = reader_.receiving() ? std::min<Micros>(timing_.gap() + allowance, deadline + longest - t)
                                               : deadline - t;
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, serial_poll_ms(until));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) lost(std::string("poll: ") + std::strerror(errno));
        if (n == 0) continue;
        std::uint8_t buf[512];
        const auto got = ::read(fd_, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) lost("the line is gone");
        const auto arrived = now();
        last_activity_ = std::max(last_activity_, arrived);
        watched_until_ = arrived;
        // What follows the reply in the same read (a burst frame, the other master's request) is
        // heard as well: it says whose turn comes next.
        std::optional<hart::Bytes> reply;
        listen(buf, static_cast<std::size_t>(got), arrived, [&](hart::link::ErrorMarks::Out c, Micros at) {
            if (echo_left > 0) {  // counted in characters, after the port's error marks
                --echo_left;
                return;
            }
            ++heard;
            auto m = reader_.feed(c.byte, at, c.damaged);
            if (!m) return;
            if (reply) {
                link_.heard(*m);
                note("heard after the reply: " + (m->kind == hart::link::Message::Kind::Garbled ? m->why : hart::hex(m->pdu)));
            } else {
                reply = take(*m);
            }
        });
        if (reply) return *reply;
    }
}

hart::Bytes SerialTransport::exchange(std::span<const std::uint8_t> request) {
    if (fd_ < 0) throw TransportError(TransportError::Kind::SessionLost, "serial port '" + path_ + "' is closed");
    std::size_t preambles = 0;
    while (preambles < request.size() && request[preambles] == hart::kPreamble) ++preambles;
    hart::Bytes bytes(std::max(preambles, settings_.preambles), hart::kPreamble);
    bytes.insert(bytes.end(), request.begin() + static_cast<std::ptrdiff_t>(preambles), request.end());
    wait_quiet();
    ::tcflush(fd_, TCIFLUSH);
    send(bytes);
    return receive(bytes);
}

}  // namespace host
