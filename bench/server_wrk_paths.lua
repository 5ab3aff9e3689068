-- wrk script: GET a random path from the file named by $PATHS_FILE (one path per line), each
-- after $PATH_PREFIX (the local server's secret segment; empty for other servers).
local paths = {}
local prefix = os.getenv("PATH_PREFIX") or ""
for line in io.lines(os.getenv("PATHS_FILE")) do
  paths[#paths + 1] = prefix .. line
end
math.randomseed(os.time())

request = function()
  return wrk.format("GET", paths[math.random(#paths)])
end
