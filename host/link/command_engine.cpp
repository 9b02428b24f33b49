/*
 * Turns a HART command defined by the component model into a plan: its number, the chosen
 * transaction, byte layouts of request and reply, and the response codes it lists. lay_out maps
 * data items to fields; encode_fields and decode_fields convert between stored values and bytes
 * through the hart codec. CommandEngine resolves a command given by name or number and caches
 * computed commands and variable types together with what they read, reusing them while
 * still_holds finds the registry, computation counts and values unchanged. Calls go plan first,
 * then encode_request or request_frame, then apply_reply or apply_reply_frame, which stores
 * decoded values with Device origin.
 */
#include "host/link/command_engine.hpp"

#include <fmt/format.h>
#include <ddk/texts.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "host/model/values.hpp"

namespace host {

// A linear search over the listed codes; null when the command does not list the code.
const ResponseCodeInfo* CommandPlan::response_code(std::int32_t code) const {
    for (const auto& r : response_codes)
        if (r.code == code) return &r;
    return nullptr;
}

bool is_unlisted_warning(std::int32_t code) {
    // HART's classes of response codes: warnings are 8, 14, 24 to 27, 30, 31 and 96 to 127; every
    // other code from 1 to 127 is an error.
    return code == 8 || code == 14 || (code >= 24 && code <= 27) || code == 30 || code == 31 ||
           (code >= 96 && code <= 127);
}

// Zero is always success. A listed code is an error when its kind is 3 or more (data entry error
// and above in response_kind_name). An unlisted code follows HART's classes: for example, 9 is an
// error and 8 a warning.
bool is_error_code(const CommandPlan& plan, std::int32_t code) {
    if (code == 0) return false;
    if (const auto* entry = plan.response_code(code)) return entry->kind >= 3;
    return !is_unlisted_warning(code);
}

std::string response_code_phrase(std::int32_t code, const ResponseCodeInfo* listed) {
    std::string text = fmt::format("response code {}", code);
    // A listed code uses its English description; otherwise the standard HART text is used for
    // codes 0 to 255, and any other code gets no text.
    std::string meaning = listed ? trim_blanks(ddk::text_in(listed->description, "en"))
                          : code >= 0 && code < 256 ? hart::response_code_text(static_cast<std::uint8_t>(code))
                                                    : std::string();
    if (!meaning.empty()) return text + " \"" + meaning + "\"";
    // Code 0 without a text shows just the number; any other code without a text is marked as not
    // listed.
    return code == 0 ? text : text + " (not listed for this command)";
}

std::string response_kind_name(std::int32_t kind) {
    switch (kind) {
        case 0: return "success";
        case 1: return "data entry warning";
        case 2: return "warning";
        case 3: return "data entry error";
        case 4: return "mode error";
        case 5: return "process error";
        case 6: return "error";
    }
    // Kinds outside 0 to 6 are shown by number rather than refused.
    return fmt::format("kind {}", kind);
}

namespace {

std::string field_text(const WireField& f) {
    if (f.constant) return fmt::format("constant {}", *f.constant);
    if (!f.resolved) return "an item without variable";
    std::string names;
    // Variables sharing one byte through masks are joined with '+'.
    for (const auto& v : f.variables) names += (names.empty() ? "" : "+") + v.name;
    return names;
}

std::string layout_text(const WireLayout& layout) {
    std::string out;
    for (const auto& f : layout.fields)
        out += fmt::format("{}{} [{}]", out.empty() ? "" : ", ", field_text(f), f.width);
    return out;
}

// The component fills a command's transactions in ascending order, each request then reply, the
// items of a list from the last to the first, and reports a reference that leads nowhere as it
// makes the item: one line per site (a missing collection element repeats it). So the distinct
// consecutive lines, taken in that order, are the unresolved items' notes. Returns the note of
// each unresolved item of `chosen` by (reply?, position from 1), or nothing when the lines do not
// pair off with the items.
std::map<std::pair<bool, std::size_t>, std::string> notes_of(const ddk::CommandDef& def,
                                                             const ddk::TransactionDef& chosen,
                                                             const std::vector<std::string>& lines) {
    std::vector<std::string> distinct;
    for (const auto& l : lines)
        if (distinct.empty() || distinct.back() != l) distinct.push_back(l);
    struct Slot {
        const ddk::TransactionDef* transaction;
        bool reply;
        std::size_t position;
    };
    std::vector<Slot> slots;
    for (const auto& t : def.Transactions->entries) {
        if (!t) continue;
        for (bool reply : {false, true}) {
            const auto& list = reply ? t->Reply : t->Request;
            if (!list) continue;
            // Walked from the last item to the first to match the component's fill order; the
            // position counts from 1 over all items, resolved ones included.
            for (std::size_t i = list->entries.size(); i-- > 0;) {
                const auto& item = list->entries[i];
                if (item && item->Kind == ddk::kReferenceItem && !item->Ref) slots.push_back({t.get(), reply, i + 1});
            }
        }
    }
    std::map<std::pair<bool, std::size_t>, std::string> notes;
    // If the counts differ, no note is attached, so a note can never be paired with the wrong
    // item.
    if (slots.size() != distinct.size()) return notes;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].transaction == &chosen) notes[{slots[i].reply, slots[i].position}] = distinct[i];
    return notes;
}

}  // namespace

WireLayout lay_out(const ddk::DataItemList& items, const TypeLookup& type_of) {
    WireLayout layout;
    std::size_t position = 0;
    for (const auto& item : items.entries) {
        // Position counts every entry, null ones included, so item numbers match the component's
        // list.
        ++position;
        if (!item) continue;
        // A constant always takes one byte at the current offset.
        if (item->Kind == ddk::kConstantItem) {
            WireField f;
            f.offset = layout.size;
            f.width = 1;
            f.constant = item->Constant;
            layout.fields.push_back(f);
            layout.size += 1;
            continue;
        }
        // An unresolved item adds a field but no bytes to the size; the layout is then incomplete,
        // and encoding or decoding it throws this text.
        if (!item->Ref) {
            WireField f;
            f.offset = layout.size;
            f.resolved = false;
            f.item = position;
            f.info = item->InfoFlag;
            f.index = item->IndexFlag;
            layout.fields.push_back(f);
            layout.unresolved += fmt::format("{}item {} has no variable", layout.unresolved.empty() ? "" : "; ", position);
            continue;
        }
        // type_of may throw, for example when the variable has no type.
        const auto [type, size] = type_of(item->Ref->Name);
        FieldVariable v{item->Ref->Name, type, size, static_cast<std::uint32_t>(item->Mask)};
        // A masked item joins the byte of the masked item before it while their bits are apart.
        if (v.mask != 0 && !layout.fields.empty()) {
            auto& last = layout.fields.back();
            std::uint32_t used = 0;
            bool shared = !last.variables.empty() && last.resolved;
            for (const auto& other : last.variables) {
                if (other.mask == 0) shared = false;
                used |= other.mask;
            }
            if (shared && (used & v.mask) == 0) {
                last.variables.push_back(v);
                continue;
            }
        }
        WireField f;
        f.offset = layout.size;
        try {
            // A masked variable takes one byte; any other width comes from the codec for its type
            // and size, and codec errors are named by the variable.
            f.width = v.mask != 0 ? 1 : hart::field_width(type, size);
        } catch (const hart::CodecError& e) {
            throw CommandError(fmt::format("{}: {}", v.name, e.what()));
        }
        f.item = position;
        f.info = item->InfoFlag;
        f.index = item->IndexFlag;
        f.variables.push_back(v);
        layout.fields.push_back(f);
        layout.size += f.width;
    }
    return layout;
}

hart::Bytes encode_fields(const WireLayout& layout, const std::function<ddk::Value(const std::string&)>& value_of) {
    if (!layout.complete()) throw CommandError(layout.unresolved);
    // The buffer starts zeroed because masked variables are ORed into their byte.
    hart::Bytes out(layout.size, 0);
    for (const auto& f : layout.fields) {
        auto field = std::span<std::uint8_t>(out).subspan(f.offset, f.width);
        if (f.constant) {
            // The constant is cut to its low byte.
            field[0] = static_cast<std::uint8_t>(*f.constant);
            continue;
        }
        for (const auto& v : f.variables) {
            try {
                if (v.mask != 0)
                    field[0] = static_cast<std::uint8_t>(field[0] | hart::encode_masked(v.mask, value_of(v.name)));
                else
                    hart::encode_field(v.type, v.size, value_of(v.name), field);
            } catch (const hart::CodecError& e) {
                throw CommandError(fmt::format("{} ({}): {}", v.name, hart::type_name(v.type), e.what()));
            }
        }
    }
    return out;
}

std::vector<std::pair<std::string, ddk::Value>> decode_fields(const WireLayout& layout,
                                                               std::span<const std::uint8_t> data) {
    if (!layout.complete()) throw CommandError(layout.unresolved);
    // The reply must match the layout's size exactly; neither extra nor missing bytes are allowed.
    if (data.size() != layout.size)
        throw CommandError(fmt::format("{} bytes given, the items take {}", data.size(), layout.size));
    std::vector<std::pair<std::string, ddk::Value>> out;
    for (const auto& f : layout.fields) {
        auto field = data.subspan(f.offset, f.width);
        if (f.constant) {
            // A constant byte acts as a check: a reply with any other byte there is refused.
            if (field[0] != static_cast<std::uint8_t>(*f.constant))
                throw CommandError(fmt::format("byte {} is {}, the command expects the constant {}", f.offset,
                                               field[0], *f.constant));
            continue;
        }
        for (const auto& v : f.variables) {
            try {
                if (v.mask != 0)
                    out.emplace_back(v.name, ddk::Value(static_cast<long long>(hart::decode_masked(v.mask, field[0]))));
                else
                    out.emplace_back(v.name, hart::decode_field(v.type, v.size, field));
            } catch (const hart::CodecError& e) {
                throw CommandError(fmt::format("{}: {}", v.name, e.what()));
            }
        }
    }
    return out;
}

namespace {

// The same value, a real to the bit (-0.0 is not 0.0).
bool identical(const ddk::Value& a, const ddk::Value& b) {
    // Reals are compared bit for bit, so -0.0 and 0.0 differ, while two NaNs with the same bits
    // are equal, which == would not grant; a cached result is then reused only for exactly the
    // same inputs.
    if (a.is_real() && b.is_real()) {
        const double x = a.as_real(), y = b.as_real();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

}  // namespace

CommandEngine::Inputs CommandEngine::inputs_of(const Kernel::Trace& trace, const std::string* variable) {
    auto& kernel = model_.kernel();
    Inputs in;
    in.registry = model_.registry().generation();
    // Records the registry generation, the values read and each looked-up item's computation
    // count, so still_holds can later tell whether recomputing would give the same result.
    in.reads = trace.reads();
    in.items = trace.items();
    auto read = in.reads;
    if (variable) read.push_back(&kernel.named(*variable));  // a variable is computed with its own value
    // Sorting by address and removing duplicates records each name once, however often the
    // computation read it.
    std::sort(read.begin(), read.end(), std::less<>());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    auto looked_up = read;
    looked_up.insert(looked_up.end(), in.items.begin(), in.items.end());
    std::sort(looked_up.begin(), looked_up.end(), std::less<>());
    looked_up.erase(std::unique(looked_up.begin(), looked_up.end()), looked_up.end());
    in.values.reserve(read.size());
    for (const auto* n : read) in.values.emplace_back(n, model_.values().get(n->first));
    in.computed.reserve(looked_up.size());
    for (const auto* n : looked_up) in.computed.emplace_back(n, n->second);
    return in;
}

bool CommandEngine::still_holds(const Inputs& in) {
    // A changed registry, a changed count for any looked-up item, or any read value that differs
    // makes the cached result stale.
    if (in.registry != model_.registry().generation()) return false;
    for (const auto& [n, count] : in.computed)
        if (n->second != count) return false;
    for (const auto& [n, value] : in.values)
        if (!identical(model_.values().get(n->first), value)) return false;
    // On reuse the recorded reads and items are repeated on the kernel, as a fresh computation
    // would make them, and the reuse is counted.
    model_.kernel().repeat(in.reads, in.items);
    ++reused_;
    return true;
}

std::pair<std::int32_t, std::int32_t> CommandEngine::variable_type(const std::string& variable) {
    // A cached type is returned only while its inputs still hold.
    if (auto it = types_.find(variable); it != types_.end() && still_holds(it->second.inputs)) return it->second.type;
    const auto lines = model_.diagnostics().lines().size();
    std::optional<Kernel::Trace> trace;  // what the computation looks up, for keeping it
    if (keep_) trace.emplace(model_.kernel());
    ddk::VariableDefPtr def;
    try {
        def = model_.compute_variable(variable);
    } catch (const UsageError&) {
        // A name that is no variable of the model becomes a CommandError naming the command's
        // reference.
        throw CommandError(fmt::format("the command names '{}', which is no variable of the model", variable));
    }
    if (!def || !def->TypeDef || !def->TypeDef->Type)
        throw CommandError(fmt::format("variable '{}' has no type", variable));
    // A type without a size is taken as size 0.
    const std::pair<std::int32_t, std::int32_t> type{*def->TypeDef->Type, def->TypeDef->Size.value_or(0)};
    // A type is cached only when caching is on and the computation reported nothing; otherwise any
    // old entry is dropped, so the next call computes again and reports again.
    if (keep_ && model_.diagnostics().lines().size() == lines) types_[variable] = {inputs_of(*trace, &variable), type};
    else types_.erase(variable);
    return type;
}

ddk::CommandDefPtr CommandEngine::computed_command(const std::string& name) {
    auto& log = model_.diagnostics();
    if (auto it = commands_.find(name); it != commands_.end() && still_holds(it->second.inputs)) {
        // What the computation reported is reported again, as computing it again would.
        for (const auto& line : it->second.lines) log.Report(line);
        return it->second.def;
    }
    const auto before = log.lines().size();
    std::optional<Kernel::Trace> trace;  // what the computation looks up, for keeping it
    if (keep_) trace.emplace(model_.kernel());
    auto def = model_.compute_command(name);
    // The size check guards against a log that shrank during the computation, which would make the
    // kept range of lines invalid.
    if (keep_ && def && log.lines().size() >= before)
        commands_[name] = {inputs_of(*trace, nullptr), def,
                           {log.lines().begin() + static_cast<std::ptrdiff_t>(before), log.lines().end()}};
    else
        commands_.erase(name);
    return def;
}

std::vector<std::int32_t> CommandEngine::transaction_numbers(const std::string& command) {
    const auto def = computed_command(command);
    std::vector<std::int32_t> numbers;
    if (def && def->Transactions)
        for (const auto& t : def->Transactions->entries)
            if (t) numbers.push_back(t->Number);
    return numbers;
}

std::string CommandEngine::command_name(const std::string& command) {
    if (model_.registry().find(command, ddk::kCommand)) return command;
    // Only one to three digits count as a number; a name registered as a command wins even if it
    // is all digits, and "1000" is an unknown command.
    const bool numeric = !command.empty() && command.size() <= 3 &&
                         std::all_of(command.begin(), command.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
        // Cannot overflow or fail, since the text holds one to three digits.
        const int number = std::stoi(command);
        // A command is computed for its number into a scratch sink: a look-up leaves no
        // diagnostics behind. The computation is kept for planning the command, as
        // computed_command keeps it, with what it reported.
        auto number_of = [&](const ddk::ItemRefPtr& ref) -> std::optional<std::int32_t> {
            // A cached command whose inputs still hold gives its number without computing again.
            if (auto it = commands_.find(ref->Name); it != commands_.end() && still_holds(it->second.inputs))
                return it->second.def ? it->second.def->Number : std::nullopt;
            ComponentModel scratch(model_.registry());
            auto obj = std::make_shared<ddk::CommandDef>();
            obj->Ref = ref;
            {
                std::optional<Kernel::Trace> trace;
                if (keep_) trace.emplace(model_.kernel());
                model_.data_model().ComputeCmdAttrs(model_.kernel(), scratch, ref->Name, obj);
                // The scratch log's lines are kept with the command, so a later computed_command
                // replays them as its own report.
                if (keep_ && obj) commands_[ref->Name] = {inputs_of(*trace, nullptr), obj, scratch.log().lines()};
                else commands_.erase(ref->Name);
            }
            return obj ? obj->Number : std::nullopt;
        };
        // The numbers are learnt once for the model, every command computed in list order; a
        // number found there is confirmed by computing its command alone, and a number not found,
        // or no longer its command's, has them learnt again.
        auto& numbers = model_.command_numbers();
        if (auto it = numbers.find(number); it != numbers.end()) {
            const auto item = model_.registry().find(it->second, ddk::kCommand);
            // A remembered number is used only if that command still computes to it; otherwise the
            // numbers are learnt again below.
            if (item && item->Ref && number_of(item->Ref) == number) return it->second;
        }
        std::unordered_map<std::int32_t, std::string> learnt;
        const std::string* found = nullptr;
        try {
            for (const auto& entry : model_.command_list().entries) {
                if (!entry.ref) continue;
                const auto n = number_of(entry.ref);
                if (!n) continue;
                // When two commands share a number, the first in list order keeps it.
                auto [it, added] = learnt.emplace(*n, entry.ref->Name);
                if (added && *n == number) found = &it->second;
            }
        } catch (...) {
            // A command that cannot be computed after the one wanted leaves the numbers unlearnt.
            if (!found) throw;
            return *found;
        }
        // The learnt numbers replace the old ones only after the whole list has been computed.
        numbers = std::move(learnt);
        if (auto it = numbers.find(number); it != numbers.end()) return it->second;
        throw CommandError(fmt::format("no command has the number {}", number));
    }
    throw CommandError(fmt::format("unknown command '{}'", command));
}

CommandPlan CommandEngine::plan(const std::string& command, std::optional<std::int32_t> transaction) {
    CommandPlan plan;
    plan.name = command_name(command);
    const auto before = model_.diagnostics().lines().size();
    auto def = computed_command(plan.name);
    const auto& lines = model_.diagnostics().lines();
    // Takes the diagnostics of this computation, replayed cache lines included; the min keeps the
    // start valid if the log shrank.
    plan.diagnostics.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end());
    if (!def->Number) throw CommandError(fmt::format("the component gives {} no number", plan.name));
    plan.number = *def->Number;
    plan.operation = def->Operation.value_or(0);

    std::vector<std::int32_t> numbers;
    ddk::TransactionDefPtr chosen;
    for (const auto& t : def->Transactions->entries) {
        if (!t) continue;
        numbers.push_back(t->Number);
        // A requested transaction must match by number; without one, a command with a single
        // transaction takes it directly.
        if (transaction ? t->Number == *transaction : def->Transactions->entries.size() == 1) chosen = t;
    }
    const TypeLookup type_of = [this](const std::string& v) { return variable_type(v); };
    // A command with several transactions sent without one (a method's SendCommand): the first
    // transaction whose request draws on variables that all hold a value now. A request of
    // constants alone is never chosen this way, since nothing the caller set selects it.
    if (!chosen && !transaction && numbers.size() > 1) {
        for (const auto& t : def->Transactions->entries) {
            if (!t || !t->Request) continue;
            const auto layout = lay_out(*t->Request, type_of);
            // An incomplete layout is never taken as filled. For example, with transaction 0
            // requesting only constants and transaction 1 requesting X while X holds a value,
            // transaction 1 is chosen.
            bool variables = false, filled = layout.complete();
            for (const auto& f : layout.fields)
                for (const auto& v : f.variables) {
                    variables = true;
                    filled = filled && !model_.values().get(v.name).is_empty();
                }
            if (variables && filled) {
                chosen = t;
                break;
            }
        }
    }
    if (!chosen) {
        std::string list;
        for (auto n : numbers) list += (list.empty() ? "" : ", ") + std::to_string(n);
        // The message says whether there is no transaction at all, the requested one is missing,
        // or the choice is left to the caller.
        if (numbers.empty()) throw CommandError(fmt::format("{} has no transaction", plan.name));
        if (transaction)
            throw CommandError(fmt::format("{} has no transaction {} (it has {})", plan.name, *transaction, list));
        throw CommandError(fmt::format("{} has the transactions {} and no request the current values fill: choose one",
                                       plan.name, list));
    }
    plan.transaction = chosen->Number;

    if (chosen->Request) plan.request = lay_out(*chosen->Request, type_of);
    if (chosen->Reply) plan.reply = lay_out(*chosen->Reply, type_of);
    // Why a layout is incomplete: each item without variable with what the component reported.
    const auto notes = notes_of(*def, *chosen, plan.diagnostics);
    auto explain = [&](WireLayout& layout, bool reply) {
        if (layout.complete()) return;
        std::string why;
        for (auto& f : layout.fields) {
            if (f.resolved) continue;
            auto it = notes.find({reply, f.item});
            if (it != notes.end()) f.note = it->second;
            why += fmt::format("{}{} item {} has no variable", why.empty() ? "" : "; ", reply ? "reply" : "request",
                               f.item);
            if (!f.note.empty()) why += " (" + f.note + ")";
        }
        // Replaces the short text from lay_out with one naming the command and transaction, which
        // encode_request and apply_reply show.
        layout.unresolved = fmt::format("{} transaction {}: {}", plan.name, plan.transaction, why);
    };
    explain(plan.request, false);
    explain(plan.reply, true);

    // The listed codes and kinds are kept for is_error_code and for the reply outcome.
    for (const auto& r : def->ResponseCodes->entries)
        if (r) plan.response_codes.push_back({r->Code, r->Kind, r->Description});
    return plan;
}

hart::Bytes CommandEngine::encode_request(const CommandPlan& plan) {
    // Checked before any value is read, so an unresolved request never reaches the codec.
    if (!plan.request.complete()) throw CommandError("cannot send " + plan.request.unresolved);
    try {
        // A request field whose variable holds no value (never read from the device, never entered)
        // is refused: the codec would send zeros or blanks in its place.
        return encode_fields(plan.request, [this](const std::string& name) {
            auto value = model_.values().get(name);
            if (value.is_empty())
                throw CommandError(fmt::format("{} holds no value: it was neither read from the device nor entered", name));
            return value;
        });
    } catch (const CommandError& e) {
        // Every failure, codec or missing value, is reported with the command and the transaction.
        throw CommandError(fmt::format("cannot send {} transaction {}: {}", plan.name, plan.transaction, e.what()));
    }
}

ReplyOutcome CommandEngine::apply_reply(const CommandPlan& plan, std::span<const std::uint8_t> data) {
    // The reply's data starts with the two status bytes; the first is used as the response code.
    if (data.size() < 2)
        throw CommandError(fmt::format("the reply to {} carries {} bytes; it takes at least the two status bytes",
                                       plan.name, data.size()));
    ReplyOutcome outcome;
    outcome.status = {data[0], data[1]};
    // A communication-error reply must carry nothing after the status; any extra byte is refused.
    if (outcome.status.communication_error()) {
        if (data.size() != 2)
            throw CommandError(fmt::format("the communication-error reply to {} carries {} data bytes after the status",
                                           plan.name, data.size() - 2));
        outcome.kind = ReplyOutcome::Kind::CommunicationError;
        return outcome;
    }
    const std::int32_t code = data[0];
    if (const auto* entry = plan.response_code(code)) outcome.response = *entry;
    // Nothing is stored when the code is an error, or when a nonzero code comes with only the
    // status while the reply takes more. For example, warning 8 with 2 bytes against a 10-byte
    // layout is status only, while 8 with 10 bytes is decoded.
    if (is_error_code(plan, code) || (code != 0 && data.size() == 2 && plan.reply.size > 2)) {
        outcome.kind = ReplyOutcome::Kind::StatusOnly;
        return outcome;
    }
    if (!plan.reply.complete()) throw CommandError("cannot take the reply: " + plan.reply.unresolved);
    // The reply layout covers the status bytes as well, since its size is compared with all of the
    // data.
    if (data.size() != plan.reply.size)
        throw CommandError(fmt::format("the reply to {} transaction {} carries {} bytes, its items take {}: {}",
                                       plan.name, plan.transaction, data.size(), plan.reply.size,
                                       layout_text(plan.reply)));
    try {
        outcome.stored = decode_fields(plan.reply, data);
    } catch (const CommandError& e) {
        throw CommandError(fmt::format("the reply to {}: {}", plan.name, e.what()));
    }
    // Values are stored only after the whole reply has decoded, so a failing field leaves the
    // store untouched.
    for (const auto& [name, value] : outcome.stored) model_.values().set(name, value, Origin::Device);
    outcome.kind = ReplyOutcome::Kind::Stored;
    return outcome;
}

hart::Frame CommandEngine::request_frame(const CommandPlan& plan, const hart::Address& address) {
    hart::Frame f;
    f.type = hart::FrameType::Request;
    f.address = address;
    // The command number is cut to one byte for the frame.
    f.command = static_cast<std::uint8_t>(plan.number);
    f.data = encode_request(plan);
    return f;
}

ReplyOutcome CommandEngine::apply_reply_frame(const CommandPlan& plan, const hart::Frame& request,
                                              std::span<const std::uint8_t> reply_bytes) {
    auto reply = hart::decode(reply_bytes);
    // The reply is checked against its request before any of its data is applied.
    hart::check_reply(request, reply);
    return apply_reply(plan, reply.data);
}

}  // namespace host
