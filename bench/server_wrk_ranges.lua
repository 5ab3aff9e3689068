-- wrk script: GET random 1 MiB ranges of $RANGE_PATH, a file of $RANGE_SIZE bytes.
local path = os.getenv("RANGE_PATH")
local size = tonumber(os.getenv("RANGE_SIZE"))
local span = 1024 * 1024
math.randomseed(os.time())

request = function()
  local first = math.random(0, size - span)
  return wrk.format("GET", path, { ["Range"] = "bytes=" .. first .. "-" .. (first + span - 1) })
end
