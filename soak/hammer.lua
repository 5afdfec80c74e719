-- wrk script of scripts/soak.sh: a page's own requests to the local server, as fast as they
-- go, while the feed streams. Half are GET /kis/status, half POST /kis/send with the heartbeat
-- echo a page sends back (it changes nothing at KIS). Both carry the page's Origin, as fetch()
-- from the page does. Every answer must be 2xx with "success":true; done() prints the tally as
-- one line "hammer answers=N failures=N first_failure=...".
--
-- SOAK_ORIGIN (environment): the page's origin, e.g. https://127.0.0.1:40123

local origin = os.getenv("SOAK_ORIGIN") or ""
local ping_echo = '{"header":{"tr_id":"PINGPONG","datetime":"20261215090000"}}'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local status_request, send_request
local turn = 0
answers = 0
failures = 0
first_failure = ""

function init(args)
  local page = { ["Origin"] = origin, ["Referer"] = origin .. "/index_main_v4.php",
                 ["Accept"] = "*/*", ["Accept-Language"] = "ko-KR,ko;q=0.9" }
  status_request = wrk.format("GET", "/kis/status", page)
  local post = {}
  for k, v in pairs(page) do post[k] = v end
  post["Content-Type"] = "application/json; charset=utf-8"
  -- The payload envelope, with the echo as the text the page received.
  local body = '{"payload":"' .. ping_echo:gsub('"', '\\"') .. '"}'
  send_request = wrk.format("POST", "/kis/send", post, body)
end

function request()
  turn = turn + 1
  if turn % 2 == 0 then return send_request end
  return status_request
end

function response(status, headers, body)
  answers = answers + 1
  if status < 200 or status > 299 or not string.find(body, '"success":%s*true') then
    failures = failures + 1
    if first_failure == "" then
      first_failure = status .. " " .. string.sub(body, 1, 120):gsub("[%c ]+", " ")
    end
  end
end

function done(summary, latency, requests)
  local n, bad, first = 0, 0, ""
  for _, t in ipairs(threads) do
    n = n + t:get("answers")
    bad = bad + t:get("failures")
    local f = t:get("first_failure")
    if first == "" and f ~= nil then first = f end
  end
  io.write(string.format("hammer answers=%d failures=%d first_failure=%s\n", n, bad, first))
end
