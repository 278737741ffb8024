#include "os/program_job_win.hpp"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "os/process.hpp"
#include "os/wide_win.hpp"
#include "sample_program.hpp"

namespace qh::os {
namespace {

// The job's descriptor: its owner and one entry, for the service's own account alone, and no
// inherited entry (P) that could add another account.
TEST(ProgramJob, ItsSecurityDescriptorIsTheServiceAccountsAlone) {
  EXPECT_EQ(program_job_sddl(L"S-1-5-18"), L"O:S-1-5-18D:P(A;;GA;;;S-1-5-18)");
  // The system reads it back as written: one allowing entry, for that SID.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(program_job_sddl(L"S-1-5-18").c_str(),
                                                                     SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(descriptor);
}

// Only a job the service's own account owns is taken for the program's.
TEST(ProgramJob, OnlyAJobOwnedByTheServiceAccountIsTaken) {
  struct Case {
    const wchar_t* owner;
    const wchar_t* own;
    bool taken;
  };
  const Case cases[] = {
      {L"S-1-5-18", L"S-1-5-18", true},
      {L"S-1-5-32-544", L"S-1-5-18", false},  // Administrators: not the service's account
      {L"S-1-5-21-1-2-3-1001", L"S-1-5-18", false},  // a user who created the name first
      {L"", L"S-1-5-18", false},
      {L"S-1-5-18", L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(left_job_is_ours(c.owner, c.own), c.taken) << c.owner;
}

// A job made for a program is found again under its name by a later look-up (the next instance
// of the service), and ending it ends nothing else. Under a name of the test's own: the service's
// name would find, and end, the job of a program that an installed service runs.
TEST(ProgramJob, AJobMadeForAProgramIsFoundAgainByName) {
  const std::wstring name = L"Global\\QuorvelHelperUnitTest.program." + std::to_wstring(::GetCurrentProcessId());
  ASSERT_NE(name, std::wstring(kProgramJobName));
  Result<OwnedHandle> job = create_program_job(name.c_str());
  ASSERT_TRUE(job) << job.error().code;
  std::optional<ChildProcess> found = find_left_program(name.c_str());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->terminate_and_wait());
  job->reset();
  EXPECT_FALSE(find_left_program(name.c_str()).has_value()) << "the name outlived its last handle";
}

// A program that has not ended within the bound is kept, job and handles, so that nothing is
// launched beside it, and a later call ends its job and waits again. The process here stands for
// one the system cannot end at once: it lies outside the job, which ending the job cannot reach
// (created suspended, so it never runs), until the test ends it.
TEST(ProgramJob, AProgramNotEndedWithinTheBoundIsKeptAndWaitedForAgain) {
  const std::wstring name = L"Global\\QuorvelHelperUnitTest.kept." + std::to_wstring(::GetCurrentProcessId());
  Result<OwnedHandle> job = create_program_job(name.c_str());
  ASSERT_TRUE(job) << job.error().code;
  std::string path = ::qh::test::kSampleProgram;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a Linux path seen from Wine
  const Result<std::wstring> program = utf8_to_wide(path);
  ASSERT_TRUE(program);
  std::wstring command = L"\"" + *program + L"\" x";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &startup, &info))
      << ::GetLastError();
  HANDLE own = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), info.hProcess, ::GetCurrentProcess(), &own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  OwnedHandle outside(own);
  const unsigned long id = info.dwProcessId;
  ChildProcess kept(OwnedHandle(info.hProcess), OwnedHandle(info.hThread), std::move(*job));

  EXPECT_FALSE(kept.terminate_and_wait()) << "reported ended while its process runs";
  EXPECT_EQ(kept.process_id(), id) << "let go of a program that has not ended";
  EXPECT_NE(kept.job(), nullptr);
  EXPECT_EQ(::WaitForSingleObject(outside.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  ::TerminateProcess(outside.get(), 1);
  ASSERT_EQ(::WaitForSingleObject(outside.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(kept.terminate_and_wait());
  EXPECT_EQ(kept.process_id(), 0u);
  EXPECT_EQ(kept.job(), nullptr);
}

}  // namespace
}  // namespace qh::os
