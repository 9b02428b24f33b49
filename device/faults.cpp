#include "device/faults.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace device {

namespace {

unsigned long number_in(std::string_view text, std::string_view what, std::string_view whole, int base = 10,
                        unsigned long max = 0xFFFFFFFFul) {
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > max)
        throw std::invalid_argument("fault '" + std::string(whole) + "': bad " + std::string(what) + " '" +
                                    std::string(text) + "'");
    return n;
}

}  // namespace

std::string Fault::describe() const {
    std::string s = command ? "command " + std::to_string(*command) : "every command";
    if (transaction) s += " transaction " + std::to_string(*transaction);
    if (parameter) s += " parameter " + std::to_string(*parameter);
    s += ", occurrence " + std::to_string(occurrence);
    s += count == 0 ? " onwards" : count == 1 ? "" : " and " + std::to_string(count - 1) + " more";
    switch (action) {
        case Action::NoAnswer: return s + ": no answer";
        case Action::CommunicationError: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%02X", 0x80 | code);
            return s + ": communication error " + buf;
        }
        case Action::ResponseCode: return s + ": response code " + std::to_string(code);
        case Action::Delay: return s + ": delay " + std::to_string(delay.count() / 1000) + " ms";
        case Action::Garbled: return s + ": garbled reply";
        case Action::BitFlip: return s + ": a bit of the reply flipped on the line";
        case Action::Gap: return s + ": a gap of " + std::to_string(delay.count() / 1000) + " ms in the reply";
        case Action::Echo: return s + ": the request echoed";
        case Action::Burst: return s + ": a burst frame before the reply";
        case Action::Late: return s + ": the reply " + std::to_string(delay.count() / 1000) + " ms after the slave time-out";
    }
    return s;
}

std::optional<Fault> FaultScript::match(const RequestKey& key) {
    std::optional<Fault> chosen;
    for (auto& r : rules_) {
        const auto& f = r.fault;
        if (f.command && *f.command != key.command) continue;
        if (f.transaction && *f.transaction != key.transaction) continue;
        if (f.parameter && (!key.parameter || *f.parameter != *key.parameter)) continue;
        const unsigned n = ++r.seen;
        const bool in_force = n >= f.occurrence && (f.count == 0 || n < f.occurrence + f.count);
        if (in_force && !chosen) chosen = f;
    }
    return chosen;
}

Fault parse_fault(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        throw std::invalid_argument("fault '" + std::string(text) + "': expected SELECTION=ACTION");
    auto selection = text.substr(0, eq);
    const auto action = text.substr(eq + 1);
    Fault f;
    f.count = 0;

    if (auto at = selection.find('@'); at != std::string_view::npos) {
        auto occ = selection.substr(at + 1);
        selection = selection.substr(0, at);
        f.count = 1;
        if (!occ.empty() && occ.back() == '*') {
            f.count = 0;
            occ.remove_suffix(1);
        } else if (auto plus = occ.find('+'); plus != std::string_view::npos) {
            f.count = static_cast<unsigned>(number_in(occ.substr(plus + 1), "count", text)) + 1;
            occ = occ.substr(0, plus);
        }
        f.occurrence = static_cast<unsigned>(number_in(occ, "occurrence", text));
        if (f.occurrence == 0) throw std::invalid_argument("fault '" + std::string(text) + "': occurrences count from 1");
    }
    if (auto hash = selection.find('#'); hash != std::string_view::npos) {
        f.parameter = static_cast<std::uint16_t>(number_in(selection.substr(hash + 1), "parameter", text, 10, 65535));
        selection = selection.substr(0, hash);
    }
    if (auto dot = selection.find('.'); dot != std::string_view::npos) {
        f.transaction = static_cast<int>(number_in(selection.substr(dot + 1), "transaction", text, 10, 255));
        selection = selection.substr(0, dot);
    }
    if (selection != "*") f.command = static_cast<std::uint8_t>(number_in(selection, "command", text, 10, 255));
    // The device tells transactions apart only in the parameter channel: 1 a parameter (the
    // constant requests of transactions 3 and 4 are parameters 46 and 0), 2 a table point; every
    // other command is transaction 0. A rule that could never fire is refused.
    if (f.transaction && f.command) {
        const bool channel = *f.command == 174 || *f.command == 175;
        if (channel && *f.transaction != 1 && *f.transaction != 2)
            throw std::invalid_argument("fault '" + std::string(text) + "': transaction " +
                                        std::to_string(*f.transaction) +
                                        " never reaches the device as such: use 1 with #46 or #0 for the constant "
                                        "requests of transactions 3 and 4, or 2 for table points");
        if (!channel && *f.transaction != 0)
            throw std::invalid_argument("fault '" + std::string(text) + "': command " + std::to_string(*f.command) +
                                        " has transaction 0 only");
    }
    if (f.transaction && !f.command && *f.transaction > 2)
        throw std::invalid_argument("fault '" + std::string(text) + "': transactions are 0, 1 and 2");
    if (action == "silent") {
        f.action = Fault::Action::NoAnswer;
    } else if (action == "comm" || action.starts_with("comm:")) {
        f.action = Fault::Action::CommunicationError;
        f.code = action == "comm" ? 0x08 : static_cast<std::uint8_t>(number_in(action.substr(5), "error bits", text, 16, 0x7F));
        if (f.code == 0) throw std::invalid_argument("fault '" + std::string(text) + "': a communication error needs an error bit");
    } else if (action.starts_with("rc:")) {
        f.action = Fault::Action::ResponseCode;
        f.code = static_cast<std::uint8_t>(number_in(action.substr(3), "response code", text, 10, 127));
    } else if (action == "garbled") {
        f.action = Fault::Action::Garbled;
    } else if (action == "bitflip") {
        f.action = Fault::Action::BitFlip;
    } else if (action == "echo") {
        f.action = Fault::Action::Echo;
    } else if (action == "burst") {
        f.action = Fault::Action::Burst;
    } else if (action == "gap" || action.starts_with("gap:") || action == "late" || action.starts_with("late:")) {
        const bool gap = action.starts_with("gap");
        f.action = gap ? Fault::Action::Gap : Fault::Action::Late;
        const auto colon = action.find(':');
        f.delay = std::chrono::milliseconds(colon == std::string_view::npos ? 100 : number_in(action.substr(colon + 1), "time", text, 10, 60000));
    } else if (action.starts_with("delay:")) {
        f.action = Fault::Action::Delay;
        f.delay = std::chrono::milliseconds(number_in(action.substr(6), "delay", text));
    } else {
        throw std::invalid_argument("fault '" + std::string(text) +
                                    "': unknown action (silent, comm, comm:BITS, rc:CODE, delay:MS, garbled, bitflip, "
                                    "gap[:MS], echo, burst, late[:MS])");
    }
    return f;
}

}  // namespace device
