/*
 * Computes and checks the hash chain that links audit records, and holds the helpers both stores
 * share for time stamps, since filters and data set comparison. digest_of encodes a record's
 * fields, each length-prefixed, and hashes them with SHA-256. audit_hash turns that digest into
 * lower-case hex for a new record, while ChainCheck::hash_matches compares it against a stored
 * hash in place. ChainCheck::add must be fed records in seq order; it keeps the last seq and hash
 * it accepted and stops at the first break.
 */
#include "host/store/chain.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace host::store {

namespace {

// Writes the length as 8 bytes, most significant first, then the bytes: "ab" becomes seven zero
// bytes, 0x02, 'a', 'b'. The prefix keeps field boundaries apart, so ("ab","c") and ("a","bc")
// encode differently.
void put_field(std::string& out, std::string_view field) {
    const auto n = static_cast<std::uint64_t>(field.size());
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    out.append(field);
}

}  // namespace

namespace {

// The record's SHA-256 into `digest`, its encoded fields built in `text` (kept by the caller, so
// that a chain of records is hashed without allocating for each).
void digest_of(const AuditRecord& r, std::string& text, unsigned char (&digest)[EVP_MAX_MD_SIZE], unsigned int& size) {
    // The fixed label opens the text, and the field order after it is part of every stored hash:
    // reordering or adding fields makes existing records fail verification.
    text.clear();
    put_field(text, "ddhost audit record 1");
    put_field(text, r.prev_hash);
    // 24 characters hold any 64-bit integer in decimal (at most 20); format_to_n's out pointer
    // minus the buffer's start is the length written.
    char number[24];
    put_field(text, std::string_view(number, static_cast<std::size_t>(
                                                 fmt::format_to_n(number, sizeof number, "{}", r.seq).out - number)));
    for (const std::string* f : {&r.time, &r.user, &r.session, &r.host, &r.uid, &r.tag, &r.action, &r.variable,
                                 &r.before, &r.written, &r.read_back, &r.outcome})
        put_field(text, *f);
    put_field(text, std::string_view(number, static_cast<std::size_t>(
                                                 fmt::format_to_n(number, sizeof number, "{}", r.refers_to).out - number)));
    // EVP_Digest returns 1 on success and sets size to the digest's length, 32 bytes for SHA-256.
    size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw StoreError("cannot compute the audit record's hash (SHA-256 unavailable)");
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string audit_hash(const AuditRecord& r) {
    std::string text;
    // Sized for the three value fields, which can be long, plus room for the rest.
    text.reserve(256 + r.before.size() + r.written.size() + r.read_back.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    digest_of(r, text, digest, size);
    // Each byte gives two characters, high nibble first: 0xa7 becomes "a7".
    std::string hex(2 * size, '0');
    for (unsigned int i = 0; i < size; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

// Compares against the stored hash digit by digit instead of building a hex string, and reuses
// text_; only lower-case hex of exactly twice the digest's length matches.
bool ChainCheck::hash_matches(const AuditRecord& r) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    digest_of(r, text_, digest, size);
    if (r.hash.size() != 2 * size) return false;
    for (unsigned int i = 0; i < size; ++i)
        if (r.hash[2 * i] != kHex[digest[i] >> 4] || r.hash[2 * i + 1] != kHex[digest[i] & 0xF]) return false;
    return true;
}

bool ChainCheck::add(const AuditRecord& r) {
    // After the first break every call returns false at once and counts nothing more, so result()
    // keeps that first problem.
    if (!check_.problem.empty()) return false;
    // The record that breaks the chain is counted too.
    ++check_.records;
    const auto fail = [&](std::string why) {
        check_.first_bad = r.seq;
        check_.problem = std::move(why);
        return false;
    };
    // Checks run in this order: numbering, then the record's own hash, then its link. Example:
    // after record 4, record 6 gives "record 5 is missing" and record 7 gives "records 5 to 6 are
    // missing".
    if (r.seq != last_seq_ + 1) {
        if (r.seq < 1) return fail(fmt::format("record {} is numbered before the first record (1): not the store's", r.seq));
        if (r.seq == last_seq_ + 2)
            return fail(fmt::format("record {} is missing: record {} follows record {}", last_seq_ + 1, r.seq, last_seq_));
        return fail(fmt::format("records {} to {} are missing: record {} follows record {}", last_seq_ + 1, r.seq - 1,
                                r.seq, last_seq_));
    }
    // The hash covers seq and prev_hash, so a record moved to another place fails here as well as
    // one whose fields were changed.
    if (!hash_matches(r))
        return fail(fmt::format("record {} does not match its hash: a field was changed or the record moved", r.seq));
    // Before any record is accepted last_hash_ holds kFirstPrevHash, so record 1 must carry it.
    if (r.prev_hash != last_hash_)
        return fail(last_seq_ == 0 ? fmt::format("record {} does not start the chain: its prev_hash is not the first one", r.seq)
                                   : fmt::format("record {} does not follow record {}: its prev_hash is not that record's hash "
                                                 "(a record removed or the records reordered)",
                                                 r.seq, last_seq_));
    // An announcement (no refers_to, outcome "pending") adds one and each completion (refers_to
    // set) takes one away, so the count left is of announced writes with no completion.
    if (r.refers_to != 0) --check_.not_completed;
    else if (r.outcome == "pending") ++check_.not_completed;
    // last_seq_ and last_hash_ advance only for a record that passed every check.
    last_seq_ = check_.last_seq = r.seq;
    last_hash_ = check_.last_hash = r.hash;
    return true;
}

bool audit_sync_deferred() {
    const char* value = std::getenv("DDHOST_STORE_SYNC");
    // Unset, empty and "announce" all mean announce; the variable is read again at each call.
    if (!value || !*value || std::string_view(value) == "announce") return false;
    if (std::string_view(value) == "deferred") return true;
    throw StoreError(fmt::format("DDHOST_STORE_SYNC='{}': give announce (the default: a write's record on the disk "
                                 "before the write) or deferred",
                                 value),
                     StoreError::Kind::Usage);
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    // Milliseconds since the epoch: the seconds go to gmtime_r and the remainder is the
    // three-digit fraction, so a count ending in 125 gives ".125Z".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

std::string normalise_since(const std::string& since) {
    std::string s = since;
    // One trailing Z or z is dropped, so "2026-03-01T08:15Z" and "2026-03-01T08:15" normalise
    // alike.
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
    // The shape, digit by digit: D for a digit, anything else as itself.
    static constexpr std::string_view kShapes[] = {"DDDD-DD-DD", "DDDD-DD-DDTDD:DD", "DDDD-DD-DDTDD:DD:DD",
                                                   "DDDD-DD-DDTDD:DD:DD.DDD"};
    bool shaped = false;
    for (auto shape : kShapes) {
        if (shape.size() != s.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < s.size() && ok; ++i) {
            // A 'T' in a shape also accepts 't' or a space, both turned into 'T' at the end.
            if (shape[i] == 'D') ok = s[i] >= '0' && s[i] <= '9';
            else if (shape[i] == 'T') ok = s[i] == 'T' || s[i] == 't' || s[i] == ' ';
            else ok = s[i] == shape[i];
        }
        if (ok) {
            shaped = true;
            break;
        }
    }
    const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(s.substr(at, n)); };
    // !shaped is tested first, so stoi only ever sees digits. Ranges: month 1 to 12, day 1 to 31,
    // hour up to 23, minute up to 59, second up to 60.
    if (!shaped || number(5, 2) < 1 || number(5, 2) > 12 || number(8, 2) < 1 || number(8, 2) > 31 ||
        (s.size() > 10 && (number(11, 2) > 23 || number(14, 2) > 59)) || (s.size() > 16 && number(17, 2) > 60))
        throw StoreError("'" + since + "' is no UTC date or time (2026-03-01, 2026-03-01T08:15, 2026-03-01T08:15:02Z)",
                         StoreError::Kind::Usage);
    // "2026-03-01 08:15:02Z" becomes "2026-03-01T08:15:02", which compares as text with times in
    // utc_now's format.
    if (s.size() > 10) s[10] = 'T';
    return s;
}

bool same_dataset(const std::string& a, const std::string& b) {
    // Identical texts are equal without parsing.
    if (a == b) return true;
    // Parsed without exceptions: bad JSON gives a discarded value, and then, as with any
    // non-object, the texts count as different since they were already found unequal.
    auto ja = nlohmann::json::parse(a, nullptr, false);
    auto jb = nlohmann::json::parse(b, nullptr, false);
    if (ja.is_discarded() || jb.is_discarded() || !ja.is_object() || !jb.is_object()) return false;
    // Only the top-level "timestamp" key is dropped; erasing a key that is absent does nothing.
    ja.erase("timestamp");
    jb.erase("timestamp");
    return ja == jb;
}

}  // namespace host::store
