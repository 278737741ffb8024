// The sample program of this build tree: its path differs between trees and checkouts, so it is
// compiled into sample_program.cpp alone, and the tests that use it compile the same everywhere.
#pragma once

namespace qh::test {

extern const char* const kSampleProgram;

}  // namespace qh::test
