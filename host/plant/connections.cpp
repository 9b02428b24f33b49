/*
 * Reads a plant file's connection list and turns device locations into their "URL#P" text and
 * back. It opens a session only once the device found there has the expected uid. It also supplies
 * the user and host names recorded with store entries. Bad input raises a UsageError that names
 * the file or text.
 */
#include "host/plant/connections.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace host::plant {

std::vector<std::string> read_plant_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read the plant file '" + path + "'");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw UsageError("the plant file '" + path + "' is no JSON: " + e.what());
    }
    if (!doc.is_object() || !doc.contains("connections") || !doc["connections"].is_array())
        throw UsageError("the plant file '" + path + "' has no list \"connections\"");
    std::vector<std::string> out;
    for (const auto& c : doc["connections"]) {
        // One entry that is not a non-empty string rejects the whole file; it is not skipped.
        if (!c.is_string() || c.get<std::string>().empty())
            throw UsageError("the plant file '" + path + "': every connection is a device address such as hartip://HOST:PORT");
        out.push_back(c.get<std::string>());
    }
    // A file whose list is empty is rejected too.
    if (out.empty()) throw UsageError("the plant file '" + path + "' lists no connection");
    return out;
}

std::string location_text(const Location& where) { return where.url + "#" + std::to_string(where.polling_address); }

Location parse_location(const std::string& text) {
    // The last '#' splits, so "URL#x#3" gives the url "URL#x" and the address 3.
    const auto hash = text.rfind('#');
    const auto digits = hash == std::string::npos ? std::string() : text.substr(hash + 1);
    // Accepts one or two decimal digits up to 63: "#7", "07" and "#63" pass, while "#64", "#007",
    // a bare "#", no '#' at all, or '#' first (an empty URL) fail. The checks run before stoi, so
    // stoi never throws here.
    if (hash == 0 || digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) > 63)
        throw UsageError("'" + text + "' names no connection and polling address (URL#ADDRESS)");
    return {text.substr(0, hash), std::stoi(digits)};
}

std::string line_of(const std::string& url) {
    // "serial:PATH,OPTIONS" gives "serial:PATH"; with no comma, find yields npos and the whole URL
    // is kept.
    if (url.starts_with("serial:")) return url.substr(0, url.find(','));
    return {};
}

std::unique_ptr<Session> open_device(const Connector& connector, DeviceModel& model, const std::string& uid,
                                     const std::string& location) {
    const auto where = parse_location(location);
    SessionOptions options;
    // parse_location allows only 0 to 63, so the cast fits.
    options.polling_address = static_cast<std::uint8_t>(where.polling_address);
    options.retries = connector.retries;
    auto session = connector.open_session(model, where.url, options);
    const auto found = device_uid(session->identity());
    if (found != uid) {
        // The session to the wrong device is closed before the error is thrown.
        session->close();
        throw SessionError(fmt::format("the device at {} is {}, not {} (run 'ddhost plant scan' again)", location, found, uid));
    }
    return session;
}

std::string current_user() {
    // Tries the password database entry first, then USER, and last the numeric uid.
    if (const auto* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER"); u && *u) return u;
    return std::to_string(::getuid());
}

std::string current_host() {
    char name[256] = {};
    // Passing one byte less keeps the final zero, so a name cut short stays terminated.
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "unknown";
    return name;
}

}  // namespace host::plant
