#include "host/views/frame_view.hpp"

#include <fmt/format.h>

#include "ddk/texts.hpp"

namespace host {

namespace {

std::string operation_name(std::int32_t op) {
    switch (op) {
        case 0: return "READ";
        case 1: return "WRITE";
        case 2: return "COMMAND";
    }
    return fmt::format("operation {}", op);
}


std::string field_shown(const ddk::Value& v) {
    if (v.is_text()) return "\"" + v.as_text() + "\"";
    return format_value(v);
}

// A value with the date it stands for, for a DATE variable held as its number.
std::string field_shown(const ddk::Value& v, std::int32_t type) {
    if (type == static_cast<std::int32_t>(hart::Type::Date) && v.is_int())
        return field_shown(v) + " (" + hart::format_date(hart::date_of_number(v.as_int())) + ")";
    return field_shown(v);
}

std::string type_text(const FieldVariable& v) {
    if (v.type == static_cast<std::int32_t>(hart::Type::Float) || v.type == static_cast<std::int32_t>(hart::Type::Date))
        return hart::type_name(v.type);
    return fmt::format("{}({})", hart::type_name(v.type), v.size);
}

// One line per field: its bytes and what they hold (values from `value_of`, absent for none).
std::string field_lines(const WireLayout& layout, std::span<const std::uint8_t> data, std::size_t base,
                        const std::function<std::optional<ddk::Value>(const std::string&, std::size_t)>& value_of) {
    std::string out;
    std::size_t seen = 0;
    for (const auto& f : layout.fields) {
        const std::string where =
            f.width <= 1 ? fmt::format("data {}", base + f.offset)
                         : fmt::format("data {}-{}", base + f.offset, base + f.offset + f.width - 1);
        const std::string bytes = f.resolved && f.offset + f.width <= data.size()
                                      ? hart::hex(data.subspan(f.offset, f.width))
                                      : std::string("--");
        std::string what;
        if (f.constant) {
            what = fmt::format("constant {}", *f.constant);
        } else if (!f.resolved) {
            what = "(no variable" + (f.note.empty() ? std::string() : ": " + f.note) + ")";
        } else {
            for (const auto& v : f.variables) {
                auto value = value_of(v.name, seen++);
                std::string part = v.name;
                if (value) part += " = " + field_shown(*value, v.type);
                part += "  " + type_text(v);
                if (v.mask) part += fmt::format(" bits {:02X}", v.mask);
                what += (what.empty() ? "" : "; ") + part;
            }
            if (f.info || f.index) what += "  INFO INDEX";
        }
        out += fmt::format("  {:<13}{:<14}{}{}\n", where, bytes, bytes.size() >= 14 ? "  " : "", what);
    }
    return out;
}

std::string layout_summary(const WireLayout& layout) {
    std::string out;
    for (const auto& f : layout.fields) {
        std::string item;
        if (f.constant)
            item = fmt::format("constant {}", *f.constant);
        else if (!f.resolved)
            item = "(no variable)";
        else
            for (const auto& v : f.variables) item += (item.empty() ? "" : "+") + v.name;
        out += fmt::format("{}{} [{}]", out.empty() ? "" : ", ", item, f.resolved ? std::to_string(f.width) : "?");
    }
    return out.empty() ? "none" : out;
}

std::string header_lines(const hart::Frame& frame, std::span<const std::uint8_t> pdu, const char* what) {
    const std::size_t address_size = frame.address.unique ? 5 : 1;
    std::string out;
    out += fmt::format("  {:<13}{:<14}{}, {} address\n", "delimiter", hart::hex(pdu.first(1)), what,
                       frame.address.unique ? "long" : "short");
    out += fmt::format("  {:<13}{:<14}{}{}\n", "address", hart::hex(pdu.subspan(1, address_size)),
                       address_size > 4 ? "  " : "",
                       frame.address.describe());
    out += fmt::format("  {:<13}{:<14}{}\n", "command", hart::hex(pdu.subspan(1 + address_size, 1)), frame.command);
    out += fmt::format("  {:<13}{:<14}{}\n", "byte count", hart::hex(pdu.subspan(2 + address_size, 1)),
                       frame.data.size());
    return out;
}

// The texts of the bits set in a status byte, from the variable's bit enumeration.
std::string bit_texts(DeviceModel& model, const std::string& variable, std::uint8_t bits) {
    if (bits == 0) return "";
    std::string out;
    try {
        auto def = model.compute_variable(variable);
        for (int b = 7; b >= 0; --b) {
            const auto mask = static_cast<std::int32_t>(1 << b);
            if (!(bits & mask)) continue;
            auto entry = def && def->TypeDef ? def->TypeDef->BitEnum(mask) : nullptr;
            std::string text = entry && entry->Description ? ddk::text_in(*entry->Description, "en") : fmt::format("bit {}", b);
            out += (out.empty() ? "" : ", ") + text;
        }
    } catch (const std::exception&) {
        return "";
    }
    return " (" + out + ")";
}

}  // namespace

std::string describe_request(DeviceModel&, const CommandPlan& plan, const hart::Frame& request, std::size_t preambles) {
    const auto pdu = hart::encode_pdu(request);
    const std::size_t header = 1 + (request.address.unique ? 5 : 1) + 2;
    std::string out = fmt::format("{}: command {} ({}), transaction {}\n", plan.name, plan.number,
                                  operation_name(plan.operation), plan.transaction);
    out += "request PDU: " + hart::hex(pdu) + "\n";
    out += header_lines(request, pdu, "request (STX)");
    // The request's values as they went on the wire: decoded back from its bytes.
    const auto values = decode_fields(plan.request, request.data);
    out += field_lines(plan.request, request.data, 0,
                       [&](const std::string&, std::size_t i) -> std::optional<ddk::Value> {
                           return i < values.size() ? std::optional(values[i].second) : std::nullopt;
                       });
    out += fmt::format("  {:<13}{}\n", "checksum", hart::hex(std::span(pdu).subspan(header + request.data.size(), 1)));
    out += fmt::format("sent after {} preambles (FF)\n", preambles);
    out += "reply items: " + layout_summary(plan.reply);
    if (plan.reply.complete()) out += fmt::format("; {} bytes", plan.reply.size);
    out += "\n";
    if (!plan.reply.complete()) out += "the reply cannot be read: " + plan.reply.unresolved + "\n";
    return out;
}

std::string describe_reply(DeviceModel& model, const CommandPlan& plan, const hart::Frame& reply,
                           const ReplyOutcome& outcome) {
    const auto pdu = hart::encode_pdu(reply);
    std::string out = "reply PDU: " + hart::hex(pdu) + "\n";
    out += header_lines(reply, pdu, "reply (ACK)");
    const auto& s = outcome.status;
    if (s.communication_error()) {
        std::string errors;
        for (const auto& e : hart::communication_errors(s.first)) errors += (errors.empty() ? "" : ", ") + e;
        out += fmt::format("  {:<13}{:<14}communication error: {}\n", "status 1", fmt::format("{:02X}", s.first),
                           errors.empty() ? "no error bit set" : errors);
    } else {
        std::string code = response_code_phrase(s.first, outcome.response ? &*outcome.response : nullptr);
        if (outcome.response) code += fmt::format(" ({})", response_kind_name(outcome.response->kind));
        else if (s.first != 0 && !hart::response_code_text(s.first).empty())
            code += " (not listed for this command)";
        out += fmt::format("  {:<13}{:<14}{}\n", "status 1", fmt::format("{:02X}", s.first), code);
    }
    out += fmt::format("  {:<13}{:<14}device status{}\n", "status 2", fmt::format("{:02X}", s.device_status),
                       bit_texts(model, "device_status", s.device_status));
    if (outcome.kind == ReplyOutcome::Kind::Stored) {
        WireLayout rest = plan.reply;
        // The status bytes were shown above: the fields after them.
        std::vector<WireField> fields;
        for (const auto& f : rest.fields)
            if (f.offset >= 2) fields.push_back(f);
        for (auto& f : fields) f.offset -= 2;
        rest.fields = fields;
        const auto data = std::span<const std::uint8_t>(reply.data).subspan(2);
        std::vector<ddk::Value> values;
        for (const auto& [name, value] : outcome.stored) values.push_back(value);
        const std::size_t skip = outcome.stored.size() - [&] {
            std::size_t n = 0;
            for (const auto& f : fields) n += f.variables.size();
            return n;
        }();
        out += field_lines(rest, data, 2, [&](const std::string&, std::size_t i) -> std::optional<ddk::Value> {
            return i + skip < values.size() ? std::optional(values[i + skip]) : std::nullopt;
        });
    }
    out += fmt::format("  {:<13}{:02X}\n", "checksum", pdu.back());
    switch (outcome.kind) {
        case ReplyOutcome::Kind::CommunicationError:
            out += "no variable changed: the device reports a communication error\n";
            break;
        case ReplyOutcome::Kind::StatusOnly:
            out += reply.data.size() == 2 ? "no variable changed: the reply carries only the two status bytes\n"
                                          : "no variable changed: the response code is an error\n";
            break;
        case ReplyOutcome::Kind::Stored:
            out += fmt::format("sets {} variable{}:\n", outcome.stored.size(), outcome.stored.size() == 1 ? "" : "s");
            for (const auto& [name, value] : outcome.stored) {
                std::int32_t type = -1;
                for (const auto& f : plan.reply.fields)
                    for (const auto& v : f.variables)
                        if (v.name == name) type = v.type;
                out += fmt::format("  {} = {}\n", name, field_shown(value, type));
            }
            break;
    }
    return out;
}

}  // namespace host
