#pragma once
// The asynchronous runtime: a pool of workers for tasks (IPC commands, engine
// commands, the start-up task, pipeline stages) and a separate pool for work
// that blocks (files, databases, model inference), so that a long blocking
// call never starves the task workers.

#include <chrono>
#include <functional>

namespace brimvale::runtime {

// Queues `task` on the task workers. Safe from any thread. Never blocks.
void spawn(std::function<void()> task);

// Queues `task` on the blocking pool. Safe from any thread. Never blocks.
void spawn_blocking(std::function<void()> task);

// Runs `task` on the task workers once the steady clock reaches `deadline`
// (an asio timer; no thread waits meanwhile). Safe from any thread. Timers
// still pending at shutdown are cancelled and their tasks never run.
void call_at(std::chrono::steady_clock::time_point deadline, std::function<void()> task);

// Waits for queued work to finish and stops both pools. Later spawns run
// inline on the caller's thread, so nothing is silently dropped.
void shutdown();

}  // namespace brimvale::runtime
