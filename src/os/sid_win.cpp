#include <windows.h>
#include <sddl.h>

#include "os/error.hpp"
#include "os/handle.hpp"
#include "os/sid_win.hpp"

namespace qh::os {

Result<SidBytes> process_user_sid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return last_error();
  const OwnedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return last_error();
  std::vector<unsigned char> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return last_error();
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  const auto* first = static_cast<const unsigned char*>(sid);
  return SidBytes(first, first + ::GetLengthSid(sid));
}

Result<std::wstring> sid_string(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return last_error();
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace qh::os
