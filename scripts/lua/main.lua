-- Sample cell scripts: the entry points that the cell's Lua host calls.
-- The configured script path (serverapp.script.path) is on package.path, so the modules under
-- it load with require.

local stats = require("game.stats")
local commands = require("game.commands")
local vornlog = require("vornlog")

local app_
local cell_id_ = vorn_config.get_component_id()

-- A peer's text as a log line quotes it: at most its first 256 bytes, then "...(<length> bytes)"
-- when it is longer.
local function excerpt(text)
    if #text <= 256 then return text end
    return text:sub(1, 256) .. "...(" .. #text .. " bytes)"
end

-- Once at start, with the application object; 0 lets the start go on.
function vorn_init(app)
    app_ = app
    stats.start(os.microTime())
    return 0
end

-- Every world tick, with the milliseconds since the previous one.
function vorn_update(diff)
    stats.tick(diff)
end

-- Every packet a channel hands over; g_current_channel is the channel it came from and
-- g_login_bind_ticket the ticket of a pending login (or nil). The read position is past the
-- routing header: a game message goes on with its content, a player's command, answered here; a
-- straight console message with its text, written to the log.
function vorn_update_channel(packet)
    local kind = packet:getPacketType()
    stats.packet(kind, packet:getFromComponentID())
    if kind == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME then
        stats.last_content = packet:readString()
        commands.handle(app_, cell_id_, packet:getFromComponentID(), stats.last_content)
    elseif kind == NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT then
        vornlog.normal("straight message: ", excerpt(packet:readString()))
    end
end

-- Every console command; the result's text is the answer: "status" is the only command known.
function vorn_call_function(command)
    if command == "status" then
        return "module=" .. vorn_config.get_component_module_str() .. " id=" .. cell_id_ .. " " .. stats.report()
    end
    return "unknown command: " .. command
end

-- Once at stop.
function vorn_shutdown()
    stats.stop()
end
