// The values the host holds for the variables, and the text form users give them in.
#pragma once

#include <string>
#include <unordered_map>

#include "ddk/value.hpp"

namespace host {

class ValueStore {
public:
    // The current value; empty for a variable never set.
    const ddk::Value& get(const std::string& name) const;
    void set(const std::string& name, ddk::Value v) { values_[name] = std::move(v); }
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    void clear() { values_.clear(); }

private:
    std::unordered_map<std::string, ddk::Value> values_;
};

// "12" an integer, "1.5" or "2e3" a real, "@empty", "@null", anything else a text.
ddk::Value parse_value(const std::string& text);
// The text form of a value as parse_value reads it back (texts as they are).
std::string format_value(const ddk::Value& v);

}  // namespace host
