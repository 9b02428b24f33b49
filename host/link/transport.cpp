#include "host/link/transport.hpp"

#include <charconv>
#include <thread>

#include "hart/hartip.hpp"
#include "hart/net.hpp"

namespace host {

void Transport::idle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

std::string DeviceUrl::text() const {
    switch (kind) {
        case Kind::Simulator: return state_file.empty() ? "sim" : "sim:" + state_file;
        case Kind::HartIpTcp: return "hartip://" + hart::net::Endpoint{host, port}.text();
        case Kind::HartIpUdp: return "hartip+udp://" + hart::net::Endpoint{host, port}.text();
        case Kind::Serial: return "serial:" + path + serial.text();
    }
    return "?";
}

namespace {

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

DeviceUrl parse_device_url(std::string_view text) {
    DeviceUrl url;
    if (text == "sim") return url;
    if (text.starts_with("serial:")) {
        url.kind = DeviceUrl::Kind::Serial;
        auto rest = text.substr(7);
        const auto comma = rest.find(',');
        url.path = std::string(rest.substr(0, comma));
        if (url.path.empty())
            throw TransportError(TransportError::Kind::Usage, "'" + std::string(text) + "' names no serial port");
        for (auto at = comma; at != std::string_view::npos;) {
            const auto next = rest.find(',', at + 1);
            url.serial.set(rest.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
            at = next;
        }
        return url;
    }
    if (text.starts_with("sim:")) {
        url.state_file = std::string(text.substr(4));
        if (url.state_file.empty()) throw TransportError(TransportError::Kind::Usage, "'sim:' names no state file");
        return url;
    }
    std::string_view rest;
    if (text.starts_with("hartip://")) {
        url.kind = DeviceUrl::Kind::HartIpTcp;
        rest = text.substr(9);
    } else if (text.starts_with("hartip+udp://")) {
        url.kind = DeviceUrl::Kind::HartIpUdp;
        rest = text.substr(13);
    } else {
        throw TransportError(TransportError::Kind::Usage,
                             "unknown device '" + std::string(text) +
                                 "' (use sim, sim:STATEFILE, hartip://HOST[:PORT], hartip+udp://HOST[:PORT] or serial:PATH[,KEY=VALUE]...)");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    try {
        auto e = hart::net::parse_endpoint(rest, hart::ip::kDefaultPort);
        url.host = e.host;
        url.port = e.port;
    } catch (const hart::net::NetError& e) {
        throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': " + e.what());
    }
    if (url.port == 0) throw TransportError(TransportError::Kind::Usage, "device '" + std::string(text) + "': port 0");
    return url;
}

}  // namespace host
