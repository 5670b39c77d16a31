/*
 * Routes console traffic by this process's role. On the master, an operator console's command is
 * checked against the frame limit and sent to every connected target cell under one task id. The
 * master then folds the cells' replies back into answers on the console's channel. On a cell, the
 * master's command is run through the scripts and answered with success, a result or failure. A
 * straight console message skips the master and goes to this cell's scripts, but only when it
 * names this cell's group and module. ctx.console_tasks links the two halves: create_task records
 * the console key and targets, and mark_one_channel_complete returns the console key to answer.
 */
#include "server/handlers/console_message_handler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper/boost_logger.h"
#include "helper/log_excerpt.h"
#include "server/channel/channel.h"
#include "server/channel/channel_mgr.h"
#include "server/config/server_config.h"
#include "server/handlers/handler_context.h"
#include "server/handlers/link_guard.h"
#include "server/inner/inner_console_message.h"
#include "server/lua/world_lua_handler.h"
#include "server/registry/components.h"
#include "shared/common.h"
#include "shared/console_task_complete_checker.h"

namespace vorn {

namespace {

// Room for a console message's fixed fields around its text.
constexpr std::size_t kHeaderCapacity = 32;

// The two fixed answer texts a console receives when no script result is passed back.
const char* kAnswerOk = "ok";
const char* kAnswerFailed = "failed";

// Whether `size` bytes are over the non-zero string hard limit (the frame codec sends no
// payload over it).
bool over_limit(std::size_t size, std::uint32_t limit) { return limit != 0 && size > limit; }

// Answers the console on its channel.
void answer(channel& console, const std::string& text) {
    // Sized for the fixed fields plus the text, so the whole answer fits in the initial buffer.
    network::io_buffer buffer(kHeaderCapacity + text.size());
    inner_message::write_console_answer(buffer, server_config::instance().general_param_.component_id_, text);
    console.send_buffer(std::move(buffer));
}

// Answers the console whose channel is registered under key; nothing when it has gone.
void answer(const std::string& console_key, const std::string& text) {
    // Looked up by key because the console may have disconnected while the cells ran its command.
    if (const std::shared_ptr<channel> console = channel_mgr::instance().find_channel(console_key))
        answer(*console, text);
}

// Master: an operator console's command, fanned out to the target cells as one task.
void command_from_console(handler_context& ctx, channel& console, message_packet& packet) {
    const inner_message::console_frame frame = inner_message::read_console_frame(packet);
    const char* module_name = COMPONENT_MODULE_EX(frame.target_module);
    // A command the cells could not be sent is refused at once rather than lost.
    const std::uint32_t limit = byte_buffer::str_hard_limit();
    // The size compared is that of the command as forwarded to the cells, not the raw content. A
    // limit of 0 never rejects.
    const std::size_t command_bytes = inner_message::console_command_size(frame.content.size());
    if (over_limit(command_bytes, limit)) {
        VORN_LOG(error) << "[Packet] console content over limit, reject forward, to_server:" << frame.target_server_id
                        << " module:" << module_name << " bytes:" << command_bytes << " limit:" << limit;
        return answer(console, kAnswerFailed);
    }
    VORN_LOG(normal) << "********channel handle_console_msg*******to server : " << frame.target_server_id
                     << " module : " << module_name << " content:" << log_excerpt{frame.content};

    std::vector<std::string> target_keys;
    std::vector<std::shared_ptr<channel>> targets;
    // Only cells whose channel exists and is ConnectOk become targets. Keys and channels are
    // pushed in step, so the task waits on exactly the cells that are sent the command.
    for (std::string& key : ctx.registry.get_target_cell_channel_keys(
             frame.target_server_id, static_cast<COMPONENT_MODULE>(frame.target_module))) {
        std::shared_ptr<channel> cell = channel_mgr::instance().find_channel(key);
        if (!cell || cell->get_state() != channel::ConnectOk) continue;
        targets.push_back(std::move(cell));
        target_keys.push_back(std::move(key));
    }
    // With no connected target, no task is created and the console is answered "failed".
    if (targets.empty()) {
        VORN_LOG(warning) << "No cell found for server_id:" << frame.target_server_id << " module:" << module_name;
        return answer(console, kAnswerFailed);
    }
    // The task is recorded before any send, so a cell's reply cannot arrive ahead of its task.
    const std::uint64_t task_id = ctx.console_tasks.create_task(console.get_channel_key(), target_keys);
    network::io_buffer command(kHeaderCapacity + frame.content.size());
    inner_message::write_console_command(command, frame.target_server_id, frame.target_module, task_id,
                                         frame.content);
    // One command buffer, carrying the task id, is built and queued on every target cell.
    for (const std::shared_ptr<channel>& cell : targets) cell->send_buffer(command);
}

// Master: a target cell's answer to a console task.
void reply_from_cell(handler_context& ctx, channel& cell, message_packet& packet) {
    const inner_message::console_reply_head head = inner_message::read_console_reply_head(packet);
    const std::string& key = cell.get_channel_key();
    VORN_LOG(normal) << key << " 报告已执行控制台命令 task_id: " << head.task_id << " 结果:" << head.command;
    // Commands other than the three results are logged above and otherwise ignored.
    if (head.command != CMD_CONSOLE_SUCCESS && head.command != CMD_CONSOLE_RETURN &&
        head.command != CMD_CONSOLE_FAILED)
        return;
    const util::console_task_complete_checker::task_info* task = ctx.console_tasks.find_task(head.task_id);
    // A known task that does not list this cell among its targets drops the reply through the link
    // guard. An unknown task id goes on to mark_one_channel_complete.
    if (task != nullptr && task->complete_status.count(key) == 0)
        return link_guard::drop("console reply", "task target", cell);

    // A result cut short ends the message before it counts.
    const std::string result =
        head.command == CMD_CONSOLE_RETURN ? inner_message::read_string(packet) : std::string();
    std::string commander;
    // Only CMD_CONSOLE_FAILED counts as a failed target; a returned result counts as success.
    const bool complete = ctx.console_tasks.mark_one_channel_complete(head.task_id, key,
                                                                      head.command != CMD_CONSOLE_FAILED, commander);
    // When no console key comes back, nobody is answered.
    if (commander.empty()) return;
    switch (head.command) {
        case CMD_CONSOLE_SUCCESS:
            // Success is answered only once every target has completed. A returned result or a
            // failure is answered as soon as it arrives.
            if (!complete) return;
            VORN_LOG(normal) << "控制台命令 task_id: " << head.task_id << " 所有channel执行成功 通知后台ok消息";
            return answer(commander, kAnswerOk);
        case CMD_CONSOLE_RETURN:
            VORN_LOG(normal) << key << " 报告控制台命令 task_id: " << head.task_id << " 执行结果:" << log_excerpt{result} << ";";
            return answer(commander, result);
        default:
            VORN_LOG(normal) << key << " 报告控制台命令 task_id: " << head.task_id << " 失败, 通知后台";
            return answer(commander, kAnswerFailed);
    }
}

// Cell: the master's command, run by the scripts and answered on the master link.
void command_from_master(handler_context& ctx, channel& master, message_packet& packet) {
    if (!link_guard::from_master(ctx.registry, master, "console command")) return;
    const inner_message::console_command_head head = inner_message::read_console_command_head(packet);
    const general_param& self = server_config::instance().general_param_;
    // The command must carry CMD_CONSOLE_MSG and this cell's group id. MODULE_NULL targets every
    // module; any other module must equal this cell's.
    if (head.target_server_id != self.group_id_ || head.command != CMD_CONSOLE_MSG ||
        (head.target_module != MODULE_NULL && head.target_module != self.component_module_))
        return;
    const inner_message::console_command_body body = inner_message::read_console_command_body(packet);
    std::string result;
    // The script's output lands in result; ran false means the call failed.
    const bool ran = ctx.scripts.call_function(body.text.data(), body.text.size(), result);

    // The reply buffer is sized for the result even on the failure and success paths, which send
    // no text.
    network::io_buffer reply(kHeaderCapacity + result.size());
    const std::uint32_t limit = byte_buffer::str_hard_limit();
    const std::size_t result_bytes = inner_message::console_result_size(result.size());
    if (!ran) {
        inner_message::write_console_failed(reply, body.task_id);
    } else if (result.empty() || result == "0") {
        inner_message::write_console_success(reply, body.task_id);
    } else if (over_limit(result_bytes, limit)) {
        // A result the master could not be sent is a failure rather than lost.
        VORN_LOG(error) << "[Packet] console result over limit, reply failed, module:"
                        << COMPONENT_MODULE_EX(packet.to_component_module_) << " bytes:" << result_bytes
                        << " limit:" << limit;
        inner_message::write_console_failed(reply, body.task_id);
    } else {
        inner_message::write_console_result(reply, body.task_id, result);
    }
    // Every accepted command gets exactly one reply on the master link.
    master.send_buffer(std::move(reply));
}

}  // namespace

void console_message_handler::handle_console_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    const std::uint8_t source_type = inner_message::read_console_source_type(packet);
    // Dispatch depends on both this process's type and the sender type; any other pairing is
    // dropped without a line.
    switch (server_config::instance().general_param_.component_type_) {
        case MASTERAPP_TYPE:
            if (source_type == CONSOLE_TYPE) return command_from_console(ctx, ch, packet);
            if (source_type == CELLAPP_TYPE) return reply_from_cell(ctx, ch, packet);
            return;
        case CELLAPP_TYPE:
            if (source_type == MASTERAPP_TYPE) return command_from_master(ctx, ch, packet);
            return;
        default:
            return;
    }
}

void console_message_handler::handle_straight_console_msg(handler_context& ctx, channel& ch, message_packet& packet) {
    if (inner_message::read_console_source_type(packet) != CONSOLE_TYPE) return;
    const inner_message::console_target target = inner_message::read_console_target(packet);
    const char* module_name = COMPONENT_MODULE_EX(target.target_module);
    VORN_LOG(normal) << "********channel handle_straight_console_msg*******to server : " << target.target_server_id
                     << " module : " << module_name;
    const general_param& self = server_config::instance().general_param_;
    // Only a cell whose group id and module both match the target accepts a straight message.
    if (self.component_type_ != CELLAPP_TYPE || target.target_server_id != self.group_id_ ||
        target.target_module != self.component_module_) {
        VORN_LOG(warning) << "STRAIGHT_CONSOLE_MSG Target Error" << target.target_server_id << ":"
                          << static_cast<char>(target.target_module);
        return;
    }
    const std::uint32_t limit = byte_buffer::str_hard_limit();
    // The whole remaining packet length is checked, not just the text.
    if (over_limit(packet.length(), limit)) {
        VORN_LOG(error) << "[Packet] straight console content over limit, drop packet, to_server:"
                        << target.target_server_id << " module:" << module_name << " bytes:" << packet.length()
                        << " limit:" << limit;
        return;
    }
    inner_message::read_string(packet);  // the signature, checked at admission
    // The scripts get the arriving channel and the packet positioned after the signature, with an
    // empty string.
    ctx.scripts.update_channel(&ch, &packet, std::string());
}

}  // namespace vorn
