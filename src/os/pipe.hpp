// Anonymous pipes for a child's standard error.
#pragma once

#include <cstddef>
#include <optional>

#include "os/handle.hpp"
#include "os/read.hpp"

namespace qh::os {

struct Pipe {
  OwnedHandle read_end;   // stays with the service; never inherited
  OwnedHandle write_end;  // handed to the child as its standard error
};

// Creates a pipe; on failure returns nothing and last_error() tells why.
std::optional<Pipe> create_stderr_pipe();

// One blocking read. End of stream covers every way the writers can have gone (EOF, a broken
// pipe, no data left); anything else is an error.
ReadResult read_pipe(NativeHandle read_end, void* buffer, std::size_t size);

}  // namespace qh::os
