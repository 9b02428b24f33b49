// The store in one SQLite file (the default): WAL journal and a busy timeout, so that several
// processes on the workstation share it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/store/store.hpp"

namespace host::store {

// The schema's steps: step i (from 0) takes a store of schema i to schema i + 1. A new schema is a
// new step at the end; a step once released is never changed.
const std::vector<std::string>& sqlite_migrations();

// Opens the file, creating it (mode 0600) and its folder (0700) when missing, and brings its
// schema up to date; a file of a newer schema, or no store, is refused.
std::unique_ptr<Store> open_sqlite_store(const std::string& path);

}  // namespace host::store
