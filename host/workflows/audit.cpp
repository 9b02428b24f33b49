/*
 * Keeps an audit trail of the writes sent to the device, as records appended to a store.
 * AuditRecorder is installed as the session's write observer: before_write appends a "pending"
 * record for each variable a request carries (or one for a command that carries none), and
 * after_write notes whether the device answered or refused. Inside a begin/end bracket those
 * records wait until end reads the variables back; outside one, they are completed at once. A
 * completion is a second record whose refers_to holds the pending one's number. RawFrameAudit does
 * the same pending/complete pair for a single raw frame.
 */
#include "host/workflows/audit.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "hart/codec.hpp"
#include "host/link/command_engine.hpp"
#include "host/model/values.hpp"
#include "host/workflows/command_index.hpp"
#include "host/workflows/profile.hpp"
#include "host/workflows/tasks.hpp"
#include "host/workflows/value_check.hpp"
#include "host/workflows/workflows.hpp"

namespace host {

namespace {

// UTC now, ISO 8601 with milliseconds.
std::string utc_now_ms() {
    const auto now = std::chrono::system_clock::now();
    // The epoch count in milliseconds modulo 1000 is the sub-second part: a count ending in 123456
    // gives 456, appended as ".456Z" after the whole seconds that strftime writes.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // gmtime_r converts to UTC into the local tm rather than into shared static storage.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:03d}Z", buf, static_cast<int>(ms));
}

// The unlock parameter and its copies hold access codes: the trail says that one was written, not which.
bool is_access_code(const std::string& name) {
    return name == kProfile.unlock_parameter || name == kProfile.unlock_diagnostic || name == kProfile.unlock_backup ||
           name == kProfile.unlock_offline;
}

// The variables a request carries (not the index that selects the parameter), each once.
std::vector<std::string> written_variables(const CommandPlan& plan) {
    std::vector<std::string> out;
    for (const auto& f : plan.request.fields) {
        // Index fields only select a parameter and constant fields carry no variable, so neither
        // counts as written.
        if (f.index || f.constant) continue;
        for (const auto& v : f.variables)
            if (std::find(out.begin(), out.end(), v.name) == out.end()) out.push_back(v.name);
    }
    return out;
}

}  // namespace

AuditContext audit_context() {
    AuditContext c;
    // The name comes from the effective uid's passwd entry, else from $USER, else a text such as
    // "uid 1000".
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) c.user = pw->pw_name;
    if (c.user.empty())
        if (const char* u = std::getenv("USER"); u && *u) c.user = u;
    if (c.user.empty()) c.user = fmt::format("uid {}", ::geteuid());
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the host name
    // is cut short.
    if (::gethostname(name, sizeof name - 1) == 0) c.host = name;
    return c;
}

std::string new_audit_session_id() {
    std::random_device random;
    // The first draw is shifted up 32 bits and XORed with the second; the mask keeps 48 bits,
    // which is 12 hex digits after "ui-".
    std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    return fmt::format("ui-{:012x}", bits & 0xFFFFFFFFFFFFull);
}

std::string device_uid(const DeviceIdentity& id) {
    const unsigned maker = id.manufacturer_number();
    // Universal revision 6 and later give an expanded device type; earlier ones put the
    // manufacturer byte above the device type, so manufacturer 0x26 and type 0x05 give 0x2605.
    const unsigned type = id.universal_revision >= 6 ? id.expanded_device_type
                                                     : (static_cast<unsigned>(id.manufacturer) << 8) | id.device_type;
    // Only the low 24 bits of the device id are kept: 0x12ABCDEF prints as ABCDEF.
    return fmt::format("{:04X}-{:04X}-{:06X}", maker, type, id.device_id & 0xFFFFFFu);
}

// Null when the session's write observer is absent or is not an AuditRecorder.
AuditRecorder* audit_recorder(Session& session) { return dynamic_cast<AuditRecorder*>(session.write_observer()); }

AuditRecorder::AuditRecorder(DeviceModel& model, Session& session, AuditStoreOpener store, AuditContext context)
    : model_(model), session_(session), open_store_(std::move(store)), context_(std::move(context)) {}

AuditRecorder::~AuditRecorder() = default;

std::shared_ptr<AuditRecorder> AuditRecorder::attach(DeviceModel& model, Session& session, AuditStoreOpener store,
                                                     AuditContext context) {
    auto recorder = std::make_shared<AuditRecorder>(model, session, std::move(store), std::move(context));
    // Installing it as write observer is what routes the session's writes and replies to
    // before_write, after_write and replied.
    session.set_write_observer(recorder);
    return recorder;
}

store::Store& AuditRecorder::store() {
    // The store is opened on first use and kept, so a recorder that records nothing never opens
    // it.
    if (!store_) store_ = &open_store_();
    return *store_;
}

// Used on noexcept paths, so a reporting callback that throws is swallowed here.
void AuditRecorder::say(const std::string& line) noexcept {
    try {
        if (problem_) problem_(line);
    } catch (...) {
    }
}

std::string AuditRecorder::value_text(const std::string& variable, const ddk::Value& value) {
    // An empty value gives empty text; access codes are masked before any formatting.
    if (value.is_empty()) return {};
    if (is_access_code(variable)) return "(access code)";
    std::string text = value.is_text() ? value.as_text() : format_value(value);
    try {
        // A value with a unit reads as, for example, "12.5 m".
        if (const auto unit = unit_text(model_, variable); !unit.empty()) text += " " + unit;
    } catch (...) {
        // A unit that depends on a value not known now: the value alone.
    }
    return text;
}

std::int64_t AuditRecorder::pending(const std::string& variable, const std::string& before, const std::string& written) {
    store::AuditRecord r;
    r.time = utc_now_ms();
    r.user = context_.user;
    r.session = context_.session;
    r.host = context_.host;
    // The unique id is filled only while the session is connected.
    if (session_.connected()) r.uid = device_uid(session_.identity());
    r.tag = tag_;
    r.action = action_.empty() ? "write" : action_;
    r.variable = variable;
    r.before = before;
    r.written = written;
    r.outcome = "pending";
    try {
        // The pending record is stored before the write goes out; if that fails, AuditError says
        // the write was not sent.
        r.seq = store().append_audit(r);
    } catch (const std::exception& e) {
        throw AuditError(variable + ": not sent: its audit record could not be stored (" + e.what() + ")");
    }
    pending_[r.seq] = r;
    return r.seq;
}

void AuditRecorder::complete(std::int64_t id, const std::string& read_back, const std::string& outcome) {
    const auto it = pending_.find(id);
    // An id that is not pending, such as one already completed, is an error.
    if (it == pending_.end()) throw AuditError(fmt::format("no pending audit record {}", id));
    store::AuditRecord r = it->second;
    // A zero seq lets the store give the completion its own number; refers_to links it to the
    // pending record.
    r.seq = 0;
    r.time = utc_now_ms();
    r.read_back = read_back;
    r.outcome = outcome;
    r.refers_to = id;
    store().append_audit(r);
    pending_.erase(it);
}

void AuditRecorder::begin(const std::string& action) {
    // Nested begins only count depth: the outermost one sets the action, clears the open records
    // and fixes the tag.
    if (depth_++ > 0) return;
    action_ = action;
    open_.clear();
    // The device's tag as the operation starts: the one the host read, else read now.
    tag_.clear();
    // A text tag the host read from the device is used as is; otherwise it is read now, and any
    // failure leaves the tag empty.
    if (model_.values().origin("tag") == Origin::Device && model_.values().get("tag").is_text()) {
        tag_ = trim_blanks(model_.values().get("tag").as_text());
        return;
    }
    try {
        if (!index_) index_ = std::make_unique<CommandIndex>(model_);
        tag_ = read_device_tag(model_, session_, *index_).value_or("");
    } catch (const std::exception&) {
        // No tag to name: the unique id names the device.
    }
}

void AuditRecorder::settle_open(Open& open, Ending ending, const std::optional<ddk::Value>& now) {
    std::string outcome;
    // Interruption outranks every other outcome, then refusal, then no answer; an answered value
    // write is "done" only when the read-back equals the written value.
    if (ending == Ending::Interrupted)
        outcome = "interrupted";
    else if (open.refused)
        outcome = "refused";
    else if (!open.answered)
        outcome = "failed";
    else if (open.command)
        outcome = "done";  // a command that carries no value: its answer is all there is to check
    else
        outcome = now && same_value(*now, open.written) ? "done" : "failed";
    try {
        // A completion that cannot be stored is reported through say, so end and after_write do
        // not throw.
        complete(open.id, now ? value_text(open.variable, *now) : std::string(), outcome);
    } catch (const std::exception& e) {
        say(fmt::format("{}: the completion of audit record {} ({}) could not be stored: {}", open.variable, open.id,
                        outcome, e.what()));
    }
}

void AuditRecorder::end(Ending ending) noexcept {
    // An end with no matching begin is ignored.
    if (depth_ == 0) return;
    // An inner operation the user stopped stops the outer one, whatever the outer makes of it.
    if (ending == Ending::Interrupted) interrupted_ = true;
    if (--depth_ > 0) return;
    // An inner interruption or a pending interrupt request marks the whole operation interrupted;
    // the flag is reset for the next one.
    if (interrupted_ || interrupt_requested()) ending = Ending::Interrupted;
    interrupted_ = false;
    try {
        // The device is read back even when the user asked to stop.
        InterruptionDeferred deferred;
        std::vector<std::string> names;
        // Each written variable is read back once, however many times it was written; value-less
        // commands have nothing to read.
        for (const auto& o : open_)
            if (!o.command && std::find(names.begin(), names.end(), o.variable) == names.end()) names.push_back(o.variable);
        if (!index_) index_ = std::make_unique<CommandIndex>(model_);
        // What no command reads (the polling address of a HART 5 device) is taken from the reply to
        // its write, the device's own answer; what cannot be read now keeps the value the host held.
        std::vector<std::string> readable;
        std::map<std::string, std::pair<ddk::Value, Origin>> held;
        for (const auto& n : names) {
            if (!index_->read_route(n)) continue;
            readable.push_back(n);
            held[n] = {model_.values().get(n), model_.values().origin(n)};
            // Forgetting the value makes the read fetch a fresh one; the held value and origin are
            // kept so they can be restored if the read fails.
            model_.values().forget(n);
        }
        try {
            // One batched read first; if it fails, each variable not yet read from the device is
            // tried alone.
            if (!readable.empty()) read_variables(model_, session_, *index_, readable);
        } catch (const std::exception&) {
            // One by one, so that what can be read is.
            for (const auto& n : readable) {
                try {
                    if (model_.values().origin(n) != Origin::Device) read_variables(model_, session_, *index_, {n});
                } catch (const std::exception&) {
                }
            }
        }
        std::map<std::string, std::optional<ddk::Value>> now;
        for (const auto& n : names) {
            // A variable no command reads takes the value last seen in a reply, or none if no
            // reply gave one.
            if (!held.count(n)) {
                const auto seen = seen_.find(n);
                now[n] = seen == seen_.end() ? std::nullopt : std::optional<ddk::Value>(seen->second);
            } else if (model_.values().origin(n) == Origin::Device) {
                now[n] = model_.values().get(n);
            } else {
                now[n] = std::nullopt;
                // An unread variable gets back the value and origin the host held, and its
                // read-back stays empty, so its record settles as "failed" unless refused,
                // unanswered or interrupted.
                model_.values().set(n, held[n].first, held[n].second);
            }
        }
        for (auto& o : open_) settle_open(o, ending, o.command ? std::nullopt : now[o.variable]);
    } catch (const std::exception& e) {
        say(std::string("the audit records could not be completed: ") + e.what());
    }
    // The open records and action are cleared even when completing them failed.
    open_.clear();
    action_.clear();
}

void AuditRecorder::before_write(const CommandPlan& plan) {
    // in_flight_ holds only the records of the write about to be sent.
    in_flight_.clear();
    const auto names = written_variables(plan);
    // A variable written again in the same operation: its earlier write is completed with what
    // the device gave for it since.
    for (const auto& n : names) {
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->variable != n) {
                ++it;
                continue;
            }
            // A value-less command entry is settled without a read-back.
            const auto seen = it->command ? seen_.end() : seen_.find(n);
            settle_open(*it, Ending::Normal,
                        seen == seen_.end() ? std::nullopt : std::optional<ddk::Value>(seen->second));
            it = open_.erase(it);
        }
    }
    try {
        if (names.empty()) {
            // A command that carries no value (a reset, clearing a flag) is recorded by its name.
            Open o;
            o.variable = fmt::format("command {} ({})", plan.number, plan.name);
            o.command = true;
            o.id = pending(o.variable, {}, {});
            in_flight_.push_back(std::move(o));
        }
        for (const auto& n : names) {
            const auto seen = seen_.find(n);
            const ddk::Value written = model_.values().get(n);
            Open o;
            o.variable = n;
            o.written = written;
            // The "before" text is the value last seen in a device reply, empty if none; the
            // written text is the model's value that the request carries.
            o.id = pending(n, seen == seen_.end() ? std::string() : value_text(n, seen->second), value_text(n, written));
            in_flight_.push_back(std::move(o));
        }
    } catch (...) {
        // Not sent: the records already stored say so.
        for (auto& o : in_flight_) settle_open(o, Ending::Normal, std::nullopt);
        in_flight_.clear();
        throw;
    }
}

void AuditRecorder::after_write(const CommandPlan& plan, const Exchange* exchange) noexcept {
    try {
        bool answered = false, refused = false;
        if (exchange) {
            const auto& o = exchange->outcome;
            // Anything but a communication error counts as answered; refused needs a status-only
            // reply whose response code the plan treats as an error.
            answered = o.kind != ReplyOutcome::Kind::CommunicationError;
            refused = answered && o.kind == ReplyOutcome::Kind::StatusOnly &&
                      is_error_code(plan, o.status.response_code());
            // Values stored from the reply become the latest device values for later "before"
            // texts and read-backs.
            for (const auto& [name, value] : o.stored) seen_[name] = value;
        }
        for (auto& o : in_flight_) {
            o.answered = answered;
            o.refused = refused;
        }
        // Inside an operation the records wait for end's read-back; outside one they are completed
        // now.
        if (depth_ > 0) {
            for (auto& o : in_flight_) open_.push_back(std::move(o));
        } else {
            // A write outside the host's operations: completed with the value its reply gives.
            for (auto& o : in_flight_) {
                const auto seen = exchange ? seen_.find(o.variable) : seen_.end();
                settle_open(o, Ending::Normal,
                            seen == seen_.end() ? std::nullopt : std::optional<ddk::Value>(seen->second));
            }
        }
    } catch (const std::exception& e) {
        say(std::string("the audit records could not be kept: ") + e.what());
    }
    in_flight_.clear();
}

void AuditRecorder::replied(const Exchange& exchange) noexcept {
    try {
        // Only replies whose values were stored update the seen values.
        if (exchange.outcome.kind != ReplyOutcome::Kind::Stored) return;
        for (const auto& [name, value] : exchange.outcome.stored) seen_[name] = value;
    } catch (...) {
    }
}

bool raw_command_reads_only(DeviceModel& model, std::uint8_t command) {
    constexpr std::uint8_t kFirstDeviceSpecific = 128;
    // Device-specific command numbers (128 and up) are counted as changing the device.
    if (command >= kFirstDeviceSpecific) return false;
    try {
        CommandEngine engine(model);
        const auto def = model.compute_command(engine.command_name(std::to_string(command)));
        // The definition must exist, carry the same number and name an operation; otherwise, or on
        // any exception, the command counts as changing the device.
        if (!def || !def->Number || *def->Number != command || !def->Operation) return false;
        CommandPlan plan;
        plan.number = command;
        plan.operation = *def->Operation;
        return !changes_device(plan);
    } catch (const std::exception&) {
        return false;  // not in the table
    }
}

std::int64_t RawFrameAudit::pending(const hart::Frame& request, const DeviceIdentity& device, const std::string& tag,
                                   const std::string& action, const std::string& what) {
    store::AuditRecord& r = record_;
    // record_ is reset on each call and kept for complete.
    r = {};
    r.time = utc_now_ms();
    r.user = context_.user;
    r.session = context_.session;
    r.host = context_.host;
    r.uid = device_uid(device);
    r.tag = tag;
    r.action = action;
    // The variable text is the caller's description if given, else "no data" or the request's data
    // in hex.
    r.variable = fmt::format("command {}, {}", int(request.command),
                             !what.empty()         ? what
                             : request.data.empty() ? std::string("no data")
                                                    : "data " + hart::hex(request.data));
    r.outcome = "pending";
    try {
        r.seq = open_store_().append_audit(r);
    } catch (const std::exception& e) {
        // A zero seq marks no open record, so a later complete does nothing.
        r.seq = 0;
        throw AuditError(fmt::format("command {}: not sent: its audit record could not be stored ({})", int(request.command),
                                     e.what()));
    }
    return r.seq;
}

std::string RawFrameAudit::complete(const hart::Frame* reply, bool interrupted) noexcept {
    // Nothing pending means nothing to complete.
    if (record_.seq == 0) return {};
    std::string outcome = "failed";
    if (interrupted) {
        outcome = "interrupted";
    } else if (reply && reply->data.size() >= 2) {
        const std::uint8_t code = reply->data[0];
        const bool communication_error = (code & 0x80) != 0;
        // The first data byte is the response code: bit 0x80 set or a nonzero code that is not an
        // unlisted warning is "refused", so 0x00 is "answered" and 0x84 "refused"; a reply under
        // two bytes leaves "failed".
        outcome = communication_error || (code != 0 && !is_unlisted_warning(code)) ? "refused" : "answered";
    }
    try {
        store::AuditRecord r = record_;
        r.seq = 0;
        r.time = utc_now_ms();
        r.outcome = outcome;
        r.refers_to = record_.seq;
        open_store_().append_audit(r);
        // seq is cleared only once the completion is stored; a failure is returned as text instead
        // of thrown.
        record_.seq = 0;
        return {};
    } catch (const std::exception& e) {
        return fmt::format("the completion of audit record {} ({}) could not be stored: {}", record_.seq, outcome, e.what());
    }
}

}  // namespace host
