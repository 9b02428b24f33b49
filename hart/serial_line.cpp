/*
 * Turns a bit rate into a termios speed, then sets a termios structure for a raw HART line with
 * odd parity. Callers check the rate with termios_speed before passing its result to set_raw_8o1.
 */
#include "hart/serial_line.hpp"

namespace hart::link {

std::optional<speed_t> termios_speed(unsigned baud) {
    switch (baud) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
    }
    // Any other rate, 110 or 230400 for example, yields nothing, so the caller can refuse it.
    return std::nullopt;
}

void set_raw_8o1(termios& t, speed_t speed) {
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | PARENB | PARODD | CREAD | CLOCAL;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | ISTRIP | IXON | IXOFF | IXANY | IGNBRK | BRKINT);
    // With IGNPAR cleared, INPCK and PARMRK make each byte with a parity or framing error arrive
    // marked by the prefix 0xFF 0x00.
    t.c_iflag |= INPCK | PARMRK;
    t.c_cc[VMIN] = 1;  // the port is read without blocking; some drivers refuse 0 here
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
}

}  // namespace hart::link
