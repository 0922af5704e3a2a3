#pragma once
// The floor for one small request and its answer on this machine: a 60-byte frame sent to another
// process and echoed back, one at a time (as /work/shared/tools/pipe_pingpong.c).

namespace velnor::bench {

enum class PingPongLink { pipe, tcp };
enum class PingPongCores {
  free,  // where the scheduler puts them (it often keeps both on one core)
  apart  // pinned to two different cores: what a host and a peer on another core pay
};

// Round trips per second, or 0 when it cannot run (one core only, no loopback).
double pingPong(PingPongLink link, PingPongCores cores, int rounds);

}  // namespace velnor::bench
