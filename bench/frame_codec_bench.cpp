// Framing and unframing of typical payloads beside a plain copy of the same bytes (the floor).
// 100-byte payloads travel plain (at most 256 bytes are never compressed); 4 KiB payloads are
// compressed by the writer, and a peer may also send them plain.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message/compose_msg_filter.h"

using vorn::base_msg_filter;
using vorn::compose_msg_filter;
using vorn::out_packet;
using vorn::network::io_buffer;

namespace {

// Game-command text (compresses well) or noise (does not).
std::vector<uint8_t> make_payload(std::size_t n, bool text) {
    std::vector<uint8_t> out(n);
    if (text) {
        static const std::string words = "{\"Cmd\":\"Role.move\",\"Content\":{\"RoleID\":\"r1029\",\"x\":12,\"y\":34}} ";
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i % words.size()]);
    } else {
        std::mt19937 gen(42);
        for (auto& b : out) b = static_cast<uint8_t>(gen());
    }
    return out;
}

// The frame of an n-byte text payload: compressed by the writer, or plain as a peer may send it.
io_buffer text_frame(std::size_t n, bool compressed) {
    const auto bytes = make_payload(n, true);
    io_buffer frame(0);
    if (compressed) {
        base_msg_filter::vornsocket_write(io_buffer(n, bytes.data()), frame);
    } else {
        frame << uint32_t(n + 5) << uint8_t(0) << uint32_t(n);
        frame.append(bytes.data(), n);
    }
    return frame;
}

void set_bytes(benchmark::State& state, std::size_t n) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_memcpy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto src = make_payload(n, true);
    std::vector<uint8_t> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}

// compose_msg_filter::write as a connection uses it: one new frame buffer queued per payload.
void BM_frame(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const bool text = state.range(1) != 0;
    const auto bytes = make_payload(n, text);
    const io_buffer payload(n, bytes.data());
    compose_msg_filter filter;
    vorn::network::send_queue queue;
    for (auto _ : state) {
        filter.write(io_buffer(payload), queue);
        queue.pop_front();
    }
    set_bytes(state, n);
}

// The payload copy is part of the measured work above; this is the codec's share alone.
void BM_frame_codec_only(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const bool text = state.range(1) != 0;
    const auto bytes = make_payload(n, text);
    const io_buffer payload(n, bytes.data());
    io_buffer out(0);
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(base_msg_filter::vornsocket_write(payload, out));
    }
    set_bytes(state, n);
}

// One frame cut out of a read buffer into a fresh buffer, as the work thread does.
void BM_unframe(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    const io_buffer frame = text_frame(n, compressed);
    const std::size_t frame_size = frame.length();
    io_buffer in(frame);
    for (auto _ : state) {
        in.rpos(0);
        in.wpos(frame_size);  // the bytes stay in the storage after a read
        io_buffer out;
        benchmark::DoNotOptimize(base_msg_filter::vornsocket_read(in, out));
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, n);
}

// The codec's share of unframing: the output buffer is reused instead of made per frame.
void BM_unframe_codec_only(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const bool compressed = state.range(1) != 0;
    const io_buffer frame = text_frame(n, compressed);
    const std::size_t frame_size = frame.length();
    io_buffer in(frame);
    io_buffer out;
    for (auto _ : state) {
        in.rpos(0);
        in.wpos(frame_size);
        out.clear();
        benchmark::DoNotOptimize(base_msg_filter::vornsocket_read(in, out));
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, n);
}

// A read buffer that one socket read filled with many small frames, cut frame by frame as
// a work thread does until only an incomplete frame is left: the cost per byte must not grow
// with the number of frames in the buffer.
void BM_unframe_read_buffer(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::size_t fill = static_cast<std::size_t>(state.range(1));
    const auto bytes = make_payload(n, true);
    io_buffer frames(0);
    while (frames.length() + n + 9 <= fill) {
        frames << uint32_t(n + 5) << uint8_t(0) << uint32_t(n);
        frames.append(bytes.data(), n);
    }
    frames << uint32_t(n + 5) << uint8_t(0);  // the start of the next frame
    const std::size_t used = frames.length();
    io_buffer in(409004);
    for (auto _ : state) {
        in.clear();
        in.append(frames.storage(), used);
        for (;;) {
            io_buffer out(0);
            if (base_msg_filter::vornsocket_read(in, out) != vorn::MSG_COMPLETE) break;
            benchmark::DoNotOptimize(out.data());
        }
    }
    set_bytes(state, used);
}

// A shared packet for many connections: framed once, then one copy per connection.
void BM_fanout_copy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto bytes = make_payload(n, true);
    auto packet = std::make_shared<out_packet>(std::size_t(0));
    packet->append(bytes.data(), n);
    compose_msg_filter filter;
    vorn::network::send_queue queue;
    for (auto _ : state) {
        filter.write(packet, queue);
        queue.pop_front();
    }
    set_bytes(state, n);
}

}  // namespace

BENCHMARK(BM_memcpy)->Arg(100)->Arg(4096);
BENCHMARK(BM_frame)->Args({100, 1})->Args({4096, 1})->Args({4096, 0});
BENCHMARK(BM_frame_codec_only)->Args({100, 1})->Args({4096, 1})->Args({4096, 0});
BENCHMARK(BM_unframe)->Args({100, 0})->Args({4096, 0})->Args({4096, 1});
BENCHMARK(BM_unframe_codec_only)->Args({100, 0})->Args({4096, 0})->Args({4096, 1});
BENCHMARK(BM_unframe_read_buffer)->Args({100, 65536})->Args({100, 409000})->Args({4096, 409000});
BENCHMARK(BM_fanout_copy)->Arg(100)->Arg(4096);
