// Names of component types and modules, and the cross-server module test.
// Immutable tables; read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/define.h"

namespace vorn {

constexpr std::size_t COMPONENT_NAME_ROW = 255;
constexpr std::size_t COMPONENT_TYPE_NAME_ROWS = 7;
constexpr std::size_t COMPONENT_MODULE_NAME_ROWS = 15;

// Rows of COMPONENT_TYPE 0..6 and COMPONENT_MODULE 0..14; MODULE_CELL_CROSSGVG has no row.
inline constexpr char COMPONENT_TYPE_NAME[COMPONENT_TYPE_NAME_ROWS][COMPONENT_NAME_ROW] = {
    "unknown", "masterapp", "gatewayapp", "client", "console", "routerapp", "cellapp"};
inline constexpr char COMPONENT_MODULE_NAME[COMPONENT_MODULE_NAME_ROWS][COMPONENT_NAME_ROW] = {
    "null",       "game",         "player",          "battle", "chat",        "event",
    "time",       "cross_faction", "cross_chat",     "cross_event", "cross_time", "cross_battle",
    "cross_calculate", "charge",   "cross_league"};

// Name of a component type; any value outside the table is "unknown".
inline const char* COMPONENT_NAME_EX(int64_t type) {
    return type >= 0 && type < static_cast<int64_t>(COMPONENT_TYPE_NAME_ROWS) ? COMPONENT_TYPE_NAME[type]
                                                                              : COMPONENT_TYPE_NAME[0];
}

// Name of a module; any value outside the table (MODULE_CELL_CROSSGVG included) is "null".
inline const char* COMPONENT_MODULE_EX(int64_t module) {
    return module >= 0 && module < static_cast<int64_t>(COMPONENT_MODULE_NAME_ROWS) ? COMPONENT_MODULE_NAME[module]
                                                                                    : COMPONENT_MODULE_NAME[0];
}

// Value of a type or module name, compared without regard to case; no match gives
// UNKNOWN_COMPONENT_TYPE or MODULE_NULL.
COMPONENT_TYPE component_type_from_name(const char* name);
COMPONENT_MODULE component_module_from_name(const char* name);

// True for the cross-server modules 7, 8, 10, 11, 12, 14 and 15.
inline bool IsCrossComponentModule(int64_t module) {
    switch (module) {
        case MODULE_CELL_CROSSFACTION:
        case MODULE_CELL_CROSSCHAT:
        case MODULE_CELL_CROSSTIME:
        case MODULE_CELL_CROSSBATTLE:
        case MODULE_CELL_CROSSCALCULATE:
        case MODULE_CELL_CROSSLEAGUE:
        case MODULE_CELL_CROSSGVG:
            return true;
        default:
            return false;
    }
}

}  // namespace vorn
