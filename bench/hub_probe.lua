-- wrk script of make bench-hub: failing directory probes (right key id, wrong MAC),
-- each from the next of 100,000 forwarded addresses. Arguments: key id, timestamp.
local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  n = (id or 0) * 50000
  wrk.headers["X-QiroHub-Version"] = "1"
  wrk.headers["X-QiroHub-Key-Id"] = args[1]
  wrk.headers["X-QiroHub-Ts"] = args[2]
  wrk.headers["X-QiroHub-Nonce"] = "0123456789abcdef0123456789abcdef"
  wrk.headers["X-QiroHub-Origin"] = "https://dir.example"
  wrk.headers["X-QiroHub-State"] = "listed"
  wrk.headers["X-QiroHub-Mac"] = string.rep("A", 43)
end
function request()
  n = n + 1
  local i = n % 100000
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", (i // 65536) % 256, (i // 256) % 256, i % 256)
  return wrk.format("GET", "/api/hub")
end
