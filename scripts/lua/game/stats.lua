-- Counters of the sample cell scripts, reported by the console command "status".

local stats = {
    started_us = 0,
    ticks = 0,
    elapsed_ms = 0,
    packets = 0,
    by_type = {},
    last_sender = "",
    last_content = "",
    stopped = false,
}

function stats.start(now_us)
    stats.started_us = now_us
end

function stats.tick(diff)
    stats.ticks = stats.ticks + 1
    stats.elapsed_ms = stats.elapsed_ms + diff
end

function stats.packet(kind, sender)
    stats.packets = stats.packets + 1
    stats.by_type[kind] = (stats.by_type[kind] or 0) + 1
    stats.last_sender = sender
end

function stats.stop()
    stats.stopped = true
end

function stats.report()
    local uptime_ms = (os.microTime() - stats.started_us) // 1000
    return string.format("uptime_ms=%d ticks=%d elapsed_ms=%d packets=%d game=%d last_sender=%s",
        uptime_ms, stats.ticks, stats.elapsed_ms, stats.packets,
        stats.by_type[NETWORK_MESSAGE_TYPE.NETWORK_MESSAGE_TYPE_GAME] or 0, stats.last_sender)
end

return stats
