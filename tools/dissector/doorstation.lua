-- Wireshark dissector for the door station's management protocol (rfidd, TCP port 1888).
--
--   tshark -X lua_script:doorstation.lua -r capture.pcap -V
--   wireshark -X lua_script:doorstation.lua capture.pcap
-- or copy this file into Wireshark's personal Lua plugins folder. Display filter: doorstation.
--
-- Every frame is 7E, length L, address, command (request) or reply code, data, XOR, SUM: L + 2
-- bytes. Replies are told apart by code and size: acknowledgement (04, 6 bytes), relay reply
-- (03, 11 bytes), clock (03, 19 bytes), last event (31 bytes, event code 03 or 0B).
--
-- The daemon reads requests one receive at a time and looks at the first frame of a receive
-- only; it never checks a request's check bytes. The dissector therefore shows each request
-- segment as the daemon sees it (taking one TCP segment as one receive) and notes frames that
-- the daemon ignores, while replies are put together across segments as a client would.

local proto = Proto("doorstation", "Door station management protocol")

local COMMANDS = {
    [0x20] = "ping",
    [0x21] = "relay control",
    [0x23] = "write clock (ignored)",
    [0x24] = "read clock",
    [0x25] = "report last event",
    [0x37] = "remove last event",
    [0x83] = "set card",
    [0x86] = "clear all cards",
}
local REPLY_CODES = { [0x03] = "data reply", [0x04] = "acknowledgement" }
local EVENT_CODES = { [0x03] = "card refused", [0x0B] = "card accepted" }
local WEEKDAYS = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }

local ACK_SIZE, RELAY_SIZE, CLOCK_SIZE, EVENT_SIZE = 6, 11, 19, 31
local RELAY_PULSE = 0x84
-- Fields of the last-event reply: where each begins (16-bit values high byte first), and the three
-- bytes that repeat the request's address.
local EVENT_AT = { code = 3, time = 5, user = 13, site = 19, card = 23 }
local EVENT_ADDRESS_AT = { 4, 12, 21 }

local f = {
    start = ProtoField.uint8("doorstation.start", "Start", base.HEX),
    length = ProtoField.uint8("doorstation.length", "Length", base.DEC),
    address = ProtoField.uint8("doorstation.address", "Address", base.HEX),
    command = ProtoField.uint8("doorstation.command", "Command", base.HEX, COMMANDS),
    reply = ProtoField.uint8("doorstation.reply", "Reply code", base.HEX, REPLY_CODES),
    kind = ProtoField.string("doorstation.kind", "Frame"),
    data = ProtoField.bytes("doorstation.data", "Data"),
    relay_action = ProtoField.uint8("doorstation.relay.action", "Relay action", base.HEX,
        { [RELAY_PULSE] = "pulse the door relay" }),
    user = ProtoField.uint16("doorstation.user", "User number", base.DEC),
    site = ProtoField.uint16("doorstation.site", "Site", base.DEC),
    card = ProtoField.uint16("doorstation.card", "Card", base.DEC),
    card_code = ProtoField.string("doorstation.card_code", "Card code"),
    echo_address = ProtoField.uint8("doorstation.echo_address", "Address of the last request",
        base.HEX),
    second = ProtoField.uint8("doorstation.time.second", "Second", base.DEC),
    minute = ProtoField.uint8("doorstation.time.minute", "Minute", base.DEC),
    hour = ProtoField.uint8("doorstation.time.hour", "Hour", base.DEC),
    weekday = ProtoField.uint8("doorstation.time.weekday", "Day of the week", base.DEC,
        { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" }),
    day = ProtoField.uint8("doorstation.time.day", "Day", base.DEC),
    month = ProtoField.uint8("doorstation.time.month", "Month", base.DEC),
    year = ProtoField.uint8("doorstation.time.year", "Year - 2000", base.DEC),
    time = ProtoField.string("doorstation.time", "Time"),
    event_code = ProtoField.uint8("doorstation.event.code", "Event code", base.HEX, EVENT_CODES),
    accepted = ProtoField.bool("doorstation.event.accepted", "Card accepted"),
    constant = ProtoField.bytes("doorstation.constant", "Constant bytes"),
    xor = ProtoField.uint8("doorstation.xor", "XOR check", base.HEX),
    sum = ProtoField.uint8("doorstation.sum", "SUM check", base.HEX),
    xor_ok = ProtoField.bool("doorstation.xor.ok", "XOR check right"),
    sum_ok = ProtoField.bool("doorstation.sum.ok", "SUM check right"),
    handled = ProtoField.bool("doorstation.handled", "Handled by the daemon"),
    trailing = ProtoField.bytes("doorstation.trailing", "Bytes after the frames"),
}
proto.fields = f

local e = {
    bad_xor = ProtoExpert.new("doorstation.bad_xor", "XOR check byte wrong",
        expert.group.CHECKSUM, expert.severity.WARN),
    bad_sum = ProtoExpert.new("doorstation.bad_sum", "SUM check byte wrong",
        expert.group.CHECKSUM, expert.severity.WARN),
    ignored = ProtoExpert.new("doorstation.ignored", "Frame ignored by the daemon",
        expert.group.PROTOCOL, expert.severity.NOTE),
    short = ProtoExpert.new("doorstation.short", "Frame shorter than its length byte",
        expert.group.MALFORMED, expert.severity.WARN),
    unexpected = ProtoExpert.new("doorstation.unexpected", "Reply of an unknown kind",
        expert.group.PROTOCOL, expert.severity.WARN),
}
proto.experts = { e.bad_xor, e.bad_sum, e.ignored, e.short, e.unexpected }

proto.prefs.port = Pref.uint("Port", 1888, "TCP port of the daemon")
local registered_port = 1888

-- Exclusive or of two bytes, in plain Lua: the bit libraries differ between Lua versions.
local function xor8(a, b)
    local r, bitv = 0, 1
    for _ = 1, 8 do
        if a % 2 ~= b % 2 then r = r + bitv end
        a, b, bitv = math.floor(a / 2), math.floor(b / 2), bitv * 2
    end
    return r
end

-- The XOR check over bytes 2 .. n-3 starting from 0xFF, and the sum of the same bytes; the SUM
-- check adds the frame's XOR byte, as it stands, to that sum.
local function check_bytes(tvb, offset, size)
    local x, s = 0xFF, 0
    for i = offset + 2, offset + size - 3 do
        local b = tvb(i, 1):uint()
        x = xor8(x, b)
        s = s + b
    end
    return x, s
end

-- Whether the bytes at offset..offset+n-1 are all there; a request cut short reads as zeros in
-- the daemon, which the tree shows by leaving the field out.
local function have(tvb, offset, n)
    return offset + n <= tvb:len()
end

local function add_time(tree, tvb, at)
    if not have(tvb, at, 7) then return nil end
    local sec, min, hour = tvb(at, 1):uint(), tvb(at + 1, 1):uint(), tvb(at + 2, 1):uint()
    local wday, day, mon = tvb(at + 3, 1):uint(), tvb(at + 4, 1):uint(), tvb(at + 5, 1):uint()
    local year = 2000 + tvb(at + 6, 1):uint()
    local text = string.format("%04d-%02d-%02d %02d:%02d:%02d %s", year, mon, day, hour, min, sec,
        WEEKDAYS[wday] or string.format("(day of week %d)", wday))
    local t = tree:add(f.time, tvb(at, 7), text)
    t:add(f.second, tvb(at, 1))
    t:add(f.minute, tvb(at + 1, 1))
    t:add(f.hour, tvb(at + 2, 1))
    t:add(f.weekday, tvb(at + 3, 1))
    t:add(f.day, tvb(at + 4, 1))
    t:add(f.month, tvb(at + 5, 1))
    t:add(f.year, tvb(at + 6, 1))
    return text
end

local function add_card(tree, tvb, site_at, card_at)
    local site, card = tvb(site_at, 2):uint(), tvb(card_at, 2):uint()
    tree:add(f.site, tvb(site_at, 2))
    tree:add(f.card, tvb(card_at, 2))
    tree:add(f.card_code, tvb(site_at, card_at + 2 - site_at), string.format("%05d%05d", site, card))
    return site, card
end

-- The check bytes of a frame of `size` bytes at `offset` (as many as are there).
local function add_checks(tree, tvb, offset, size, is_request)
    if not have(tvb, offset, size - 1) then return end
    local want_x, partial_sum = check_bytes(tvb, offset, size)
    local x_item = tree:add(f.xor, tvb(offset + size - 2, 1))
    local got_x = tvb(offset + size - 2, 1):uint()
    local want_s = (partial_sum + got_x) % 256
    tree:add(f.xor_ok, got_x == want_x):set_generated()
    local note = is_request and " (the daemon does not check requests)" or ""
    if got_x ~= want_x then
        x_item:add_proto_expert_info(e.bad_xor,
            string.format("XOR check byte 0x%02X, should be 0x%02X%s", got_x, want_x, note))
    end
    if not have(tvb, offset, size) then return end
    local s_item = tree:add(f.sum, tvb(offset + size - 1, 1))
    local got_s = tvb(offset + size - 1, 1):uint()
    tree:add(f.sum_ok, got_s == want_s):set_generated()
    if got_s ~= want_s then
        s_item:add_proto_expert_info(e.bad_sum,
            string.format("SUM check byte 0x%02X, should be 0x%02X%s", got_s, want_s, note))
    end
end

-- One request frame at offset; `avail` bytes of it are in the segment. Returns the info text.
local function dissect_request(tvb, tree, offset, size, avail, first)
    local len = avail >= 2 and tvb(offset + 1, 1):uint() or 0
    -- The daemon takes a receive whose byte count is above the length byte.
    local handled = first and avail > len
    local cmd = avail >= 4 and tvb(offset + 3, 1):uint() or 0
    local name = COMMANDS[cmd] or "unknown, acknowledged"
    local info = string.format("Request %02X %s", cmd, name)
    tree:add(f.kind, "request"):set_generated()
    local h = tree:add(f.handled, handled):set_generated()
    if not first then
        h:add_proto_expert_info(e.ignored,
            "Not the first frame of the segment: the daemon handles only the first, no reply")
        info = info .. " [ignored]"
    elseif not handled then
        h:add_proto_expert_info(e.ignored, string.format(
            "Length byte %d needs more than the %d bytes received: no reply", len, avail))
        info = info .. " [ignored]"
    end
    if avail >= 2 then tree:add(f.length, tvb(offset + 1, 1)) end
    if avail >= 3 then tree:add(f.address, tvb(offset + 2, 1)) end
    if avail >= 4 then tree:add(f.command, tvb(offset + 3, 1)) end
    local at = offset + 4
    if cmd == 0x21 and have(tvb, at, 1) and at < offset + size - 2 then
        local action = tvb(at, 1):uint()
        tree:add(f.relay_action, tvb(at, 1))
        if action == RELAY_PULSE then info = info .. ": pulse" end
    elseif cmd == 0x83 and have(tvb, at, 6) and at + 6 <= offset + size - 2 then
        local user = tvb(at, 2):uint()
        tree:add(f.user, tvb(at, 2))
        local site, card = add_card(tree, tvb, at + 2, at + 4)
        info = info .. string.format(": user %d site %d card %d", user, site, card)
        if user > 9999 then info = info .. " (user above 9999: not stored)" end
    elseif size - 2 > 4 and have(tvb, at, size - 6) then
        tree:add(f.data, tvb(at, size - 6))
    end
    add_checks(tree, tvb, offset, size, true)
    return info
end

-- One complete reply frame at offset. Returns the info text.
local function dissect_reply(tvb, tree, offset, size)
    tree:add(f.length, tvb(offset + 1, 1))
    tree:add(f.address, tvb(offset + 2, 1))
    local code = tvb(offset + 3, 1):uint()
    local info
    if size == EVENT_SIZE then
        tree:add(f.kind, "last event"):set_generated()
        tree:add(f.event_code, tvb(offset + EVENT_AT.code, 1))
        tree:add(f.accepted, code == 0x0B):set_generated()
        tree:add(f.echo_address, tvb(offset + EVENT_ADDRESS_AT[1], 1))
        local when = add_time(tree, tvb, offset + EVENT_AT.time)
        tree:add(f.echo_address, tvb(offset + EVENT_ADDRESS_AT[2], 1))
        tree:add(f.user, tvb(offset + EVENT_AT.user, 2))
        tree:add(f.constant, tvb(offset + 15, 4))
        local site, card = add_card(tree, tvb, offset + EVENT_AT.site, offset + EVENT_AT.card)
        tree:add(f.echo_address, tvb(offset + EVENT_ADDRESS_AT[3], 1))
        tree:add(f.constant, tvb(offset + 22, 1))
        tree:add(f.constant, tvb(offset + 25, 4))
        local user = tvb(offset + EVENT_AT.user, 2):uint()
        if code == 0x0B then
            info = string.format("Event: card accepted, user %d site %d card %d at %s",
                user, site, card, when)
        else
            -- The user bytes of a refused card still hold the last accepted card's user.
            info = string.format("Event: card %s, site %d card %d at %s",
                EVENT_CODES[code] and "refused" or string.format("event code %02X", code),
                site, card, when)
        end
    elseif code == 0x04 and size == ACK_SIZE then
        tree:add(f.kind, "acknowledgement"):set_generated()
        tree:add(f.reply, tvb(offset + 3, 1))
        info = "Ack"
    elseif code == 0x03 and size == RELAY_SIZE then
        tree:add(f.kind, "relay reply"):set_generated()
        tree:add(f.reply, tvb(offset + 3, 1))
        tree:add(f.constant, tvb(offset + 4, 5))
        info = "Relay reply"
    elseif code == 0x03 and size == CLOCK_SIZE then
        tree:add(f.kind, "clock"):set_generated()
        tree:add(f.reply, tvb(offset + 3, 1))
        tree:add(f.echo_address, tvb(offset + 4, 1))
        info = "Clock " .. add_time(tree, tvb, offset + 5)
        tree:add(f.constant, tvb(offset + 12, 5))
    else
        local item = tree:add(f.reply, tvb(offset + 3, 1))
        item:add_proto_expert_info(e.unexpected,
            string.format("No reply has code %02X and %d bytes", code, size))
        if size > 6 then tree:add(f.data, tvb(offset + 4, size - 6)) end
        info = string.format("Reply %02X (%d bytes)", code, size)
    end
    add_checks(tree, tvb, offset, size, false)
    return info
end

function proto.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local from_daemon = pinfo.src_port == proto.prefs.port
    pinfo.cols.protocol = "DOORSTATION"
    local infos = {}
    local offset = 0
    while offset < n do
        if tvb(offset, 1):uint() ~= 0x7E then
            local item = tree:add(proto, tvb(offset, n - offset), "Door station, not a frame")
            item:add(f.trailing, tvb(offset, n - offset))
            if not from_daemon then
                item:add_proto_expert_info(e.ignored, offset == 0
                    and "Does not begin with 7E: the daemon drops it without a reply"
                    or "Bytes after the first frame: the daemon ignores them")
            end
            infos[#infos + 1] = "[not a frame]"
            break
        end
        local size = n - offset >= 2 and tvb(offset + 1, 1):uint() + 2 or nil
        if from_daemon and (size == nil or n - offset < size) then
            -- A reply cut over segments: ask for the rest.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = size and size - (n - offset) or DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        size = size or 2
        local avail = math.min(size, n - offset)
        local item = tree:add(proto, tvb(offset, avail))
        item:add(f.start, tvb(offset, 1))
        local info
        if from_daemon then
            info = dissect_reply(tvb, item, offset, size)
        else
            info = dissect_request(tvb, item, offset, size, n - offset, offset == 0)
            if avail < size then
                item:add_proto_expert_info(e.short, string.format(
                    "Length byte says %d bytes, %d in the segment", size, avail))
            end
        end
        item:append_text(", " .. info)
        infos[#infos + 1] = info
        offset = offset + avail
    end
    if #infos > 0 then pinfo.cols.info = table.concat(infos, "; ") end
    return n
end

function proto.prefs_changed()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= proto.prefs.port then
        tcp:remove(registered_port, proto)
        registered_port = proto.prefs.port
        tcp:add(registered_port, proto)
    end
end

DissectorTable.get("tcp.port"):add(registered_port, proto)
