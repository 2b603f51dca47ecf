-- wrk script of bench/service_compare.py: POSTs first-scan reports that the service will store, each with
-- a device id of its own (a repeated id is answered but not stored again, which would measure nothing), and
-- names a different client address per request in X-Real-IP (the benchmark talks to the service over
-- loopback, which it takes for its reverse proxy), so the per-client limit is never what is measured.
--
--   wrk ... -s bench/service_reports.lua http://127.0.0.1:PORT -- RUN
--
-- RUN (a whole number below 2^31) keeps the ids of one run apart from those of the runs before it in the
-- same store. A device id is RUN (8 hex digits), the wrk thread (4), zeros and the thread's own counter.

local threads = 0

function setup(thread)
  thread:set("thread_index", threads)
  threads = threads + 1
end

local prefix
local counter = 0

function init(args)
  local run = tonumber(args[1] or "0") or 0
  prefix = string.format("%08x%04x000000000000", run % 2147483648, (thread_index or 0) % 65536)
end

-- The body a copy of the program sends after its first scan: all fourteen members, of their types.
local body_format = '{"device_id":"%s","version":"1.4.2","os":"linux","attempt":1,"artifact_err":"",'
  .. '"sources":8,"sources_ok":%d,"scraped":%d,"tested":%d,"alive":%d,"public_ip":true,"stopped":false,'
  .. '"seconds":%d,"prior_data":false}'

function request()
  counter = counter + 1
  local id = prefix .. string.format("%08x", counter % 4294967296)
  -- 10.T.x.y: 65,536 client addresses per thread before one comes round again.
  -- A fresh table each time: wrk.format writes the body's Content-Length into the one it is given.
  local headers = {["Content-Type"] = "application/json"}
  headers["X-Real-IP"] = string.format("10.%d.%d.%d", (thread_index or 0) % 256,
                                       math.floor(counter / 256) % 256, counter % 256)
  local body = string.format(body_format, id, 6 + counter % 3, 4000 + counter % 997,
                             4000 + counter % 997, 150 + counter % 61, 90 + counter % 40)
  return wrk.format("POST", "/first_scan.php", headers, body)
end
