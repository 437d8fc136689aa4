-- lightsword-backend.lua: the client side of the lightsword protocol.
--
-- Request (once): a fresh 16-byte IV in clear, then, encrypted with the
-- key and that IV: 0x05, a padding length L (1..255), L random bytes,
-- 0x05 0x01 0x00, the address type, the address and the port.
-- Reply: the server's IV in clear, then, encrypted with the key and that
-- IV: a padding length P, P bytes, and a body of as many bytes as the
-- request's fields from the second 0x05 on, starting 0x05 0x00 0x00.
-- Data in each direction is encrypted from the start of a fresh keystream
-- with the same key and IV as the request (upstream) or the reply
-- (downstream).

local backend = require "backend"
local network = require "network"
local crypto = require "crypto"
local http = require "http"

local ADDRESS = backend.ADDRESS
local RESULT = backend.RESULT

local algorithm = settings.method
local key_bytes = 32
if algorithm:find("128", 1, true) then
  key_bytes = 16
elseif algorithm:find("192", 1, true) then
  key_bytes = 24
end
local iv_bytes = 16

-- The password cut to the key's length, or repeated until it fills it.
local function make_key(password, size)
  if #password > size then
    return password:sub(1, size)
  elseif #password < size then
    return string.rep(password, math.floor(size / #password) + 1):sub(1, size)
  end
  return password
end

local key = make_key(settings.password, key_bytes)

-- One record per connection: stage, head, cryptor, decryptor, pending.
local records = {}

local function record(ctx)
  return records[backend.get_uuid(ctx)]
end

function wa_lua_on_flags_cb(ctx)
  records[backend.get_uuid(ctx)] = {}
  return 0
end

-- The address type, and the address with the port behind it.
local function address(ctx)
  local kind = backend.get_address_type(ctx)
  local part
  if kind == ADDRESS.DOMAIN then
    local host = backend.get_address_host(ctx)
    part = string.char(#host) .. host
  else
    part = backend.get_address_bytes(ctx)
  end
  return kind, part .. network.htons(backend.get_address_port(ctx))
end

function wa_lua_on_handshake_cb(ctx)
  local r = record(ctx)
  if r.stage == "handshake" then
    return true
  end
  if r.stage == nil then
    r.stage = "connect"
    local iv = crypto.rand.bytes(iv_bytes)
    local padding = math.random(255)
    local kind, addr = address(ctx)
    local plain = string.char(0x05, padding) .. crypto.rand.bytes(padding) ..
        string.char(0x05, 0x01, 0x00, kind) .. addr
    local encryptor = crypto.encrypt.new(algorithm, key, iv)
    backend.write(ctx, iv .. encryptor:update(plain) .. encryptor:final())
    r.head = #addr + 4
    r.cryptor = crypto.encrypt.new(algorithm, key, iv)
  end
  return false
end

function wa_lua_on_read_cb(ctx, buf)
  local r = record(ctx)
  if r.decryptor then
    return RESULT.SUCCESS, r.decryptor:update(buf)
  end
  r.pending = (r.pending or "") .. buf
  local data = r.pending
  if r.head == nil then
    return RESULT.ERROR, nil
  end
  if #data < iv_bytes + 1 then
    return RESULT.IGNORE, nil
  end
  local server_iv = data:sub(1, iv_bytes)
  local decryptor = crypto.decrypt.new(algorithm, key, server_iv)
  local padding = decryptor:update(data:sub(iv_bytes + 1, iv_bytes + 1)):byte(1)
  local total = iv_bytes + 1 + padding + r.head
  if #data < total then
    return RESULT.IGNORE, nil
  end
  local body = decryptor:update(data:sub(iv_bytes + 2, total)):sub(padding + 1)
  if body:byte(1) ~= 0x05 or body:byte(2) ~= 0x00 or body:byte(3) ~= 0x00 then
    return RESULT.ERROR, nil
  end
  r.decryptor = crypto.decrypt.new(algorithm, key, server_iv)
  r.stage = "handshake"
  r.pending = nil
  if #data > total then
    return RESULT.HANDSHAKE, r.decryptor:update(data:sub(total + 1))
  end
  return RESULT.HANDSHAKE, nil
end

function wa_lua_on_write_cb(ctx, buf)
  return RESULT.SUCCESS, record(ctx).cryptor:update(buf)
end

function wa_lua_on_close_cb(ctx)
  records[backend.get_uuid(ctx)] = nil
  backend.free(ctx)
  return RESULT.SUCCESS
end
