#include "device/state_file.hpp"

#include <ddk/atomic_file.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace device {

namespace {

using Json = nlohmann::json;
constexpr int kFormat = 1;

Json to_json(Transmitter& d) {
    Json j;
    j["format"] = kFormat;
    j["device"] = "KTV 7x simulated transmitter";
    const auto& u = d.universal();
    j["universal"] = {{"tag", u.tag},
                      {"descriptor", u.descriptor},
                      {"message", u.message},
                      {"date", {u.date[0], u.date[1], u.date[2]}},
                      {"final_assembly_number", u.final_assembly_number},
                      {"burst_command", u.burst_command},
                      {"burst_mode", u.burst_mode}};
    j["config_changed"] = d.config_changed();
    j["config_change_counter"] = d.config_change_counter();
    Json params = Json::object();
    for (const auto& p : parameters()) {
        if (p.computed) continue;
        if (p.is_text())
            params[std::string(p.name)] = d.text(p.number);
        else
            params[std::string(p.name)] = d.number(p.number);
    }
    j["parameters"] = params;
    Json table = Json::array();
    for (const auto& point : d.table()) table.push_back({point.level, point.volume});
    j["table"] = table;
    return j;
}

// Reads everything into a copy first, so a faulty file changes nothing.
void from_json(Transmitter& d, const Json& j) {
    if (!j.is_object() || j.value("format", 0) != kFormat)
        throw StateError("not a transmitter state (format " + std::to_string(kFormat) + ")");
    Transmitter copy = d;
    if (j.contains("universal")) {
        const auto& u = j.at("universal");
        auto& out = copy.universal();
        out.tag = u.value("tag", out.tag);
        out.descriptor = u.value("descriptor", out.descriptor);
        out.message = u.value("message", out.message);
        if (u.contains("date")) {
            const auto& date = u.at("date");
            if (!date.is_array() || date.size() != 3) throw StateError("universal.date: expected [day, month, year - 1900]");
            for (std::size_t i = 0; i < 3; ++i) out.date[i] = date.at(i).get<std::uint8_t>();
        }
        out.final_assembly_number = u.value("final_assembly_number", out.final_assembly_number) & 0xFFFFFFu;
        out.burst_command = u.value("burst_command", out.burst_command);
        out.burst_mode = u.value("burst_mode", out.burst_mode);
    }
    copy.set_config_changed(j.value("config_changed", false));
    copy.set_config_change_counter(j.value("config_change_counter", std::uint16_t{0}));
    if (j.contains("parameters")) {
        for (const auto& [name, value] : j.at("parameters").items()) {
            const auto* p = find_parameter(name);
            if (!p || p->computed) throw StateError("parameters: '" + name + "' is no stored parameter");
            if (p->is_text()) {
                if (!value.is_string()) throw StateError("parameters: '" + name + "' takes a text");
                copy.set_text(p->number, value.get<std::string>());
            } else {
                if (!value.is_number()) throw StateError("parameters: '" + name + "' takes a number");
                copy.set_number(p->number, value.get<double>());
            }
        }
    }
    if (j.contains("table")) {
        const auto& table = j.at("table");
        if (!table.is_array() || table.size() != kTablePoints)
            throw StateError("table: expected " + std::to_string(kTablePoints) + " points [level, volume]");
        for (std::size_t i = 0; i < kTablePoints; ++i) {
            const auto& point = table.at(i);
            if (!point.is_array() || point.size() != 2 || !point.at(0).is_number() || !point.at(1).is_number())
                throw StateError("table point " + std::to_string(i) + ": expected [level, volume]");
            copy.table()[i] = {point.at(0).get<double>(), point.at(1).get<double>()};
        }
    }
    d = std::move(copy);
}

}  // namespace

namespace {

void write_state(const std::string& text, const std::string& path) {
    try {
        ddk::replace_file(path, text);
    } catch (const std::system_error& e) {
        throw StateError("cannot write the state file " + path + ": " + e.code().message());
    }
}

}  // namespace

void save_state(Transmitter& device, const std::string& path) { write_state(to_json(device).dump(2) + "\n", path); }

StateKeeper::StateKeeper(Transmitter& device, std::string path)
    : device_(device), path_(std::move(path)), saved_(to_json(device).dump(2) + "\n"), revision_(device.revision()) {}

void StateKeeper::commit() {
    if (device_.revision() == revision_) return;
    auto text = to_json(device_).dump(2) + "\n";
    try {
        write_state(text, path_);
    } catch (const StateError&) {
        from_json(device_, Json::parse(saved_));
        revision_ = device_.revision();
        throw;
    }
    saved_ = std::move(text);
    revision_ = device_.revision();
}

StateLock::StateLock(const std::string& state_file, const std::function<void(const std::string&)>& waiting) {
    const std::string path = state_file + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw StateError("cannot lock the simulated transmitter's state '" + path + "': " + std::strerror(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const auto n = ::pread(fd_, holder, sizeof holder - 1, 0);
        std::string who = n > 0 ? std::string(holder, static_cast<std::size_t>(n)) : std::string("another process");
        while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
        if (waiting) waiting(who);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw StateError("cannot lock '" + path + "': " + std::strerror(error));
        }
    }
    const std::string me = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, me.data(), me.size(), 0) < 0) {
        // The holder's number is only for the message of a tool that waits.
    }
}

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);
}

int StateLock::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool load_state(Transmitter& device, const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        if (!std::filesystem::exists(path)) return false;
        throw StateError("cannot read the state file " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        from_json(device, Json::parse(ss.str()));
    } catch (const StateError& e) {
        throw StateError("state file " + path + ": " + e.what());
    } catch (const Json::exception& e) {
        throw StateError("state file " + path + ": " + e.what());
    } catch (const std::out_of_range& e) {
        throw StateError("state file " + path + ": " + e.what());
    }
    return true;
}

}  // namespace device
