// The dynamically typed value of a variable: empty, null, integer, real or text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ddk {

struct Empty {
    friend bool operator==(Empty, Empty) { return true; }
};
struct Null {
    friend bool operator==(Null, Null) { return true; }
};

// Default construction holds Empty, the variant's first alternative; Value(Empty) gives the same.
class Value {
public:
    using Storage = std::variant<Empty, Null, std::int64_t, double, std::string>;

    Value() = default;
    Value(Empty) {}
    Value(Null n) : v_(n) {}
    // Every integer constructor widens to std::int64_t, so Value(7) and Value(7u) hold the same
    // alternative and compare equal.
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}

    bool is_empty() const { return std::holds_alternative<Empty>(v_); }
    bool is_null() const { return std::holds_alternative<Null>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }

    // std::get throws std::bad_variant_access when another alternative is held, so check is_int,
    // is_real or is_text first; number() needs no check.
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_real() const { return std::get<double>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    // The numeric value of an integer or real; 0 for anything else.
    double number() const { return is_int() ? static_cast<double>(as_int()) : is_real() ? as_real() : 0.0; }

    const Storage& storage() const { return v_; }
    // Compares the held alternative first, so Value(1) and Value(1.0) are unequal although
    // number() gives 1.0 for both; Empty equals Empty and Null equals Null through their own
    // operators.
    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage v_;
};

}  // namespace ddk
