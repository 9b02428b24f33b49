// The store on a PostgreSQL server, which several workstations share: one database of its own,
// named by a postgresql:// URL (libpq's forms: postgresql://USER@HOST:PORT/DBNAME?KEY=VALUE).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/store/store.hpp"

namespace host::store {

// The schema's steps, as sqlite_migrations(), in PostgreSQL's SQL.
const std::vector<std::string>& pg_migrations();

// The URL as describe() shows it: user, host, port and database, never the password.
std::string pg_describe(const std::string& url);

// Connects and brings the schema up to date; a database of a newer schema is refused. A server
// reached over the network is held to a verified TLS connection (sslmode=verify-full) unless the URL
// or $PGSSLMODE says otherwise.
std::unique_ptr<Store> open_pg_store(const std::string& url);

}  // namespace host::store
