// The keys of a secured HART-IP server's clients: up to 16 slots, each holding a client's identity,
// its pre-shared key and whether that client may only read. Slot 0 is the security manager's: the
// one client allowed to write keys (extended commands 541 and 542).
//
// The store is a file only its owner may read (mode 0600): a store that others can read is refused,
// as is a key file. Keys never appear in a message or a log line; the identity and the slot do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hart/codec.hpp"

namespace hart::sec {

// A key, key file or key store that cannot be used; the text says why (never the key).
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kSlots = 16;
inline constexpr std::size_t kMinKeyBytes = 16;   // 32 hex digits
inline constexpr std::size_t kMaxKeyBytes = 64;   // 128 hex digits
inline constexpr std::size_t kMinIdentity = 8;    // characters
inline constexpr std::size_t kMaxIdentity = 64;   // characters (the identifier field of command 542)

struct ClientKey {
    int slot = 0;
    std::string identity;  // Latin-1
    Bytes key;
    bool read_only = false;
};

// CRC-16 with polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Reads a key file: one line of 32 to 128 hexadecimal digits (an even number), nothing else but a
// final line end. Throws KeyError for a file that group or others may read, that cannot be read,
// or that holds anything else.
Bytes read_key_file(const std::string& path);
// Throws KeyError unless the identity has 8 to 64 characters, none of them a control character.
void check_identity(const std::string& identity);

class KeyStore {
public:
    // A store kept in memory only.
    KeyStore() = default;
    // The store in `path`: read when it exists (refused when group or others may read it or when it
    // cannot be read), made with mode 0600 at the first key written otherwise. Throws KeyError.
    explicit KeyStore(std::string path);

    // The key of the client with that identity; nothing for an identity no slot holds.
    std::optional<ClientKey> find(const std::string& identity) const;
    // The key in a slot.
    std::optional<ClientKey> slot(int slot) const;
    // Puts a key in its slot (replacing what it held; another slot holding the same identity is
    // cleared) and saves the store. Throws KeyError for a slot out of range, a bad identity or key,
    // or a store that cannot be written; the store is then as it was.
    void put(const ClientKey& key);
    // Slots in use.
    std::size_t size() const;
    const std::string& path() const { return path_; }

private:
    void save() const;

    std::string path_;
    std::vector<std::optional<ClientKey>> slots_ = std::vector<std::optional<ClientKey>>(kSlots);
};

// Command 542, Write Client Pre-Shared Key, carried by command 31 (the extended command number in
// the first two data bytes of command 31, before these). Its data:
//
//   [0]      options in bits 7-4 (0x8: the client may only read), slot in bits 3-0
//   [1]      reserved (0)
//   [2]      key length in bytes, counting the 2-byte CRC that follows the key
//   [3..68]  the key, its CRC-16 (most significant byte first), zero fill to 66 bytes
//   [69..132] the client identifier, Latin-1, NUL filled (64 characters)
//
// The key field is wide enough for the longest key (64 bytes and its CRC); the identifier follows
// it at a fixed place. The CRC is computed over the key bytes alone.
inline constexpr std::uint16_t kWriteClientPassword = 541;
inline constexpr std::uint16_t kWriteClientKey = 542;
inline constexpr std::size_t kKeyField = kMaxKeyBytes + 2;
inline constexpr std::size_t kWriteKeySize = 3 + kKeyField + kMaxIdentity;
inline constexpr std::uint8_t kReadOnlyOption = 0x8;

Bytes encode_write_key(const ClientKey& key);

// What a 542 request says, or why it is refused: the HART response code to answer with.
struct WriteKeyRequest {
    std::uint8_t code = 0;  // 0: `key` holds the request
    std::string why;        // for a refusal, in words
    ClientKey key;
};
// Response codes a 542 request can be refused with.
namespace key_rc {
inline constexpr std::uint8_t kInvalidSelection = 2;  // slot out of range, unknown option bits
inline constexpr std::uint8_t kTooFewDataBytes = 5;
inline constexpr std::uint8_t kInvalidData = 9;       // key length, CRC or identifier wrong
inline constexpr std::uint8_t kAccessRestricted = 16; // not the security manager's session
}  // namespace key_rc
WriteKeyRequest decode_write_key(std::span<const std::uint8_t> data);

}  // namespace hart::sec
