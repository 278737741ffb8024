#include "service/windows/control_handler.hpp"

#include <gtest/gtest.h>

namespace qh::service::windows {
namespace {

// Stop (1) ends the process and is seen only from outside; every other control is answered here.
TEST(ControlHandler, AnswersInterrogateAndRefusesEverythingButStop) {
  const std::pair<DWORD, DWORD> cases[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {128, ERROR_CALL_NOT_IMPLEMENTED},
      {255, ERROR_CALL_NOT_IMPLEMENTED},
      {0, ERROR_CALL_NOT_IMPLEMENTED},
      {0xFFFFFFFF, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (const auto& [control, result] : cases) {
    EXPECT_EQ(control_handler(control, 0, nullptr, nullptr), result) << control;
  }
}

}  // namespace
}  // namespace qh::service::windows
