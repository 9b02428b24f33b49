// A serial port's settings for a HART line: raw, 8 data bits, odd parity, 1 stop bit, no flow
// control, parity and framing errors marked in the input (PARMRK), at one of the usual speeds.
#pragma once

#include <termios.h>

#include <optional>

namespace hart::link {

// The termios speed for `baud` bit/s; none for a speed a serial port does not take.
std::optional<speed_t> termios_speed(unsigned baud);
// The speeds termios_speed takes, for messages.
inline constexpr const char* kSerialSpeeds = "300, 600, 1200, ... 115200";

// Sets `t` to a raw 8O1 line at `speed` (from termios_speed), reading without blocking.
void set_raw_8o1(termios& t, speed_t speed);

}  // namespace hart::link
