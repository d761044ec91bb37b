// Between the executor contract's records and the generated wire types: only
// the session and dispatch, which speak to the server, need both.
#pragma once

#include <string_view>

#include "common/runner/executor.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

namespace wire = ::solvarin::runner::v1;

// NaN and the infinities become the strings "NaN", "Infinity", "-Infinity".
// Takes the strings out of `pv` rather than copying them: a task's variables
// may be megabytes.
Value valueFromProto(google::protobuf::Value& pv);

// A status other than the four known ones maps to unspecified.
wire::JobStatus toWireJobStatus(std::string_view status);

// A type other than the four known ones maps to string.
wire::VariableType toWireVariableType(std::string_view type);

}  // namespace ombrel
