#include "sample_program.hpp"

namespace qh::test {

const char* const kSampleProgram = QH_SAMPLE_PROGRAM;

}  // namespace qh::test
