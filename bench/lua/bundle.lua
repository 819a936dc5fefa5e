-- POST /decision/bundle with a different start id in each request. The ids are read from a file,
-- one a line, and cycled; each wrk thread starts at its own place in the list so threads do not
-- send the same ids in step.
--
-- Settings, from the arguments after "--" or else from the environment:
--   wrk ... -s bundle.lua URL -- STARTS_FILE [MAX_HOPS [TOP_K]]
--   BUNDLE_STARTS (file), BUNDLE_MAX_HOPS (default 3), BUNDLE_TOP_K (default 10),
--   BUNDLE_ROLE (default "architect"), BUNDLE_QUERY (default "benchmark")
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local threads = 0
function setup(thread)
  thread:set("thread_index", threads)
  threads = threads + 1
end

local function json_string(s)
  return '"' .. s:gsub('[%c"\\]', function(c)
    return string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function integer_setting(value, name)
  local n = tonumber(value)
  if n == nil or n ~= math.floor(n) then
    error(name .. " must be an integer, got " .. tostring(value))
  end
  return n
end

local requests = {}
local next_request = 1

function init(args)
  local file = args[1] or os.getenv("BUNDLE_STARTS")
  if file == nil or file == "" then
    error("bundle.lua needs a start id file (argument or BUNDLE_STARTS)")
  end
  local max_hops = integer_setting(args[2] or os.getenv("BUNDLE_MAX_HOPS") or "3", "max_hops")
  local top_k = integer_setting(args[3] or os.getenv("BUNDLE_TOP_K") or "10", "top_k")
  local role = os.getenv("BUNDLE_ROLE") or "architect"
  local query = os.getenv("BUNDLE_QUERY") or "benchmark"

  local f = assert(io.open(file, "r"))
  local headers = { ["Content-Type"] = "application/json" }
  for line in f:lines() do
    local id = line:match("^%s*(.-)%s*$")
    if id ~= "" then
      local body = string.format('{"start_id":%s,"query":%s,"role":%s,"max_hops":%d,"top_k":%d}',
        json_string(id), json_string(query), json_string(role), max_hops, top_k)
      -- Whole requests are formatted once here; request() only hands them out.
      requests[#requests + 1] = wrk.format("POST", "/decision/bundle", headers, body)
    end
  end
  f:close()
  if #requests == 0 then
    error("no start ids in " .. file)
  end
  local index = thread_index or 0
  next_request = (index * 7919) % #requests + 1
end

function request()
  local r = requests[next_request]
  next_request = next_request % #requests + 1
  return r
end
