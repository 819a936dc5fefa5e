-- The decision database of the PELLITH Decision Agent in PostgreSQL: two tables and one index.
--
--   psql "postgresql://owner@db.example/decisions" -f docs/schema-postgres.sql
--
-- makes an empty database the service can serve from (PELLITH_DB_PATH set to a postgresql:// URI).
-- pellith-copy-db creates the same schema and fills it from an SQLite database. The service only
-- reads it, one breadth-first level of a walk per query:
--   SELECT f.ord, d.id, d.statement, d.lifecycle_state, d.role_exposure, d.tags, d."timestamp",
--          a.seq, a.source_id
--   FROM unnest($1::text[]) WITH ORDINALITY f(id, ord) JOIN decisions d ON d.id = f.id
--   LEFT JOIN LATERAL (SELECT source_id, seq FROM edges WHERE target_id = d.id) a ON true
--   ORDER BY f.ord, a.seq
-- (the last level without the edges), inside one REPEATABLE READ READ ONLY transaction per bundle,
-- so the table and column names are fixed. Other tools write the rows; the service never creates,
-- alters or writes a table, and a read-only role is all it needs:
--   CREATE ROLE pellith LOGIN PASSWORD '...';
--   GRANT SELECT ON decisions, edges TO pellith;
--
-- Reading rules that hold for every column the service reads:
--   * Every value is read as the text PostgreSQL gives for it; the service applies no conversion of
--     its own (unlike the SQLite store, which reads a TIMESTAMP column as a point in time). Keep the
--     columns text, as below, and the values come back exactly as stored.
--   * A NULL makes the whole row unreadable, as in the SQLite store: a decisions row with a NULL in
--     any of its six columns is answered 500 "Failed to get start node: ..." when it is the start of
--     a bundle and is left out of every walk that reaches it (its ancestors with it); an edges row
--     with a NULL source_id makes the ancestor list of its target unreadable, so the walk stops at
--     that target. Hence NOT NULL everywhere below.
--   * PostgreSQL holds no NUL byte and no byte that is not UTF-8 in a text column, so such text of an
--     SQLite database cannot be copied as it is; pellith-copy-db says what it did with it (bytes that
--     are not UTF-8 become U+FFFD, a row with a NUL byte is left out).
--   * pellith-copy-db keeps a row with a NULL, so that it stays unreadable as it was in SQLite, and
--     drops the NOT NULL of that column (and says so); rows the service never finds (a NULL id or
--     target_id) it leaves out.
--   * Nothing requires the ids in edges to exist in decisions (a missing one is skipped), nor the
--     graph to be acyclic (a walk visits each decision once).

CREATE TABLE IF NOT EXISTS decisions (
  -- The decision's id, e.g. 'dr-000001': the start_id of bundle requests and the ids in edges. The
  -- primary key gives the index the level query joins through.
  id text PRIMARY KEY,
  -- What was decided, e.g. 'Keep all cardholder data inside the PCI-scoped segment'.
  statement text NOT NULL,
  -- Where the decision stands. The bundle's rules compare it exactly (case-sensitive): 'completed'
  -- and 'validated' count as completed, 'active' and 'implementing' as active, 'pending' and
  -- 'proposed' as pending; any other text (e.g. 'superseded') counts in none of them.
  lifecycle_state text NOT NULL,
  -- A JSON object mapping role names to booleans: which roles the decision concerns, e.g.
  --   '{"architect":true,"security":true,"sre":false}'
  -- or the JSON text 'null' for none ('{}' is an empty map; both leave role_exposure out of the
  -- bundle). Anything else (empty text, another JSON type, a non-boolean value, text after the
  -- object) makes the row unreadable, as a NULL does. Text, not jsonb: jsonb would rewrite the
  -- text (key order, spacing, duplicate keys), and the service reads it as written.
  role_exposure text NOT NULL,
  -- A JSON array of strings, e.g. '["architecture","high-risk"]', or the JSON text 'null' for no
  -- tags. The bundle's rules match tags exactly: 'constraint', 'requirement' and 'policy' put the
  -- decision into the constraints summary; one 'conflict' or 'contradiction' tag in the timeline,
  -- or two 'high-risk' or 'critical' tags, require escalation. Anything else than such an array or
  -- 'null' makes the row unreadable, as a NULL does. Text, as role_exposure.
  tags text NOT NULL,
  -- When the decision was made, served exactly as stored: write RFC 3339 text in UTC, e.g.
  -- '2024-05-01T10:00:00Z' (pellith-copy-db writes what the SQLite store read, so a TIMESTAMP column
  -- of SQLite arrives already converted). Quoted, as timestamp is also a type name.
  "timestamp" text NOT NULL
);

CREATE TABLE IF NOT EXISTS edges (
  -- The order of ancestors: a walk meets the ancestors of a decision in seq order, as the SQLite
  -- store meets them in rowid order, which orders equally ranked decisions in the timeline. So
  -- links are numbered in the order they are written; a copy keeps the order of the original.
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  -- One provenance link: target_id derives from source_id. source_id is the ANCESTOR (the older
  -- decision that the other builds on); target_id is the decision derived from it. A walk back from
  -- a decision follows its rows from target_id to source_id.
  source_id text NOT NULL,
  target_id text NOT NULL
  -- No uniqueness needed: a link written twice leads to an ancestor already met, which the walk
  -- skips.
);

-- Every level of a walk looks up the ancestors of its decisions by target_id, in seq order; with
-- source_id included the lookup reads the index alone.
CREATE INDEX IF NOT EXISTS edges_target_seq ON edges (target_id, seq) INCLUDE (source_id);
