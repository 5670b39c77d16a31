/*
 * Checks one buffer size key from the XML configuration and writes at most one warning line about
 * it. buf_cfg_evaluate classifies the key as missing, too small, or fine, and log_buf_cfg_warning
 * turns that state into a MISSING or TOO_SMALL line; an OK state writes nothing.
 */
#include "server/config/buf_cfg_warning.h"

#include "helper/boost_logger.h"

namespace vorn {

buf_cfg_state buf_cfg_evaluate(bool key_present, std::uint64_t value, std::uint64_t need) {
    // Absence is checked first, so the value is ignored when the key is missing.
    if (!key_present) return BUF_CFG_MISSING;
    // A value equal to need counts as OK; only a strictly smaller value is too small.
    return value < need ? BUF_CFG_TOO_SMALL : BUF_CFG_OK;
}

void log_buf_cfg_warning(const std::string& key, buf_cfg_state state, std::uint64_t value,
                         std::uint64_t need, std::uint64_t builtin_default) {
    // Every state has a case, so adding a new one without a case is easy to spot here.
    switch (state) {
    case BUF_CFG_MISSING:
        VORN_LOG(warning) << BUF_CFG_LOG_PREFIX << " MISSING " << key
                          << " -- key absent in XML, built-in default " << builtin_default
                          << " is in effect; frames larger than that on this pool are closed with"
                             " no_buffer_space (no strike, no bad-packet line). fix: add <"
                          << key << "> under <work_handler_pool> (at:startup)";
        break;
    case BUF_CFG_TOO_SMALL:
        VORN_LOG(warning) << BUF_CFG_LOG_PREFIX << " TOO_SMALL " << key << " -- value " << value
                          << " < need " << need
                          << "; frames larger than value on this pool are closed with"
                             " no_buffer_space (no strike, no bad-packet line). (at:startup)";
        break;
    case BUF_CFG_OK:
        break;
    }
}

}  // namespace vorn
