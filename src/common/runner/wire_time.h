// The runner's current time as the wire carries it.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>

namespace ombrel {

inline google::protobuf::Timestamp wireNow() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  google::protobuf::Timestamp t;
  t.set_seconds(ns / 1000000000);
  t.set_nanos(static_cast<std::int32_t>(ns % 1000000000));
  return t;
}

}  // namespace ombrel
