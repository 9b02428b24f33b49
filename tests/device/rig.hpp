// A host talking to the simulated transmitter in process: the component loaded into a host model,
// a transmitter, and a session between them. Requests are built from the component's command
// definitions and replies decoded back into the model's variables, as ddhost does.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sim/sim_transport.hpp"
#include "device/transmitter.hpp"
#include "host/model/model.hpp"
#include "host/link/session.hpp"

namespace device_test {

inline std::unique_ptr<host::DeviceModel> load() { return host::load_model(DD_TEST_COMPONENT); }

struct Rig {
    std::unique_ptr<host::DeviceModel> model = load();
    std::shared_ptr<device::Transmitter> device;
    std::unique_ptr<host::Session> session;

    explicit Rig(host::SessionOptions options = {}, device::Identity identity = {}, bool connect = true)
        : device(std::make_shared<device::Transmitter>(identity)) {
        session = std::make_unique<host::Session>(*model, std::make_unique<host::InProcessTransport>(device), options);
        if (connect) session->connect();
    }

    void set(const std::string& name, ddk::Value v) { model->set_value(name, std::move(v)); }
    const ddk::Value& get(const std::string& name) { return model->values().get(name); }
    double real(const std::string& name) { return get(name).number(); }

    // Sends a command after setting the given values in the host.
    host::Exchange send(const std::string& command, std::optional<std::int32_t> transaction = std::nullopt,
                        std::vector<std::pair<std::string, ddk::Value>> values = {}) {
        for (auto& [name, value] : values) set(name, value);
        return session->send(command, transaction);
    }
    // The response code of a reply.
    static int code(const host::Exchange& x) { return x.reply.data.at(0); }
    static int status(const host::Exchange& x) { return x.reply.data.at(1); }

    // Reads parameter n through command 174 and returns the value the host stored.
    ddk::Value read_parameter(int n) {
        auto x = send("read_index_parameter", 1, {{"variable_array_index", n}});
        EXPECT_EQ(code(x), 0) << "reading parameter " << n;
        return x.outcome.stored.empty() ? ddk::Value() : x.outcome.stored.back().second;
    }
    // Writes parameter n through command 175 with the value given and returns the response code.
    int write_parameter(int n, const std::string& variable, ddk::Value value) {
        return code(send("write_index_parameter", 1, {{"variable_array_index", n}, {variable, std::move(value)}}));
    }
    // Unlocks the device through the parameter channel (transaction 4 writes the unlock parameter).
    void unlock(int code_value = 716) {
        auto x = send("write_index_parameter", 4, {{"parOperationCode_DIAGNOSTIC", code_value}});
        ASSERT_EQ(code(x), 0);
    }
};

}  // namespace device_test
