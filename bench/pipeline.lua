-- wrk script: each connection sends DEPTH requests at once and waits for
-- their answers before it sends the next DEPTH (wrk -s bench/pipeline.lua URL -- DEPTH).
init = function(args)
  local depth = tonumber(args[1]) or 16
  local requests = {}
  for i = 1, depth do requests[i] = wrk.format(nil) end
  batch = table.concat(requests)
end

request = function()
  return batch
end
