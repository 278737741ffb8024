// Anonymous pipes for a child's standard error.
#pragma once

#include <cstddef>

#include "os/handle.hpp"
#include "os/result.hpp"

namespace qh::os {

struct Pipe {
  OwnedHandle read_end;   // stays with the service; never inherited
  OwnedHandle write_end;  // handed to the child as its standard error
};

Result<Pipe> create_stderr_pipe();

// One blocking read: the count read, or 0 at the end of the stream, which covers every way the
// writers can have gone (EOF, a broken pipe, no data left); anything else is an error.
Result<std::size_t> read_pipe(NativeHandle read_end, void* buffer, std::size_t size);

}  // namespace qh::os
