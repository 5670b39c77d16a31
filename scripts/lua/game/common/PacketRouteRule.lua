-- The router's routing rules: the head of a client command's "Cmd" (the text before the '.')
-- to the cell module that serves it. Heads without an entry go to the player's player cell.
-- Values are integers (a COMPONENT_MODULE value or a plain number).
local M = COMPONENT_MODULE

ToComponentModule = {
    Role = M.MODULE_CELL_PLAYER,
    Game = M.MODULE_CELL_GAME,
    Battle = M.MODULE_CELL_BATTLE,
    Chat = M.MODULE_CELL_CHAT,
    Event = M.MODULE_CELL_EVENT,
}
