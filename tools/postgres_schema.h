#pragma once

#include <array>
#include <string_view>

// The decision database's schema in PostgreSQL, as the tools that write one create it: the CREATE
// statements of docs/schema-postgres.sql (which explains each column), word for word. A test holds
// the two equal.
namespace pellith::tools {

inline constexpr std::string_view kCreateDecisionsSql =
    "CREATE TABLE IF NOT EXISTS decisions (\n"
    "  id text PRIMARY KEY,\n"
    "  statement text NOT NULL,\n"
    "  lifecycle_state text NOT NULL,\n"
    "  role_exposure text NOT NULL,\n"
    "  tags text NOT NULL,\n"
    "  \"timestamp\" text NOT NULL\n"
    ")";

inline constexpr std::string_view kCreateEdgesSql =
    "CREATE TABLE IF NOT EXISTS edges (\n"
    "  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "  source_id text NOT NULL,\n"
    "  target_id text NOT NULL\n"
    ")";

inline constexpr std::string_view kCreateEdgesIndexSql =
    "CREATE INDEX IF NOT EXISTS edges_target_seq ON edges (target_id, seq) INCLUDE (source_id)";

// The index's name, for the tools that look for it or leave it out.
inline constexpr std::string_view kEdgesIndexName = "edges_target_seq";

// The statements in the order of the file.
inline constexpr std::array<std::string_view, 3> kPostgresSchema{kCreateDecisionsSql, kCreateEdgesSql,
                                                                 kCreateEdgesIndexSql};

}  // namespace pellith::tools
