-- One JSON-RPC call per request on keep-alive connections. The call comes from the
-- environment, so that the request is built once, before the run:
--   METHOD=get_engine_state STATE_ID=status wrk ... -s bench/wrk/jsonrpc.lua URL
local method = os.getenv("METHOD") or "get_engine_state"
local state_id = os.getenv("STATE_ID") or "status"

local body
if method == "get_engine_state" then
  body = '{"method":"get_engine_state","id":1,"params":{"state_id":"' .. state_id .. '"}}'
else
  body = '{"method":"' .. method .. '","id":1}'
end
wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"

