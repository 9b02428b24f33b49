// The values the host holds for the variables, and the text form users give them in.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ddk/value.hpp"

namespace host {

// Values not yet saved, of one method run; they stand over the store while the run lasts.
using PendingValues = std::unordered_map<std::string, ddk::Value>;

class ValueStore {
public:
    // The current value: the newest pending value of a running method, else the stored one;
    // empty for a variable never set.
    const ddk::Value& get(const std::string& name) const;
    // Stores a value. A stored value is a fact (a user's setting, a device's reply): it replaces
    // any pending value of the same variable.
    void set(const std::string& name, ddk::Value v);
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    void clear() { values_.clear(); }

    // Pending layers, innermost run last; a layer must be removed before it goes away.
    void push_layer(PendingValues* layer) { layers_.push_back(layer); }
    void pop_layer(PendingValues* layer);

private:
    std::unordered_map<std::string, ddk::Value> values_;
    std::vector<PendingValues*> layers_;
};

// "12" an integer, "1.5" or "2e3" a real, "@empty", "@null", anything else a text.
ddk::Value parse_value(const std::string& text);
// The text form of a value as parse_value reads it back (texts as they are).
std::string format_value(const ddk::Value& v);

}  // namespace host
