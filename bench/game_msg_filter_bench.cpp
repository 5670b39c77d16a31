// The player filter on the router's hot path: a client frame read out of the read buffer
// (plain, and inside a masked WebSocket binary frame, unmasked in place), one reply written,
// and one shared packet queued on a WebSocket connection. Payloads of 100 bytes travel
// plain inside the frame; 4 KiB payloads are noise, sent plain by the client. The upgrade
// request is also read as a client trickling it one byte per read, which costs the sniffing
// of the protocol the same per byte whatever the request's size.
#include <benchmark/benchmark.h>

#include <boost/log/core.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "message/game_msg_filter.h"
#include "network/io_buffer.h"

using vorn::game_msg_filter;
using vorn::out_packet;
using vorn::network::io_buffer;

namespace {

const std::string kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string payload(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 gen(7);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string plain_frame(const std::string& p) {
    return be32(uint32_t(p.size() + 5)) + std::string(1, '\0') + be32(uint32_t(p.size())) + p;
}

std::string masked_binary(const std::string& p) {
    std::string s(1, '\x82');
    if (p.size() < 126) {
        s += static_cast<char>(0x80 | p.size());
    } else {
        s += static_cast<char>(0x80 | 126);
        s += static_cast<char>(p.size() >> 8);
        s += static_cast<char>(p.size());
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    s.append(key, 4);
    for (std::size_t i = 0; i < p.size(); ++i) s += static_cast<char>(p[i] ^ key[i % 4]);
    return s;
}

game_msg_filter upgraded_filter() {
    game_msg_filter f;
    io_buffer in(0);
    in.append(kRequest);
    io_buffer out;
    f.read(in, out);
    vorn::network::send_queue q;
    f.write(io_buffer(out), q);  // the 101 reply slot
    return f;
}

// The rate-limited diagnostic lines go nowhere (without a sink they would reach the console).
void quiet() {
    boost::log::core::get()->set_logging_enabled(false);
}

// One client frame per iteration, cut from a read buffer that holds a batch of them; the
// refill of the buffer (the socket read's copy) counts too.
void read_frames(benchmark::State& state, game_msg_filter& f, const std::string& wire) {
    quiet();
    constexpr int kBatch = 16;
    io_buffer in(65544);
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            in.clear();
            for (int i = 0; i < kBatch; ++i) in.append(wire);
            left = kBatch;
        }
        io_buffer out;
        benchmark::DoNotOptimize(f.read(in, out));
        benchmark::DoNotOptimize(out.data());
        --left;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}

void BM_read_plain(benchmark::State& state) {
    game_msg_filter f;
    read_frames(state, f, plain_frame(payload(std::size_t(state.range(0)))));
}

void BM_read_websocket(benchmark::State& state) {
    game_msg_filter f = upgraded_filter();
    read_frames(state, f, masked_binary(plain_frame(payload(std::size_t(state.range(0))))));
}

// One frame written per payload, as the connection's sends do.
void write_payloads(benchmark::State& state, game_msg_filter& f) {
    quiet();
    const std::string p = payload(std::size_t(state.range(0)));
    const io_buffer data(p.size(), reinterpret_cast<const uint8_t*>(p.data()));
    vorn::network::send_queue q;
    for (auto _ : state) {
        f.write(io_buffer(data), q);
        q.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size()));
}

void BM_write_websocket(benchmark::State& state) {
    game_msg_filter f = upgraded_filter();
    write_payloads(state, f);
}

// A plain-TCP client's write.
void BM_write_plain(benchmark::State& state) {
    game_msg_filter f;
    write_payloads(state, f);
}

// Per receiver of a multicast: the cached WebSocket frame is queued by reference.
void BM_write_shared_packet(benchmark::State& state) {
    quiet();
    game_msg_filter f = upgraded_filter();
    auto packet = std::make_shared<out_packet>();
    packet->append(payload(std::size_t(state.range(0))));
    game_msg_filter::static_websocket_write(packet);
    vorn::network::send_queue q;
    for (auto _ : state) {
        f.write(packet, q);
        q.clear();
    }
}

// An upgrade request of the given size (padded with one long header) arriving one byte per
// read; one iteration reads the whole request.
void BM_read_trickled_upgrade(benchmark::State& state) {
    quiet();
    const std::size_t size = std::size_t(state.range(0));
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string pad = "X-Pad: ";
    const std::string request = head + pad + std::string(size - head.size() - pad.size() - 4, 'a') + "\r\n\r\n";
    for (auto _ : state) {
        game_msg_filter f;
        io_buffer in(request.size());
        io_buffer out;
        for (char c : request) {
            in.append(&c, 1);
            benchmark::DoNotOptimize(f.read(in, out));
        }
        if (out.length() != request.size()) state.SkipWithError("request not recognised");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}

}  // namespace

BENCHMARK(BM_read_trickled_upgrade)->Arg(1024)->Arg(8192)->Arg(32768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_plain)->Arg(100)->Arg(4096);
BENCHMARK(BM_read_websocket)->Arg(100)->Arg(4096);
BENCHMARK(BM_write_plain)->Arg(100)->Arg(4096);
BENCHMARK(BM_write_websocket)->Arg(100)->Arg(4096);
BENCHMARK(BM_write_shared_packet)->Arg(100)->Arg(4096);
