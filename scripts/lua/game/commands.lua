-- The sample cells' answers to player commands. A command is a game message whose content is a
-- JSON object with "Cmd" "<head>.<name>"; the routing rules send each head to its module's
-- cell. The answer goes back to the player as one JSON object naming the command and the cell.

local message_packet = require("message_packet")

local commands = {}

-- A JSON string literal of `text`.
local function json_string(text)
    return '"' .. text:gsub('[%c"\\]', function(c)
        if c == '"' or c == '\\' then return '\\' .. c end
        return string.format('\\u%04x', c:byte())
    end) .. '"'
end

-- Command name to the answer's further members (a JSON text without braces), by module.
local answers = {
    ["Role.info"] = function(role, cell) return '"Role":' .. json_string(role) .. ',"Module":"player"' end,
    ["Game.ping"] = function(role, cell) return '"Pong":' .. json_string(role) .. ',"Module":"game"' end,
}

local function to_player(app, cell, role, text)
    local p = message_packet.new()
    p:writeUInt8(NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME)
    p:writeUInt8(COMPONENT_TYPE.CELLAPP_TYPE)
    p:writeString(cell)
    p:writeUInt8(COMPONENT_TYPE.CLIENT_TYPE)
    p:writeString(role)
    p:writeString(text)
    app:send_message(p)
    p:delete()
end

-- Commands that get no answer: the router's notice that the player's connection closed (an answer
-- would reach the player's next session).
local silent = {
    ["Role.logout"] = true,
}

-- Answers the command in `content` from player `role`: {"Cmd":...,"Code":0,"Cell":...,...} for a
-- known command, {"Cmd":...,"Code":404,...} for another one; a content without "Cmd" and a silent
-- command get nothing.
function commands.handle(app, cell, role, content)
    local cmd = content:match('"Cmd"%s*:%s*"([^"]*)"')
    if cmd == nil or silent[cmd] then return end
    local answer = answers[cmd]
    local head = '{"Cmd":' .. json_string(cmd) .. ',"Cell":' .. json_string(cell)
    if answer then
        to_player(app, cell, role, head .. ',"Code":0,' .. answer(role, cell) .. '}')
    else
        to_player(app, cell, role, head .. ',"Code":404}')
    end
end

return commands
