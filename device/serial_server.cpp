#include "device/serial_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "device/parameters.hpp"
#include "hart/serial_line.hpp"
#include "device/state_file.hpp"

namespace device {

namespace {

speed_t line_speed(unsigned baud) {
    if (auto speed = hart::link::termios_speed(baud)) return *speed;
    throw LineError("a serial line does not run at " + std::to_string(baud) + " bit/s (" + hart::link::kSerialSpeeds + ")");
}

void line_raw_8o1(termios& t, unsigned baud) { hart::link::set_raw_8o1(t, line_speed(baud)); }

std::string line_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SerialLine SerialLine::open_port(const std::string& path, unsigned baud) {
    line_speed(baud);
    SerialLine line;
    line.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd_ < 0) throw LineError(line_error("cannot open the serial port '" + path + "'"));
    if (!::isatty(line.fd_)) throw LineError("'" + path + "' is not a serial port");
    if (::ioctl(line.fd_, TIOCEXCL) != 0) throw LineError(line_error("cannot have '" + path + "' exclusively"));
    if (::tcgetattr(line.fd_, &line.saved_) != 0) throw LineError(line_error("cannot read the settings of '" + path + "'"));
    termios t = line.saved_;
    line_raw_8o1(t, baud);
    if (::tcsetattr(line.fd_, TCSANOW, &t) != 0) {
        // A port without parity (a pseudo-terminal) refuses it and takes the rest.
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        if (errno != EINVAL || ::tcsetattr(line.fd_, TCSANOW, &t) != 0)
            throw LineError(line_error("cannot set '" + path + "' to 8O1 raw"));
    }
    line.restore_ = true;
    ::tcflush(line.fd_, TCIOFLUSH);
    line.peer_ = path;
    return line;
}

SerialLine SerialLine::open_pty(unsigned baud) {
    line_speed(baud);
    SerialLine line;
    line.fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.fd_ < 0) throw LineError(line_error("cannot open a pseudo-terminal"));
    if (::grantpt(line.fd_) != 0 || ::unlockpt(line.fd_) != 0) throw LineError(line_error("cannot unlock the pseudo-terminal"));
    const char* name = ::ptsname(line.fd_);
    if (!name) throw LineError(line_error("the pseudo-terminal has no name"));
    line.peer_ = name;
    line.keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.keep_ < 0) throw LineError(line_error("cannot open '" + line.peer_ + "'"));
    // The host sets its end as it needs; until then it is raw as well.
    termios t{};
    if (::tcgetattr(line.keep_, &t) == 0) {
        line_raw_8o1(t, baud);
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);  // a pseudo-terminal has no parity
        ::tcsetattr(line.keep_, TCSANOW, &t);
    }
    const int flags = ::fcntl(line.fd_, F_GETFL);
    ::fcntl(line.fd_, F_SETFL, flags | O_NONBLOCK);
    return line;
}

SerialLine::SerialLine(SerialLine&& other) noexcept
    : fd_(other.fd_), keep_(other.keep_), peer_(std::move(other.peer_)), restore_(other.restore_), saved_(other.saved_) {
    other.fd_ = -1;
    other.keep_ = -1;
    other.restore_ = false;
}

SerialLine::~SerialLine() {
    if (fd_ >= 0) {
        if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
        ::close(fd_);
    }
    if (keep_ >= 0) ::close(keep_);
}

SerialServer::SerialServer(SerialLine line, std::vector<Transmitter*> devices, SerialServing how)
    : line_(std::move(line)),
      devices_(std::move(devices)),
      how_(std::move(how)),
      timing_(how_.baud),
      epoch_(std::chrono::steady_clock::now()) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw LineError(line_error("cannot make a pipe"));
    how_.state_files.resize(devices_.size());
    for (std::size_t i = 0; i < devices_.size(); ++i)
        keepers_.push_back(how_.state_files[i].empty() ? nullptr
                                                       : std::make_unique<StateKeeper>(*devices_[i], how_.state_files[i]));
    virtual_start_ = devices_.empty() ? Duration{0} : devices_.front()->clock().now();
}

SerialServer::~SerialServer() {
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void SerialServer::stop() {
    const char c = 1;
    const auto n = ::write(wake_[1], &c, 1);
    (void)n;
}

SerialServer::Micros SerialServer::now() const {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - epoch_);
}

void SerialServer::note(const std::string& line) const {
    if (how_.log) how_.log(line);
}

SerialServer::Micros SerialServer::line_end() const {
    // A pseudo-terminal hands the last character over as it is written; on a real port it has
    // left a character time later.
    return line_.pty() ? last_written_ : last_written_ + timing_.character();
}

void SerialServer::hand_over(const hart::Bytes& reply) {
    // The reply's master bit names the master it was for; the link goes to the other one.
    std::size_t at = 0;
    while (at < reply.size() && reply[at] == hart::kPreamble) ++at;
    const auto master = hart::link::master_bit(hart::Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end()));
    turn_ = {master ? hart::link::LineTurn::Last::Handed : hart::link::LineTurn::Last::Unknown, master.value_or(true),
             line_end()};
}

void SerialServer::pause(Micros t) {
    if (t.count() > 0) std::this_thread::sleep_for(t);
}

void SerialServer::write_paced(const hart::Bytes& bytes) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        if (how_.pace) {
            std::this_thread::sleep_until(start + timing_.characters(static_cast<double>(done)));
            chunk = 1;
        }
        // A master cannot have this character before it is written.
        last_written_ = now();
        const auto n = ::write(line_.fd(), bytes.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{line_.fd(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw LineError(line_error("cannot write to the line"));
        }
    }
    if (how_.pace) std::this_thread::sleep_until(start + timing_.characters(static_cast<double>(bytes.size())));
}

bool SerialServer::in_turn(const hart::link::Message& request) {
    const auto master = hart::link::master_bit(request.pdu).value_or(true);
    // On a real port the first character began a character time before it arrived; a
    // pseudo-terminal passes it on as it is written.
    const auto start = line_.pty() ? request.start : request.start - timing_.character();
    const auto earliest = turn_.earliest(timing_, master);
    // After this side's own reply the times compared are exact (a master cannot have had its last
    // character before it was written); after a request nobody answered, both sides count from
    // when they saw it, which the scheduling of a busy machine can put tens of milliseconds apart.
    const auto slack = turn_.last == hart::link::LineTurn::Last::Handed
                           ? Micros(1000)
                           : timing_.characters(2) + std::chrono::duration_cast<Micros>(std::chrono::milliseconds(50));
    if (start + slack >= earliest) return true;
    ++early_;
    const auto ms = [](Micros t) { return std::to_string((t.count() + 500) / 1000) + " ms"; };
    const char* rule = turn_.last == hart::link::LineTurn::Last::Handed
                           ? (master == turn_.primary_master ? "RT2 after the reply to this master" : "the end of the reply")
                           : "RT1 after traffic that handed the link to nobody";
    const auto text = std::string("request too early, not answered: the ") + (master ? "primary" : "secondary") +
                      " master started it " + (start < turn_.end ? "before the line's last message ended"
                                                                  : ms(start - turn_.end) + " after the line's last message") +
                      ", its turn comes " + ms(earliest - turn_.end) + " after it (" + rule + ")";
    // A master breaking the link's rules is reported even to a quiet simulator.
    if (how_.log)
        how_.log(text);
    else if (how_.report_early)
        how_.report_early(text);
    return false;
}

void SerialServer::answer(const hart::link::Message& request) {
    // With pacing the request ends where its characters would end on a real line, however fast
    // they came (a pseudo-terminal passes them on at once).
    auto heard_end = request.end;
    if (how_.pace)
        heard_end = std::max(heard_end, request.start + timing_.characters(static_cast<double>(
                                                             request.preambles + request.pdu.size() - 1)));
    hart::Bytes bytes(std::max<std::size_t>(request.preambles, 2), hart::kPreamble);
    bytes.insert(bytes.end(), request.pdu.begin(), request.pdu.end());
    ++requests_;
    Reply reply;
    std::size_t who = devices_.size();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        auto& d = *devices_[i];
        d.clock().advance_to(virtual_start_ +
                             std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - epoch_));
        auto r = d.handle(bytes);
        if (r.frame && who == devices_.size()) {
            reply = std::move(r);
            who = i;
        }
        if (keepers_[i]) {
            try {
                keepers_[i]->commit();
            } catch (const std::exception& e) {
                note(std::string("cannot save the state, the change is undone: ") + e.what());
                // The change is not kept (the device is back to what its file holds): answered as a
                // device error, never with silence.
                if (i == who && reply.frame) {
                    auto f = hart::decode(*reply.frame);
                    const std::uint8_t status = f.data.size() > 1 ? f.data[1] : 0;
                    f.data = {6, static_cast<std::uint8_t>(status | 0x80)};
                    reply.frame = hart::encode(f);
                }
            }
        }
    }
    if (!reply.frame) {  // for no device here, or a device that stays silent
        turn_ = {hart::link::LineTurn::Last::Unknown, true, heard_end};
        return;
    }
    auto out = *reply.frame;
    const auto& fault = reply.line_fault;

    // The turnaround, or a delay or lateness the rules ask for, counted from the request's end.
    Micros wait = how_.pace ? std::chrono::duration_cast<Micros>(kTurnaround) : Micros{0};
    wait = std::max(wait, std::chrono::duration_cast<Micros>(reply.delay));
    if (fault && fault->action == Fault::Action::Late) wait = timing_.sto() + fault->delay;
    if (fault && fault->action == Fault::Action::Echo) {
        note("fault: the request echoed");
        write_paced(bytes);
    }
    if (fault && fault->action == Fault::Action::Burst) {
        const auto& id = devices_[who]->identity();
        hart::Frame burst{hart::FrameType::Burst,
                          hart::Address::unique_address(id.manufacturer, id.device_type,
                                                        static_cast<std::uint32_t>(devices_[who]->number(par::kDeviceIdNumber))),
                          1,
                          {0, 0, 45, 0x3F, 0x9D, 0xF3, 0xB6}};
        burst.address.burst = true;
        note("fault: a burst frame before the reply");
        write_paced(hart::encode(burst, 5));
        wait = std::max(wait, timing_.rt2());
    }
    pause(heard_end + wait - now());
    if (fault && fault->action == Fault::Action::BitFlip && out.size() >= 2) {
        note("fault: a bit of the reply flipped");
        out[out.size() - 2] ^= 0x01;
    }
    if (fault && fault->action == Fault::Action::Gap) {
        note("fault: a gap in the reply");
        const auto half = static_cast<std::ptrdiff_t>(out.size() / 2);
        write_paced(hart::Bytes(out.begin(), out.begin() + half));
        pause(std::chrono::duration_cast<Micros>(fault->delay));
        write_paced(hart::Bytes(out.begin() + half, out.end()));
        turn_ = {hart::link::LineTurn::Last::Unknown, true, line_end()};
        return;
    }
    if (fault && fault->action == Fault::Action::Late) note("fault: the reply after the slave time-out");
    write_paced(out);
    hand_over(out);
}

void SerialServer::run() {
    // The host's bytes arrive as it writes them; the limit allows for this side's scheduling.
    hart::link::FrameReader reader(timing_.gap() + std::chrono::milliseconds(50));
    hart::link::ErrorMarks marks;
    Micros previous{0};
    for (;;) {
        pollfd p[2] = {{line_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(p, 2, reader.receiving() ? 20 : 500);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LineError(line_error("poll"));
        if (p[1].revents) return;
        if (auto m = reader.idle(now())) {
            note("garbled request: " + m->why);
            if (how_.pace) turn_ = {hart::link::LineTurn::Last::Unknown, true, m->end};
        }
        if (n == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t buf[512];
        const auto got = ::read(line_.fd(), buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            // A pseudo-terminal whose other end nobody holds reads as an error; the line is kept.
            if (line_.pty()) {
                pause(std::chrono::milliseconds(20));
                continue;
            }
            throw LineError(got == 0 ? std::string("the line was closed") : line_error("cannot read the line"));
        }
        const auto arrived = now();
        const auto count = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < count; ++i) {
            // On a real port the bytes of one read were on the line one character apart before it;
            // a pseudo-terminal passes them on at once, and the pacing counts from their arrival.
            const auto back = line_.pty() ? Micros{0} : timing_.characters(static_cast<double>(count - 1 - i));
            const auto at = std::max(previous, arrived - back);
            previous = at;
            std::optional<hart::link::ErrorMarks::Out> c = hart::link::ErrorMarks::Out{buf[i], false};
            if (!line_.pty()) c = marks.take(buf[i]);  // a real port marks errors; a pseudo-terminal's master does not
            if (!c) continue;
            auto m = reader.feed(c->byte, at, c->damaged);
            if (!m) continue;
            if (m->kind == hart::link::Message::Kind::Garbled) {
                note("garbled request: " + m->why);
                if (how_.pace) turn_ = {hart::link::LineTurn::Last::Unknown, true, m->end};
                continue;
            }
            if (m->type != hart::FrameType::Request) continue;
            if (how_.pace && !in_turn(*m)) {
                // The line carried a request nobody answered: RT1 for either master after it.
                turn_ = {hart::link::LineTurn::Last::Unknown, true, std::max(turn_.end, m->end)};
                continue;
            }
            answer(*m);
        }
    }
}

}  // namespace device
