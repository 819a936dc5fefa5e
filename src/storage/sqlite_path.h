#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith {

// The name to hand to sqlite3_open_v2 (with SQLITE_OPEN_URI) for a database path setting:
//
// - A path that begins with "file:" is an SQLite URI and is used as it is.
// - Otherwise a '?' after the first character ends the file name and starts connection options in
//   URL query form (key=value pairs joined by '&', percent-encoded, '+' for a space). The file name
//   is taken literally and percent-encoded into a file: URI, and only these options are honoured,
//   each validated and written back in a fixed spelling:
//     mode=ro|rw|rwc          open read-only, read-write, or read-write creating the file
//     cache=shared|private    SQLite's shared or private page cache
//     immutable=1|0           (also true/false) the file never changes while open
//   Any other option, a repeated option, a bad value or a malformed list is an error, so no option
//   can alter the file name or reach SQLite unchecked.
// - Any other path is a plain file name, used as it is ('#', '%' and spaces included).
// A NUL byte anywhere is an error, since SQLite would stop reading the name there.
Result<std::string> SqliteOpenName(std::string_view dbPath);

// How the store opens a database path setting and which file on disk it watches for replacement.
struct SqliteTarget {
  // The first connection's name (SqliteOpenName), opened with create.
  std::string openName;
  // The file on disk behind the setting, checked for being replaced by another file. Empty when the
  // setting names no file of its own: an SQLite URI (file:), an in-memory or temporary database
  // (":memory:" or "" without options), or a shared page cache (cache=shared), whose later connections attach to the
  // file first opened under the same name whatever the path now holds.
  std::string watchedFile;
  // The name for later connections to a watched file, opened without create so that a file deleted
  // meanwhile is never made anew (an option mode=rwc becomes mode=rw). Equal to openName when
  // nothing is watched.
  std::string existingName;
};
Result<SqliteTarget> SqliteTargetFor(std::string_view dbPath);

}  // namespace pellith
