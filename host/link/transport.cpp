#include "host/link/transport.hpp"

#include <thread>

namespace host {

void Transport::idle(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

namespace {

bool takes(const TransportScheme& row, std::string_view text) {
    const bool prefix = !row.scheme.empty() && (row.scheme.back() == ':' || row.scheme.back() == '/');
    return prefix ? text.starts_with(row.scheme) : text == row.scheme;
}

// "a, b, c or d"
std::string forms(std::span<const TransportScheme> schemes) {
    std::string out;
    for (std::size_t i = 0; i < schemes.size(); ++i) {
        if (i > 0) out += i + 1 == schemes.size() ? " or " : ", ";
        out += schemes[i].form;
    }
    return out;
}

}  // namespace

const TransportScheme* find_scheme(std::string_view text, std::span<const TransportScheme> schemes) {
    for (const auto& row : schemes)
        if (takes(row, text)) return &row;
    return nullptr;
}

std::unique_ptr<DeviceUrl> parse_device_url(std::string_view text, std::span<const TransportScheme> schemes) {
    if (const auto* row = find_scheme(text, schemes)) return row->read(text, text.substr(row->scheme.size()));
    throw TransportError(TransportError::Kind::Usage,
                         "unknown device '" + std::string(text) + "' (use " + forms(schemes) + ")");
}

}  // namespace host
