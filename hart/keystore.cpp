/*
 * Loads, validates and saves the pre-shared keys of a secured server's clients, and encodes and
 * decodes the data of the command that writes one. Key files and the key store go through
 * read_private, which refuses any file that group or others may access before reading it. KeyStore
 * keeps 16 optional slots in memory: the constructor fills them from the file, and put validates a
 * key, changes the slots and writes the whole store back, restoring the slots when that write
 * fails. encode_write_key and decode_write_key mirror each other over the fixed 133-byte layout,
 * with crc16 guarding the key bytes.
 */
#include "hart/keystore.hpp"
#include "hart/codec.hpp"
#include "hart/net.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hart::sec {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Turns each pair of digits into a byte; callers check that every character is a hexadecimal digit
// before calling it.
Bytes from_hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Refuses a file that group or others may read (or write): a secret kept there is no secret.
void check_private(const std::string& path, const std::string& what) {
    // stat follows a symbolic link, so the mode checked is that of the file the path leads to.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw KeyError(what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw KeyError(what + " " + path + ": not a file");
    // Any group or other bit refuses the file: mode 0640 is refused for its group read bit, 0600
    // passes.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw KeyError(what + " " + path + ": group or others may read it; allow its owner alone (chmod 600)");
}

std::string read_private(const std::string& path, const std::string& what) {
    check_private(path, what);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw KeyError(what + " " + path + ": cannot be read");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
    // Nothing to process leaves the initial value, so an empty span gives 0xFFFF.
    std::uint16_t crc = 0xFFFF;
    for (auto b : bytes) {
        // Each byte enters the top eight bits of the register, and the eight steps below shift it
        // out, XORing in the polynomial whenever a 1 leaves bit 15.
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

Bytes read_key_file(const std::string& path) {
    auto text = read_private(path, "key file");
    // Only one final line end is taken off, CRLF or LF; a second blank line stays and fails the
    // digit check below.
    if (text.ends_with("\r\n"))
        text.resize(text.size() - 2);
    else if (text.ends_with('\n'))
        text.pop_back();
    for (char c : text)
        if (!is_hex(c)) throw KeyError("key file " + path + ": holds something else than one line of hexadecimal digits");
    // Counted in digits, two per byte: 32 digits give the 16-byte minimum, 128 the 64-byte
    // maximum, and 33 is refused as odd.
    if (text.size() < 2 * kMinKeyBytes || text.size() > 2 * kMaxKeyBytes || text.size() % 2 != 0)
        throw KeyError("key file " + path + ": a key takes 32 to 128 hexadecimal digits (an even number), it holds " +
                       std::to_string(text.size()));
    return from_hex(text);
}

void check_identity(const std::string& identity) {
    if (identity.size() < kMinIdentity || identity.size() > kMaxIdentity)
        throw KeyError("a client identity takes 8 to 64 characters, '" + identity + "' has " +
                       std::to_string(identity.size()));
    // Read as unsigned so Latin-1 letters at 0xA0 and above pass, while C0 controls, DEL and the
    // C1 range 0x80 to 0x9F are refused.
    for (unsigned char c : identity)
        if (c < 0x20 || (c >= 0x7F && c < 0xA0))
            throw KeyError("a client identity holds no control characters");
}

KeyStore::KeyStore(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // A missing file is an empty store; stat failing for any other reason is an error.
        if (errno == ENOENT) return;  // made at the first key
        throw KeyError("key store " + path_ + ": " + std::strerror(errno));
    }
    std::istringstream in(read_private(path_, "key store"));
    std::string line;
    int number = 0;
    // Each entry line holds slot, access ("rw" or "ro"), key and identity, both of the last two in
    // hexadecimal; lines are counted from 1 so an error names the line.
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int slot = -1;
        std::string access, key, identity;
        fields >> slot >> access >> key >> identity;
        // Every fault in a line, including an identity check_identity refuses, is reported the
        // same way with the line number.
        const auto bad = [&] { return KeyError("key store " + path_ + ", line " + std::to_string(number) + ": not a key entry"); };
        if (!fields || slot < 0 || slot >= kSlots || (access != "rw" && access != "ro")) throw bad();
        for (char c : key + identity)
            if (!is_hex(c)) throw bad();
        ClientKey k;
        k.slot = slot;
        k.read_only = access == "ro";
        k.key = from_hex(key);
        const auto id = from_hex(identity);
        k.identity.assign(id.begin(), id.end());
        if (k.key.size() < kMinKeyBytes || k.key.size() > kMaxKeyBytes) throw bad();
        try {
            check_identity(k.identity);
        } catch (const KeyError&) {
            throw bad();
        }
        // A later line for the same slot replaces the one read before it.
        slots_[slot] = std::move(k);
    }
}

std::optional<ClientKey> KeyStore::find(const std::string& identity) const {
    // Scans from slot 0 and returns the first match, so the lowest slot wins should two hold the
    // same identity.
    for (const auto& s : slots_)
        if (s && s->identity == identity) return s;
    return std::nullopt;
}

// Both a slot out of range and an empty slot give nothing.
std::optional<ClientKey> KeyStore::slot(int slot) const {
    if (slot < 0 || slot >= kSlots) return std::nullopt;
    return slots_[slot];
}

std::size_t KeyStore::size() const {
    std::size_t n = 0;
    for (const auto& s : slots_) n += s.has_value();
    return n;
}

void KeyStore::put(const ClientKey& key) {
    if (key.slot < 0 || key.slot >= kSlots)
        throw KeyError("slot " + std::to_string(key.slot) + " is out of range (0 to 15)");
    // All checks run before any slot changes, so a refused key leaves the store untouched.
    check_identity(key.identity);
    if (key.key.size() < kMinKeyBytes || key.key.size() > kMaxKeyBytes)
        throw KeyError("a key takes 16 to 64 bytes, this one " + std::to_string(key.key.size()));
    // The copy lets a failed save put every slot back, including one cleared for a duplicate
    // identity.
    const auto before = slots_;
    // Keeps each identity in one slot: putting an identity held in slot 3 into slot 5 clears slot
    // 3.
    for (auto& s : slots_)
        if (s && s->identity == key.identity) s.reset();
    slots_[key.slot] = key;
    try {
        save();
    } catch (...) {
        slots_ = before;
        throw;
    }
}

void KeyStore::save() const {
    // An empty path is a store kept in memory, so there is nothing to write.
    if (path_.empty()) return;
    std::string text = "# slot access key identity (hexadecimal); keep this file to its owner alone\n";
    for (const auto& s : slots_)
        if (s)
            text += std::to_string(s->slot) + (s->read_only ? " ro " : " rw ") + hart::hex_digits(s->key) + " " +
                    hart::hex_digits(std::span(reinterpret_cast<const std::uint8_t*>(s->identity.data()), s->identity.size())) + "\n";
    // The text goes to a new file that is flushed to disk and then renamed over the store, so the
    // store is replaced in one step by either the old or the whole new content.
    const auto temp = path_ + ".new";
    ::unlink(temp.c_str());
    // O_EXCL with mode 0600 makes a fresh file only its owner may read; the unlink before it
    // removes a leftover that would make O_EXCL fail.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw KeyError("key store " + path_ + ": cannot be written: " + std::strerror(errno));
    bool ok = net::write_fully(fd, text);
    // The errno of the write is kept before fsync and close can change it.
    const int error = errno;
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw KeyError("key store " + path_ + ": cannot be written: " + std::strerror(ok ? errno : error));
    }
}

Bytes encode_write_key(const ClientKey& key) {
    Bytes out(kWriteKeySize, 0);
    // A read-only key in slot 3 gives (0x8 << 4) | 3 = 0x83.
    out[0] = static_cast<std::uint8_t>(((key.read_only ? kReadOnlyOption : 0) << 4) | (key.slot & 0x0F));
    out[1] = 0;
    // The length counts the CRC: a 16-byte key gives 18, its bytes at 3 to 18 and the CRC at 19
    // and 20, the rest of the key field staying zero.
    out[2] = static_cast<std::uint8_t>(key.key.size() + 2);
    std::copy(key.key.begin(), key.key.end(), out.begin() + 3);
    const auto crc = crc16(key.key);
    out[3 + key.key.size()] = static_cast<std::uint8_t>(crc >> 8);
    out[4 + key.key.size()] = static_cast<std::uint8_t>(crc);
    std::copy(key.identity.begin(), key.identity.end(), out.begin() + 3 + kKeyField);
    return out;
}

WriteKeyRequest decode_write_key(std::span<const std::uint8_t> data) {
    WriteKeyRequest r;
    // Returns a copy of the result carrying the refusal code and reason, so each check can return
    // it directly.
    const auto refuse = [&r](std::uint8_t code, std::string why) {
        r.code = code;
        r.why = std::move(why);
        return r;
    };
    if (data.size() < kWriteKeySize)
        return refuse(key_rc::kTooFewDataBytes, "takes " + std::to_string(kWriteKeySize) + " data bytes, " +
                                                    std::to_string(data.size()) + " given");
    // The upper nibble may be 0 or 0x8 alone; the slot nibble cannot exceed 15, so it needs no
    // range check.
    const int options = data[0] >> 4;
    if (options & ~kReadOnlyOption) return refuse(key_rc::kInvalidSelection, "unknown option bits");
    r.key.slot = data[0] & 0x0F;
    r.key.read_only = (options & kReadOnlyOption) != 0;
    const std::size_t length = data[2];
    // Bounds the key to 16 to 64 bytes with its CRC inside the key field: 18 to 66.
    if (length < kMinKeyBytes + 2 || length > kKeyField)
        return refuse(key_rc::kInvalidData, "a key length of " + std::to_string(length) + " bytes (with its CRC)");
    const auto key = data.subspan(3, length - 2);
    // The CRC is the two bytes right after the key, most significant first: with length 18 they
    // are data[19] and data[20].
    const auto sent = static_cast<std::uint16_t>((data[3 + length - 2] << 8) | data[3 + length - 1]);
    if (crc16(key) != sent) return refuse(key_rc::kInvalidData, "the key's CRC does not match");
    r.key.key.assign(key.begin(), key.end());
    const auto id = data.subspan(3 + kKeyField, kMaxIdentity);
    std::size_t n = 0;
    while (n < id.size() && id[n] != 0) ++n;
    for (std::size_t i = n; i < id.size(); ++i)
        if (id[i] != 0) return refuse(key_rc::kInvalidData, "the client identifier is not NUL filled");
    r.key.identity.assign(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n));
    try {
        check_identity(r.key.identity);
    } catch (const KeyError& e) {
        return refuse(key_rc::kInvalidData, e.what());
    }
    return r;
}

}  // namespace hart::sec
