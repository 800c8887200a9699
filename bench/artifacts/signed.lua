-- Sends the pre-signed bodies of the file given after "--" in turn, and
-- counts the answers that accepted (202).
local threads = {}
setup = function(thread) table.insert(threads, thread) end

init = function(args)
  items = {}
  for line in io.lines(args[1]) do
    local sig, body = line:match("^(%S+) (.*)$")
    items[#items + 1] = wrk.format("POST", "/bench", { ["vux-Signature"] = sig, ["Content-Type"] = "application/json" }, body)
  end
  i = 0
  accepted = 0
  refused = 0
end

request = function()
  i = i % #items + 1
  return items[i]
end

response = function(status, headers, body)
  if status == 202 then accepted = accepted + 1 elseif status == 401 then refused = refused + 1 end
end

done = function(summary, latency, requests)
  local a, r = 0, 0
  for _, t in ipairs(threads) do
    a = a + t:get("accepted")
    r = r + t:get("refused")
  end
  io.write(string.format("client accepted %d refused %d\n", a, r))
end
