// The outcome of one blocking read from a file or pipe.
#pragma once

#include <cstddef>

namespace qh::os {

enum class ReadStatus { data, end, error };

struct ReadResult {
  ReadStatus status;
  std::size_t size;  // bytes read, for ReadStatus::data
};

}  // namespace qh::os
