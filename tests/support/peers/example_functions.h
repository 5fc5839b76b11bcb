#pragma once
// The example device's functions, answered as a device's own firmware would: the request read
// with IBuffer, the reply written with OBuffer, not with the client's query encoder, so that each
// side checks the other.
//
//   query 1 "get_name.json": no parameters  -> raw name (u16 length, then the bytes)
//   query 2 "add.json":      u32 a, u32 b   -> u32 sum (modulo 2^32)
//
// A request for another query, or one too short for its parameters, gets an empty reply.
#include <cstdint>
#include <string>

#include "support/peers/loopback_device.h"

namespace trelk {
namespace test {

constexpr uint32_t kExampleGetNameQuery = 1;
constexpr uint32_t kExampleAddQuery = 2;

// For LoopbackDevice::Options::reply; `name` is what get_name answers.
LoopbackDevice::Reply exampleFunctions(const std::string& name);

}  // namespace test
}  // namespace trelk
