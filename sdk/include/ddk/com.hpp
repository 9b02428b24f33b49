// The in-process component model: identifiers, result codes, the reference-counted base
// interface and the class factory through which a host obtains a component's objects.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ddk {

using HResult = std::int32_t;
inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_POINTER = static_cast<HResult>(0x80004003u);
inline constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = static_cast<HResult>(0x80040111u);
inline constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005u);

// A 128-bit identifier of a class, an interface or a type library.
struct Guid {
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const Guid&, const Guid&) = default;

    // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces allowed) at compile time or run time;
    // throws std::invalid_argument on a malformed text.
    static constexpr Guid parse(std::string_view text) {
        if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
        if (text.size() != 36) throw std::invalid_argument("malformed identifier");
        Guid g;
        std::size_t out = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (text[i] != '-') throw std::invalid_argument("malformed identifier");
                ++i;
                continue;
            }
            int hi = hex(text[i]), lo = hex(text[i + 1]);
            if (hi < 0 || lo < 0) throw std::invalid_argument("malformed identifier");
            g.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
            i += 2;
        }
        return g;
    }

    // The canonical lower-case text form without braces.
    std::string str() const {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
            s += digits[bytes[i] >> 4];
            s += digits[bytes[i] & 15];
        }
        return s;
    }

private:
    static constexpr int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
};

// Platform interface identifiers.
inline constexpr Guid IID_IUnknown = Guid::parse("c7891ddf-7844-4120-9436-ded7e4383aa8");
inline constexpr Guid IID_IClassFactory = Guid::parse("f18902a3-50b5-45b1-bce7-9d9b41360732");

class IUnknown {
public:
    virtual HResult QueryInterface(const Guid& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HResult CreateInstance(const Guid& iid, void** out) = 0;
    virtual HResult LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// An error raised with a status number, a source and a description.
class ComError : public std::runtime_error {
public:
    ComError(HResult number, std::string source, std::string description)
        : std::runtime_error(source + ": " + description),
          number_(number),
          source_(std::move(source)),
          description_(std::move(description)) {}
    HResult Number() const { return number_; }
    const std::string& Source() const { return source_; }
    const std::string& Description() const { return description_; }

private:
    HResult number_;
    std::string source_;
    std::string description_;
};

}  // namespace ddk
