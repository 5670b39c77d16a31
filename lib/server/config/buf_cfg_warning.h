// "[BufCfg]" start-up warnings: a handler pool's read buffer that is not configured, or is
// smaller than the largest frame its pool must carry. Main thread, after the logger is set up.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

constexpr std::uint64_t PLAYER_READ_BUFFER_NEED = 65544;   // player listener
constexpr std::uint64_t INNER_READ_BUFFER_NEED = 409004;   // inner links
constexpr const char* BUF_CFG_LOG_PREFIX = "[BufCfg]";

enum buf_cfg_state : std::uint32_t {
    BUF_CFG_OK = 0,
    BUF_CFG_MISSING = 1,
    BUF_CFG_TOO_SMALL = 2,
};

// MISSING when the key is absent, TOO_SMALL when the value is below `need`, else OK.
buf_cfg_state buf_cfg_evaluate(bool key_present, std::uint64_t value, std::uint64_t need);

// One warning line for a state other than BUF_CFG_OK; nothing for OK.
void log_buf_cfg_warning(const std::string& key, buf_cfg_state state, std::uint64_t value,
                         std::uint64_t need, std::uint64_t builtin_default);

}  // namespace vorn
