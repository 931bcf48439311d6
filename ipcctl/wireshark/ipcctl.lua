-- Wireshark dissector for `ipcctl capture` files: pcapng, link type
-- LINKTYPE_USER0 (147), two packets per transaction (the call, then the
-- reply). The packet layout is in docs/capture.md. Installed in Wireshark's
-- plugin folder it loads by itself; elsewhere: wireshark -X lua_script:FILE.

local proto = Proto("ipcctl", "ipcctl transaction")

local KINDS = { [0] = "call", [1] = "reply" }
local INTERFACE_QUERY_CODE = 0x5F4E5446
local CODES = { [INTERFACE_QUERY_CODE] = "INTERFACE_QUERY" }
-- The names ipcq prints for statuses (Linux errno values).
local STATUSES = {
    [0] = "OK", [-32] = "service has gone", [-110] = "timed out",
    [-74] = "unknown transaction code", [-90] = "parcel too large",
    [-71] = "malformed message", [-1] = "permission denied",
    [-17] = "name already registered", [-2] = "no such service",
    [-22] = "invalid argument", [-28] = "limit reached", [-61] = "not enough data",
    [-111] = "connection refused", [-11] = "try again", [-24] = "too many open files",
    [-12] = "out of memory", [-36] = "name too long",
}
-- The fixed header; a newer writer may make it longer (its length is in it).
local HEADER_SIZE = 72
local COMM_SIZE = 16

local f = proto.fields
f.version = ProtoField.uint8("ipcctl.version", "Version")
f.kind = ProtoField.uint8("ipcctl.kind", "Kind", base.DEC, KINDS)
f.header_length = ProtoField.uint16("ipcctl.header_length", "Header length")
f.transaction = ProtoField.uint32("ipcctl.transaction", "Transaction")
f.pid = ProtoField.uint32("ipcctl.caller.pid", "Caller pid")
f.uid = ProtoField.uint32("ipcctl.caller.uid", "Caller uid")
f.comm = ProtoField.string("ipcctl.caller.comm", "Caller command")
f.handle = ProtoField.uint32("ipcctl.handle", "Handle")
f.code = ProtoField.uint32("ipcctl.code", "Code", base.DEC, CODES)
f.flags = ProtoField.uint32("ipcctl.flags", "Flags", base.HEX)
f.status = ProtoField.int32("ipcctl.status", "Status", base.DEC, STATUSES)
f.duration = ProtoField.uint64("ipcctl.duration_ns", "Service time (ns)")
f.parcel_size = ProtoField.uint32("ipcctl.parcel.size", "Parcel size")
f.parcel_kept = ProtoField.uint32("ipcctl.parcel.kept", "Parcel bytes kept")
f.dropped = ProtoField.uint32("ipcctl.dropped", "Transactions dropped before this one")
f.name_length = ProtoField.uint32("ipcctl.service_length", "Service name length")
f.service = ProtoField.string("ipcctl.service", "Service")
f.parcel = ProtoField.bytes("ipcctl.parcel", "Parcel")
f.int32 = ProtoField.int32("ipcctl.int32", "int32")
f.string16 = ProtoField.string("ipcctl.string16", "String16")
f.tail = ProtoField.bytes("ipcctl.tail", "Bytes")
f.response_in = ProtoField.framenum("ipcctl.response_in", "Reply in", base.NONE, frametype.RESPONSE)
f.request_in = ProtoField.framenum("ipcctl.request_in", "Call in", base.NONE, frametype.REQUEST)
f.time = ProtoField.relative_time("ipcctl.time", "Response time")

-- Frame numbers of each transaction's call and reply, filled as frames are
-- read; the reply points back at once, the call forward from the second pass.
local calls, replies

function proto.init()
    calls, replies = {}, {}
end

-- A String16 at at: an int32 count of UTF-16 units, the units, a 0 unit, zero
-- padding to 4. Only a count that fits, printable units, the terminator and
-- clean padding make one; anything else is left to be read as int32s.
local function string16_size(buf, at, count)
    local len = buf:len()
    if count < 1 or 4 + (count + 1) * 2 > len - at then return nil end
    local size = 4 + math.floor(((count + 1) * 2 + 3) / 4) * 4
    if size > len - at then return nil end
    for i = 0, count - 1 do
        local unit = buf(at + 4 + i * 2, 2):le_uint()
        if unit < 0x20 or (unit >= 0x7F and unit < 0xA0) then return nil end
    end
    for i = at + 4 + count * 2, at + size - 1 do
        if buf(i, 1):uint() ~= 0 then return nil end
    end
    return size
end

local function dissect_parcel(buf, tree)
    local at, len = 0, buf:len()
    while at + 4 <= len do
        local count = buf(at, 4):le_int()
        local size = string16_size(buf, at, count)
        if size then
            tree:add(f.string16, buf(at, size), buf(at + 4, count * 2):le_ustring())
            at = at + size
        else
            tree:add_le(f.int32, buf(at, 4))
            at = at + 4
        end
    end
    if at < len then tree:add(f.tail, buf(at, len - at)) end
end

function proto.dissector(buf, pinfo, root)
    if buf:len() < HEADER_SIZE then return 0 end
    local header = buf(2, 2):le_uint()
    if header < HEADER_SIZE or header > buf:len() then return 0 end
    pinfo.cols.protocol = "IPCCTL"
    local tree = root:add(proto, buf())
    local kind = buf(1, 1):uint()
    local transaction = buf(4, 4):le_uint()
    tree:add(f.version, buf(0, 1))
    tree:add(f.kind, buf(1, 1))
    tree:add_le(f.header_length, buf(2, 2))
    tree:add_le(f.transaction, buf(4, 4))
    tree:add_le(f.pid, buf(8, 4))
    tree:add_le(f.uid, buf(12, 4))
    tree:add(f.comm, buf(16, COMM_SIZE), buf(16, COMM_SIZE):stringz())
    tree:add_le(f.handle, buf(32, 4))
    tree:add_le(f.code, buf(36, 4))
    tree:add_le(f.flags, buf(40, 4))
    tree:add_le(f.status, buf(44, 4))
    tree:add_le(f.duration, buf(48, 8))
    tree:add_le(f.parcel_size, buf(56, 4))
    tree:add_le(f.parcel_kept, buf(60, 4))
    tree:add_le(f.dropped, buf(64, 4))
    tree:add_le(f.name_length, buf(68, 4))

    local name_length = buf(68, 4):le_uint()
    local padded = math.floor((name_length + 3) / 4) * 4
    local service = ""
    if name_length > 0 and header + padded <= buf:len() then
        service = buf(header, name_length):string(ENC_UTF_8)
        tree:add(f.service, buf(header, name_length), service)
    end
    local kept = buf(60, 4):le_uint()
    local parcel_at = header + padded
    if kept > 0 and parcel_at + kept <= buf:len() then
        dissect_parcel(buf(parcel_at, kept):tvb(), tree:add(f.parcel, buf(parcel_at, kept)))
    end

    local code = buf(36, 4):le_uint()
    local status = buf(44, 4):le_int()
    -- Who talks to whom, in the packet list: the caller and the service.
    local caller = string.format("%s[%d]", buf(16, COMM_SIZE):stringz(), buf(8, 4):le_uint())
    local callee = service ~= "" and service or ("handle " .. buf(32, 4):le_uint())
    if kind == 0 then
        pinfo.cols.src, pinfo.cols.dst = caller, callee
    else
        pinfo.cols.src, pinfo.cols.dst = callee, caller
    end
    if kind == 0 then
        calls[transaction] = pinfo.number
        if replies[transaction] then tree:add(f.response_in, replies[transaction]) end
        pinfo.cols.info = string.format("call %s code %s", service, CODES[code] or tostring(code))
    else
        replies[transaction] = pinfo.number
        if calls[transaction] then
            tree:add(f.request_in, calls[transaction])
            local ns = buf(48, 8):le_uint64()
            local seconds = (ns / 1000000000):tonumber()
            tree:add(f.time, buf(48, 8), NSTime(seconds, (ns - seconds * 1000000000):tonumber()))
        end
        pinfo.cols.info = string.format("reply %s %s", service, STATUSES[status] or tostring(status))
    end
    return buf:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, proto)
