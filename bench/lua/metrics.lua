-- GET of the URL given to wrk (/tamberlo/metrics of the service, or the nginx ceiling at the same
-- path), with the shared summary line.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

wrk.method = "GET"
