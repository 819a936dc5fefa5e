-- The decision database of the PELLITH Decision Agent: two tables and one index.
--
--   sqlite3 new.db < docs/schema.sql
--
-- makes an empty database the service can serve from. The service only reads it, with exactly
--   SELECT id, statement, lifecycle_state, role_exposure, tags, timestamp FROM decisions WHERE id = ?
--   SELECT source_id FROM edges WHERE target_id = ?
-- so the table and column names are fixed; the declared types are the owner's choice, and the one
-- of decisions.timestamp changes how it is read (below). Other tools write the rows; the service
-- never creates, alters or writes a table. Extra columns, tables and indexes do no harm.
--
-- Reading rules that hold for every column the service reads:
--   * Every value is read as text. TEXT is taken as stored, an INTEGER as its decimal digits, a BLOB
--     as its bytes, a REAL as its shortest round-trip decimal (0.0001, 1e+06, 1.5e-05). The
--     declared type matters only for the time types (decisions.timestamp, below) and BOOLEAN, in
--     which an INTEGER reads as 'true' when above 0, else 'false'.
--   * A NULL cannot be read as text: it makes the whole row unreadable. A decisions row with a NULL
--     in any of its six columns is answered 500 "Failed to get start node: ..." when it is the start
--     of a bundle and is silently left out of every walk that reaches it (its ancestors with it);
--     an edges row with a NULL source_id makes the ancestor lookup of its target fail, so the walk
--     stops at that target. Hence NOT NULL everywhere below.
--   * Nothing requires the ids in edges to exist in decisions (a missing one is skipped), nor the
--     graph to be acyclic (a walk visits each decision once).

CREATE TABLE IF NOT EXISTS decisions (
  -- The decision's id, e.g. 'dr-000001': the start_id of bundle requests and the ids in edges.
  -- The primary key gives the index the metadata lookup uses.
  id TEXT PRIMARY KEY NOT NULL,
  -- What was decided, as text, e.g. 'Keep all cardholder data inside the PCI-scoped segment'.
  statement TEXT NOT NULL,
  -- Where the decision stands. The bundle's rules compare it exactly (case-sensitive): 'completed'
  -- and 'validated' count as completed, 'active' and 'implementing' as active, 'pending' and
  -- 'proposed' as pending; any other text (e.g. 'superseded') counts in none of them.
  lifecycle_state TEXT NOT NULL,
  -- A JSON object mapping role names to booleans: which roles the decision concerns, e.g.
  --   '{"architect":true,"security":true,"sre":false}'
  -- or the JSON text 'null' for none ('{}' is an empty map; both leave role_exposure out of the
  -- bundle). Anything else (empty text, another JSON type, a non-boolean value, text after the
  -- object) makes the row unreadable, as a NULL does.
  role_exposure TEXT NOT NULL,
  -- A JSON array of strings, e.g. '["architecture","high-risk"]', or the JSON text 'null' for no
  -- tags. The bundle's rules match tags exactly: 'constraint', 'requirement' and 'policy' put the
  -- decision into the constraints summary; one 'conflict' or 'contradiction' tag in the timeline,
  -- or two 'high-risk' or 'critical' tags, require escalation. Anything else than such an array
  -- or 'null' (empty text, an object, a string, a number, an array with a non-string element, text
  -- after the array) makes the row unreadable, as a NULL does.
  tags TEXT NOT NULL,
  -- When the decision was made. With the declared type TIMESTAMP (also DATETIME or DATE, in any
  -- case) the value is read as a point in time and written in RFC 3339 with up to nine fraction
  -- digits:
  --   TEXT    '2024-05-01 10:00:00' or '2024-05-01T10:00:00Z'    -> 2024-05-01T10:00:00Z
  --           '2024-05-01 10:00:00.25+02:00' (offset kept as given) -> 2024-05-01T10:00:00.25+02:00
  --           also to the minute ('2024-05-01 10:00') and the date alone ('2024-05-01');
  --           an hour of one digit ('2024-05-01 7:30:00' -> 2024-05-01T07:30:00Z) and a comma
  --           before the fraction ('2024-05-01 10:00:00,5' -> 2024-05-01T10:00:00.5Z) in each;
  --           a text without an offset is UTC; one that fits none of these -> 0001-01-01T00:00:00Z
  --   INTEGER Unix seconds when within +-10^12, else Unix milliseconds:
  --           1714557600 -> 2024-05-01T10:00:00Z, 1714557600123 -> 2024-05-01T10:00:00.123Z
  --   REAL, BLOB: not converted; read by the rules above.
  -- With any other declared type (TEXT, or none) the value is served exactly as stored, so store
  -- RFC 3339 text yourself there. The text so read is the decision's timestamp in the bundle.
  timestamp TIMESTAMP NOT NULL
);

CREATE TABLE IF NOT EXISTS edges (
  -- One provenance link: target_id derives from source_id. source_id is the ANCESTOR (the older
  -- decision that the other builds on); target_id is the decision derived from it. A walk back from
  -- a decision follows its rows from target_id to source_id.
  source_id TEXT NOT NULL,
  target_id TEXT NOT NULL
  -- No primary key or uniqueness needed: a link written twice leads to an ancestor already met,
  -- which the walk skips. The order of a target's rows (through the index below: the order they
  -- were inserted in) is the order the walk meets its ancestors in, which orders equally ranked
  -- decisions in the timeline.
);

-- Every step of a walk looks up the ancestors of one decision by target_id. Without this index each
-- lookup scans the whole table: on 100,000 decisions a deep walk takes seconds instead of 10 ms.
CREATE INDEX IF NOT EXISTS edges_target_id ON edges(target_id);
