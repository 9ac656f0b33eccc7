-- wrk script for bench/load_test.sh: rotates through a mix of searches the
-- page sends as the user types (short and long names, wildcards, paths,
-- content, empty, paging and every sort key). The service's secret comes from
-- VELK_SESSION; extra query words (the corpus's marker words) from
-- VELK_WORDS, space-separated.
local queries = {
  "", "a", "e", "re", "report", "budget 2019", "*.pdf", "*.jpg", "img_*.png", "docs/", "src/main",
  "\"final report\"", "zzqx", "?a?", "content:alpha", "caf\195\169", "\230\151\165\230\156\172",
}
for w in string.gmatch(os.getenv("VELK_WORDS") or "", "%S+") do
  table.insert(queries, w)
  table.insert(queries, w .. "*")
end
local sorts = { "name", "size", "modified", "path", "ext", "created" }
local pages = { "&limit=100", "&limit=100&offset=100", "&limit=20&asc=true", "&limit=500" }

local function encode(s)
  return (s:gsub("[^%w%-_%.~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  wrk.headers["X-Velk-Session"] = os.getenv("VELK_SESSION") or ""
  i = id * 7919
end

function request()
  i = i + 1
  local q = queries[(i % #queries) + 1]
  local s = sorts[(i % #sorts) + 1]
  local p = pages[(i % #pages) + 1]
  return wrk.format("GET", "/api/search?q=" .. encode(q) .. "&sort=" .. s .. p)
end
