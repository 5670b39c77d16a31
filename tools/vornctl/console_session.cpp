/*
 * Runs one console exchange: it signs the text, builds the frame, checks the frame fits the limit,
 * then connects and sends. For a message that is not straight, it prints answers until a closing
 * one or a quiet spell. One deadline taken from --timeout bounds every network step. It returns
 * exit_ok, exit_failed or exit_error, while connection failures arrive as exceptions from
 * console_connection.
 */
#include "vornctl/console_session.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "message/base_msg_filter.h"
#include "server/inner/inner_console_message.h"
#include "shared/define.h"
#include "shared/utils.h"

namespace vorn {
namespace vornctl {

console_session::console_session(const options& opts, std::string key, std::ostream& out, std::ostream& err)
    : opts_(opts), key_(std::move(key)), out_(out), err_(err) {}

int console_session::run() {
    // Every wait below ends by this deadline, well inside the listeners' session time-out
    // (60 s by default), so the console never needs to send keep-alive frames.
    const auto give_up = console_connection::clock::now() + opts_.timeout;

    const std::string signature = util::get_md5(opts_.text, key_);
    if (signature.empty()) throw std::runtime_error("cannot compute the signature (MD5 unavailable)");
    network::io_buffer payload;
    inner_message::write_console_frame(
        payload, opts_.straight ? NETWORK_MESSAGE_TYPE_CONSOLE_STRAIGHT : NETWORK_MESSAGE_TYPE_CONSOLE, opts_.server_id,
        opts_.module, signature, opts_.text);
    const std::uint32_t limit = byte_buffer::str_hard_limit();
    // The size check comes before connecting, so an oversized text never opens a connection;
    // str_write_refused catches a string the buffer already refused to write.
    if (payload.str_write_refused() || base_msg_filter::packet_over_hard_limit(payload.length(), limit)) {
        err_ << "vornctl: TEXT is too long: " << opts_.text.size() << " bytes, a console frame carries at most "
             << limit << " bytes in all" << std::endl;
        return exit_error;
    }

    console_connection conn;
    conn.connect(opts_.host, opts_.port, give_up);
    conn.send_frame(payload, give_up);
    // A straight message gets no answer: closing the sending side ends the exchange, and vornctl
    // leaves at once.
    if (opts_.straight) {
        conn.shutdown_send();
        return exit_ok;
    }
    return await_answers(conn, give_up);
}

int console_session::await_answers(console_connection& conn, console_connection::clock::time_point give_up) {
    bool answered = false;
    auto wait_until = give_up;
    for (;;) {
        network::io_buffer payload;
        if (!conn.read_frame(payload, wait_until)) {
            if (!answered) {
                err_ << "vornctl: no answer from " << conn.peer() << " within " << opts_.timeout.count() << " s"
                     << std::endl;
                return exit_error;
            }
            // A read that ran into the overall deadline means results kept coming; a read that
            // ended at the quiet window exits without a message.
            if (wait_until == give_up)
                err_ << "vornctl: stopped waiting after " << opts_.timeout.count() << " s" << std::endl;
            return exit_ok;
        }
        const std::optional<std::string> answer = answer_of(payload, conn.peer());
        // Skipped payloads do not restart the quiet window.
        if (!answer) continue;
        out_ << *answer << std::endl;
        if (*answer == "ok") return exit_ok;
        if (*answer == "failed") return exit_failed;
        answered = true;
        // After each result, vornctl waits at most kQuietAfterResult more but never past give_up,
        // so a result shortly before give_up shortens the last wait to what is left.
        wait_until = std::min(give_up, console_connection::clock::now() + kQuietAfterResult);
    }
}

std::optional<std::string> console_session::answer_of(network::io_buffer& payload, const std::string& peer) {
    try {
        // Frames of another type, or not from the master, are passed over without any message.
        if (payload.read<uint8_t>() != NETWORK_MESSAGE_TYPE_CONSOLE) return std::nullopt;  // keep-alive and others
        if (payload.read<uint8_t>() != MASTERAPP_TYPE) return std::nullopt;
        return inner_message::read_console_answer(payload).answer;
    } catch (const std::runtime_error&) {
        err_ << "vornctl: ignored a malformed answer from " << peer << std::endl;
        return std::nullopt;
    }
}

}  // namespace vornctl
}  // namespace vorn
